// The list hook of the record of "cloud/operate_edit_layout.proto": narrows a list query on
// "edit_layouts" to the filter's ids, and refuses a filter without any.

#ifndef SYSSERVD_RECORDS_OPERATE_EDIT_LAYOUT_H_
#define SYSSERVD_RECORDS_OPERATE_EDIT_LAYOUT_H_

#include "cloud/operate_edit_layout.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListEditLayout(const rpc::Context& ctx, const ListEditLayoutReq& request,
                                                 const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_EDIT_LAYOUT_H_
