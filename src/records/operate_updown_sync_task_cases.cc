// Hook cases of "cloud/operate_updown_sync_task.proto" (see hook_cases.h).

#include "cloud/operate_updown_sync_task.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace updown_trans_task;

std::vector<MessagePtr> SyncTasks() {
  std::vector<MessagePtr> rows;
  for (auto [id, resource, chassis, controller] :
       {std::tuple{1, 4, 7, 8}, std::tuple{2, 5, 7, 9}, std::tuple{3, 4, 6, 9}}) {
    UpDownSyncTaskInfo task;
    *task.mutable_id() = Id(id);
    *task.mutable_resource_id() = Id(resource);
    *task.mutable_related_chassis_map_id() = Id(chassis);
    *task.mutable_related_controller_id() = Id(controller);
    task.set_robot_id("robot-" + std::to_string(id));
    rows.push_back(Share(task));
  }
  return rows;
}

std::vector<HookCase> Cases() {
  auto request = [](ListUpDownSyncTaskCondition condition, auto fill) {
    ListUpDownSyncTaskReq req;
    req.mutable_filter()->set_condition(condition);
    fill(*req.mutable_filter());
    return Share(req);
  };
  const auto nothing = [](auto&) {};
  return {
      {"up/down: no filter", Share(ListUpDownSyncTaskReq()), {}, "", SyncTasks(), {0, 1, 2}},
      {"up/down: a filter that sets nothing asks for ids", request(LIST_UP_DOWN_SYNC_BY_IDS, nothing),
       {}, "ids is empty", {}, {}},
      {"up/down: ids present but empty",
       request(LIST_UP_DOWN_SYNC_BY_IDS, [](auto& f) { f.mutable_ids(); }), {}, "ids is empty", {}, {}},
      {"up/down: one absent id is not an empty list",
       request(LIST_UP_DOWN_SYNC_BY_IDS, [](auto& f) { f.mutable_ids()->add_uuids(); }),
       {{"id IN ?", {orm::ByteList{""}}}}, "", SyncTasks(), {}},
      {"up/down: by ids, resource ids ignored",
       request(LIST_UP_DOWN_SYNC_BY_IDS,
               [](auto& f) {
                 *f.mutable_ids() = Ids({3, 1});
                 *f.mutable_resource_ids() = Ids({5});
               }),
       {{"id IN ?", {IdArg({3, 1})}}}, "", SyncTasks(), {0, 2}},
      {"up/down: resource ids absent", request(LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS, nothing), {},
       "resource ids is empty", {}, {}},
      {"up/down: resource ids present but empty",
       request(LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS, [](auto& f) { f.mutable_resource_ids(); }), {},
       "resource_ids is empty", {}, {}},
      {"up/down: by resource ids, ids ignored",
       request(LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS,
               [](auto& f) {
                 *f.mutable_resource_ids() = Ids({4});
                 *f.mutable_ids() = Ids({2});
               }),
       {{"resource_id IN ?", {IdArg({4})}}}, "", SyncTasks(), {0, 2}},
      {"up/down: chassis map id absent, controller id ignored",
       request(LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID,
               [](auto& f) { *f.mutable_related_controller_id() = Id(9); }),
       {}, "related chassis map id is empty", {}, {}},
      {"up/down: by chassis map id",
       request(LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID,
               [](auto& f) { *f.mutable_related_chassis_map_id() = Id(7); }),
       {{"related_chassis_map_id = ?", {orm::Bytes{IdBytes(7)}}}}, "", SyncTasks(), {0, 1}},
      {"up/down: a short chassis map id is bound as it stands",
       request(LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID,
               [](auto& f) { f.mutable_related_chassis_map_id()->set_uuid(std::string(4, '\x07')); }),
       {{"related_chassis_map_id = ?", {orm::Bytes{std::string(4, '\x07')}}}}, "", SyncTasks(), {}},
      {"up/down: controller id absent", request(LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID, nothing),
       {}, "related controller id is empty", {}, {}},
      {"up/down: by controller id",
       request(LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID,
               [](auto& f) { *f.mutable_related_controller_id() = Id(9); }),
       {{"related_controller_id = ?", {orm::Bytes{IdBytes(9)}}}}, "", SyncTasks(), {1, 2}},
      {"up/down: a condition without a name lists everything",
       request(static_cast<ListUpDownSyncTaskCondition>(7),
               [](auto& f) { *f.mutable_ids() = Ids({1}); }),
       {}, "", SyncTasks(), {0, 1, 2}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
