// Hook cases of "cloud/operate_sub_task.proto" (see hook_cases.h).

#include "cloud/operate_sub_task.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

// A zone id of the bytes 0xAB, 0x0F repeated: "AB0F" eight times in the literal.
utils::UUID MixedZone() {
  utils::UUID id;
  for (int i = 0; i < 8; ++i) id.mutable_uuid()->append("\xAB\x0F");
  return id;
}

std::vector<MessagePtr> SubTasks() {
  std::vector<MessagePtr> rows;
  for (auto [id, zone, next] : {std::tuple{1, 5, 9}, std::tuple{2, 5, 0}, std::tuple{3, 6, 9}}) {
    SubTask sub;
    *sub.mutable_id() = Id(id);
    *sub.mutable_zoneid() = Id(zone);
    if (next != 0) *sub.mutable_nextversion() = Id(next);
    sub.set_type(static_cast<task_center::SubTaskDescType>(id));
    rows.push_back(Share(sub));
  }
  SubTask mixed;
  *mixed.mutable_id() = Id(4);
  *mixed.mutable_zoneid() = MixedZone();
  *mixed.mutable_nextversion() = Id(9);
  rows.push_back(Share(mixed));
  return rows;
}

std::vector<HookCase> Cases() {
  auto request = [](auto fill) { return WithFilter<ListSubTaskReq>(fill); };
  return {
      {"sub-task: no filter", Share(ListSubTaskReq()), {}, "", SubTasks(), {0, 1, 2, 3}},
      {"sub-task: the type narrows nothing",
       request([](auto& f) { f.set_type(static_cast<task_center::SubTaskDescType>(1)); }), {}, "",
       SubTasks(), {0, 1, 2, 3}},
      {"sub-task: ids present but empty match nothing", request([](auto& f) { f.mutable_ids(); }),
       {{"id in (?)", {orm::ByteList{}}}}, "", SubTasks(), {}},
      {"sub-task: ids in request order, duplicates kept",
       request([](auto& f) { *f.mutable_ids() = Ids({3, 1, 3}); }),
       {{"id in (?)", {IdArg({3, 1, 3})}}}, "", SubTasks(), {0, 2}},
      {"sub-task: ids, zone, next version, in that order",
       request([](auto& f) {
         *f.mutable_nextversion() = Id(9);
         *f.mutable_zoneid() = MixedZone();
         f.set_type(static_cast<task_center::SubTaskDescType>(2));
         *f.mutable_ids() = Ids({4, 1});
       }),
       {{"id in (?)", {IdArg({4, 1})}},
        {"zone_id = 0xAB0FAB0FAB0FAB0FAB0FAB0FAB0FAB0F", {}},
        {IdEquals("next_version", 9), {}}},
       "", SubTasks(), {3}},
      {"sub-task: empty zone and next version are written 0x00",
       request([](auto& f) {
         f.mutable_zoneid();
         f.mutable_nextversion();
       }),
       {{"zone_id = 0x00", {}}, {"next_version = 0x00", {}}}, "", SubTasks(), {}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
