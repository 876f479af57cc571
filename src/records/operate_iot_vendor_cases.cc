// Hook cases of "cloud/operate_iot_vendor.proto" (see hook_cases.h).

#include "cloud/operate_iot_vendor.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<HookCase> Cases() {
  std::vector<MessagePtr> vendors;
  for (auto [id, type] : {std::pair{1, IotDeviceTypeLift}, std::pair{2, IotDeviceTypeAccess},
                          std::pair{3, IotDeviceType_UNKNOWN}}) {
    IotVendor vendor;
    *vendor.mutable_id() = Id(id);
    vendor.set_type(type);
    vendors.push_back(Share(vendor));
  }
  auto request = [](auto fill) { return WithFilter<ListIotVendorReq>(fill); };
  return {
      {"iot vendor: no filter", Share(ListIotVendorReq()), {}, "", vendors, {0, 1, 2}},
      {"iot vendor: an empty id list and the unknown kind narrow nothing",
       request([](auto& f) { f.mutable_ids(); }), {}, "", vendors, {0, 1, 2}},
      {"iot vendor: the kind alone", request([](auto& f) { f.set_type(IotDeviceTypeLift); }),
       {{"type = ?", {int64_t{1}}}}, "", vendors, {0}},
      {"iot vendor: every condition, in order",
       request([](auto& f) {
         f.set_type(IotDeviceTypeAccess);
         *f.mutable_ids() = Ids({1, 2});
       }),
       {{"id IN ?", {IdArg({1, 2})}}, {"type = ?", {int64_t{3}}}}, "", vendors, {1}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
