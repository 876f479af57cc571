// The list hook of the record of "cloud/operate_iot_device.proto". It narrows a list query on the
// device table by the request's filter and never fails.

#ifndef SYSSERVD_RECORDS_OPERATE_IOT_DEVICE_H_
#define SYSSERVD_RECORDS_OPERATE_IOT_DEVICE_H_

#include "cloud/operate_iot_device.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListIotDevice(const rpc::Context& ctx, const ListIotDeviceReq& request,
                                                const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_IOT_DEVICE_H_
