// The list hook of the record of "cloud/operate_poi.proto": narrows a list query on
// "point_of_interests" to the filter's ids, and refuses a filter without any.

#ifndef SYSSERVD_RECORDS_OPERATE_POI_H_
#define SYSSERVD_RECORDS_OPERATE_POI_H_

#include "cloud/operate_poi.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListPoi(const rpc::Context& ctx, const ListPoiReq& request,
                                          const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_POI_H_
