// The list hooks of the records of "cloud/operate_config_file.proto". Each narrows a list query on
// its record's table by the request's filter; none of them fails.

#ifndef SYSSERVD_RECORDS_OPERATE_CONFIG_FILE_H_
#define SYSSERVD_RECORDS_OPERATE_CONFIG_FILE_H_

#include "cloud/operate_config_file.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListConfig(const rpc::Context& ctx, const ListConfigReq& request,
                                             const orm::Query& query);
support::Result<orm::Query> BeforeListConfigGroup(const rpc::Context& ctx,
                                                  const ListConfigGroupReq& request,
                                                  const orm::Query& query);
support::Result<orm::Query> BeforeListGroupConfigRelation(
    const rpc::Context& ctx, const ListGroupConfigRelationReq& request, const orm::Query& query);
support::Result<orm::Query> BeforeListRobotGroupRelation(
    const rpc::Context& ctx, const ListRobotGroupRelationReq& request, const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_CONFIG_FILE_H_
