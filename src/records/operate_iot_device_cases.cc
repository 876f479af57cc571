// Hook cases of "cloud/operate_iot_device.proto" (see hook_cases.h).

#include "cloud/operate_iot_device.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<HookCase> Cases() {
  std::vector<MessagePtr> devices;
  const struct {
    int id, next, customer;
    IotDeviceType type;
  } rows[] = {
      {1, 9, 7, IotDeviceTypeLift},
      {2, 0, 7, IotDeviceTypeBs},
      {3, 0, 8, IotDeviceTypeLift},
  };
  for (const auto& r : rows) {
    IotDevice device;
    *device.mutable_id() = Id(r.id);
    if (r.next != 0) *device.mutable_nextversion() = Id(r.next);
    *device.mutable_customerid() = Id(r.customer);
    device.set_type(r.type);
    device.set_vendor_conf(std::string("\0\xff", 2));
    devices.push_back(Share(device));
  }
  auto request = [](auto fill) { return WithFilter<ListIotDeviceReq>(fill); };
  return {
      {"iot device: no filter", Share(ListIotDeviceReq()), {}, "", devices, {0, 1, 2}},
      {"iot device: an empty id list and the unknown kind narrow nothing",
       request([](auto& f) {
         f.mutable_ids();
         f.set_type(IotDeviceType_UNKNOWN);
       }),
       {}, "", devices, {0, 1, 2}},
      {"iot device: ids in request order, duplicates kept",
       request([](auto& f) { *f.mutable_ids() = Ids({3, 1, 3}); }),
       {{"id IN ?", {IdArg({3, 1, 3})}}}, "", devices, {0, 2}},
      {"iot device: the kind alone", request([](auto& f) { f.set_type(IotDeviceTypeLift); }),
       {{"type = ?", {int64_t{1}}}}, "", devices, {0, 2}},
      {"iot device: every condition, in order",
       request([](auto& f) {
         *f.mutable_nextversion() = Id(9);
         *f.mutable_customerid() = Id(7);
         *f.mutable_ids() = Ids({1, 2});
         f.set_type(IotDeviceTypeLift);
       }),
       {{"id IN ?", {IdArg({1, 2})}}, {IdEquals("next_version", 9), {}}, {"type = ?", {int64_t{1}}},
        {IdEquals("customer_id", 7), {}}},
       "", devices, {0}},
      {"iot device: an empty next version is written 0x00",
       request([](auto& f) { f.mutable_nextversion(); }), {{"next_version = 0x00", {}}}, "", devices,
       {}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
