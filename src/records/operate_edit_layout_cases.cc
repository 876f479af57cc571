// Hook cases of "cloud/operate_edit_layout.proto" (see hook_cases.h).

#include "cloud/operate_edit_layout.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<HookCase> Cases() {
  std::vector<MessagePtr> layouts;
  for (int id : {1, 2, 3}) {
    EditLayouts layout;
    *layout.mutable_id() = Id(id);
    layout.set_order(-id);
    layout.set_desc_type(block);
    layout.set_radius(0.25f);
    layout.mutable_end_point()->set_y(id);
    layouts.push_back(Share(layout));
  }
  auto request = [](auto fill) { return WithFilter<ListEditLayoutReq>(fill); };
  return {
      {"edit layout: no filter", Share(ListEditLayoutReq()), {}, "", layouts, {0, 1, 2}},
      {"edit layout: a filter without ids is refused", request([](auto&) {}), {}, "ids is empty", {}, {}},
      {"edit layout: ids present but empty are refused", request([](auto& f) { f.mutable_ids(); }), {},
       "ids is empty", {}, {}},
      {"edit layout: two ids in request order",
       request([](auto& f) { *f.mutable_ids() = Ids({3, 2}); }), {{"id IN ?", {IdArg({3, 2})}}}, "",
       layouts, {1, 2}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
