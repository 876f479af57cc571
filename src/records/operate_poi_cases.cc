// Hook cases of "cloud/operate_poi.proto" (see hook_cases.h).

#include "cloud/operate_poi.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<HookCase> Cases() {
  std::vector<MessagePtr> points;
  for (int id : {1, 2, 3}) {
    PointOfInterest point;
    *point.mutable_id() = Id(id);
    point.set_name("p");
    point.mutable_start_point()->set_x(id);
    point.mutable_wait_lift_point()->mutable_end_point()->set_yaw(0.5);
    points.push_back(Share(point));
  }
  auto request = [](auto fill) { return WithFilter<ListPoiReq>(fill); };
  return {
      {"poi: no filter", Share(ListPoiReq()), {}, "", points, {0, 1, 2}},
      {"poi: a filter without ids is refused", request([](auto&) {}), {}, "ids is empty", {}, {}},
      {"poi: ids present but empty are refused", request([](auto& f) { f.mutable_ids(); }), {},
       "ids is empty", {}, {}},
      {"poi: three ids in request order, an empty one bound as empty bytes",
       request([](auto& f) {
         *f.mutable_ids() = Ids({3, 1});
         f.mutable_ids()->add_uuids();
       }),
       {{"id IN ?", {orm::ByteList{IdBytes(3), IdBytes(1), ""}}}}, "", points, {0, 2}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
