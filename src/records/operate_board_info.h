// The list hooks of the records of "cloud/operate_board_info.proto". Each narrows a list query on
// its record's table by the request's filter and, once there is a filter, leaves deleted rows out;
// none of them fails.

#ifndef SYSSERVD_RECORDS_OPERATE_BOARD_INFO_H_
#define SYSSERVD_RECORDS_OPERATE_BOARD_INFO_H_

#include "cloud/operate_board_info.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListBoardInfo(const rpc::Context& ctx,
                                                const ListBoardInfoReq& request,
                                                const orm::Query& query);
support::Result<orm::Query> BeforeListDeviceBoardAssociation(
    const rpc::Context& ctx, const ListDeviceBoardAssociationReq& request, const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_BOARD_INFO_H_
