// Hook cases of "cloud/operate_task.proto" (see hook_cases.h).

#include "cloud/operate_task.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};
const orm::Term kDeleted{"NOT (deleted_at IS NULL)", {}};

// A UUID of the bytes 0x00, 0x01, ... 0x0F.
utils::UUID Counting() {
  utils::UUID id;
  for (int i = 0; i < 16; ++i) id.mutable_uuid()->push_back(static_cast<char>(i));
  return id;
}

std::vector<HookCase> TaskCases() {
  std::vector<MessagePtr> tasks;
  // Task 3 has no customer at all: the all-zero UUID, which an empty filter id must not match.
  for (auto [id, customer, next] : {std::tuple{1, 7, 9}, std::tuple{2, 7, 0}, std::tuple{3, 0, 9}}) {
    Task task;
    *task.mutable_id() = Id(id);
    if (customer != 0) *task.mutable_customerid() = Id(customer);
    if (next != 0) *task.mutable_nextversion() = Id(next);
    tasks.push_back(Share(task));
  }
  Task counted;
  *counted.mutable_id() = Id(4);
  *counted.mutable_customerid() = Counting();
  tasks.push_back(Share(counted));

  auto request = [](auto fill) { return WithFilter<ListTaskReq>(fill); };
  return {
      {"task: no filter", Share(ListTaskReq()), {}, "", tasks, {0, 1, 2, 3}},
      {"task: a filter that sets no id", request([](auto&) {}), {}, "", tasks, {0, 1, 2, 3}},
      {"task: customer before next version",
       request([](auto& f) {
         *f.mutable_nextversion() = Id(9);
         *f.mutable_customerid() = Id(7);
       }),
       {{IdEquals("customer_id", 7), {}}, {IdEquals("next_version", 9), {}}}, "", tasks, {0}},
      {"task: the literal is every byte in order, upper case",
       request([](auto& f) { *f.mutable_customerid() = Counting(); }),
       {{"customer_id = 0x000102030405060708090A0B0C0D0E0F", {}}}, "", tasks, {3}},
      {"task: an empty next version is written 0x00 and matches no zero UUID",
       request([](auto& f) { f.mutable_nextversion(); }), {{"next_version = 0x00", {}}}, "", tasks, {}},
  };
}

std::vector<HookCase> SubTaskRelationCases() {
  std::vector<MessagePtr> relations;
  for (auto [id, task, sub, deleted] : {std::tuple{1, 5, 6, false}, std::tuple{2, 5, 6, true},
                                        std::tuple{3, 5, 7, false}, std::tuple{4, 8, 6, true}}) {
    SubTaskRelation relation;
    *relation.mutable_id() = Id(id);
    *relation.mutable_task_id() = Id(task);
    *relation.mutable_sub_task_id() = Id(sub);
    relation.set_order(id);
    if (deleted) relation.mutable_deletedat()->set_seconds(1700000000);
    relations.push_back(Share(relation));
  }
  auto request = [](auto fill) { return WithFilter<ListSubTaskRelationReq>(fill); };
  return {
      {"sub-task relation: no filter lists deleted relations too", Share(ListSubTaskRelationReq()),
       {}, "", relations, {0, 1, 2, 3}},
      {"sub-task relation: a filter that sets nothing lists live relations", request([](auto&) {}),
       {kNotDeleted}, "", relations, {0, 2}},
      {"sub-task relation: only deleted relations when asked for",
       request([](auto& f) { f.set_isdeleted(true); }), {kDeleted}, "", relations, {1, 3}},
      {"sub-task relation: task, sub-task, deletion, in that order",
       request([](auto& f) {
         *f.mutable_sub_task_id() = Id(6);
         *f.mutable_task_id() = Id(5);
       }),
       {{IdEquals("task_id", 5), {}}, {IdEquals("sub_task_id", 6), {}}, kNotDeleted}, "", relations,
       {0}},
      {"sub-task relation: a sub-task's deleted relations",
       request([](auto& f) {
         *f.mutable_sub_task_id() = Id(6);
         f.set_isdeleted(true);
       }),
       {{IdEquals("sub_task_id", 6), {}}, kDeleted}, "", relations, {1, 3}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {TaskCases, SubTaskRelationCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
