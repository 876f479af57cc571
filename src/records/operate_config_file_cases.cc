// Hook cases of "cloud/operate_config_file.proto" (see hook_cases.h).

#include "cloud/operate_config_file.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};

// A config file: its id, customer, next version (0: none), file name and description.
struct ConfigFileRow {
  int id, customer, next;
  const char *file, *description;
};

std::vector<MessagePtr> ConfigFiles(std::initializer_list<ConfigFileRow> files) {
  std::vector<MessagePtr> rows;
  for (const ConfigFileRow& f : files) {
    OperateConfigFile file;
    *file.mutable_id() = Id(f.id);
    *file.mutable_customerid() = Id(f.customer);
    if (f.next != 0) *file.mutable_nextversion() = Id(f.next);
    file.set_filename(f.file);
    file.set_description(f.description);
    rows.push_back(Share(file));
  }
  return rows;
}

std::vector<MessagePtr> ConfigFiles() {
  return ConfigFiles({
      {1, 7, 9, "alpha.yaml", "plain"},
      {2, 8, 0, "beta_1.yaml", "100% done"},
      {3, 7, 0, "gammaX1.yaml", ""},
  });
}

std::vector<HookCase> ConfigCases() {
  auto request = [](auto fill) { return WithFilter<ListConfigReq>(fill); };
  const std::string pattern_terms = "file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ?";
  auto fuzzy = [&](const std::string& text) {
    const orm::Text p{"%" + text + "%"};
    return orm::Term{pattern_terms, {p, p, p}};
  };
  return {
      {"config: no filter", Share(ListConfigReq()), {}, "", ConfigFiles(), {0, 1, 2}},
      {"config: empty filter", request([](auto&) {}), {}, "", ConfigFiles(), {0, 1, 2}},
      {"config: ids present but empty match nothing",
       request([](auto& f) { f.mutable_ids(); }), {{"id IN ?", {orm::ByteList{}}}}, "",
       ConfigFiles(), {}},
      {"config: ids in request order, duplicates kept",
       request([](auto& f) { *f.mutable_ids() = Ids({3, 1, 3}); }),
       {{"id IN ?", {IdArg({3, 1, 3})}}}, "", ConfigFiles(), {0, 2}},
      {"config: every condition, in order",
       request([](auto& f) {
         *f.mutable_ids() = Ids({1, 2});
         *f.mutable_nextversion() = Id(9);
         *f.mutable_customerid() = Id(7);
         f.set_fuzzysearch("alpha");
         f.set_servicename("ignored");
         f.set_realconfigname("ignored");
       }),
       {{"id IN ?", {IdArg({1, 2})}}, {IdEquals("customer_id", 7), {}},
        {IdEquals("next_version", 9), {}}, fuzzy("alpha")},
       "", ConfigFiles(), {0}},
      {"config: an underscore in the search is a wildcard",
       request([](auto& f) { f.set_fuzzysearch("a_1"); }), {fuzzy("a_1")}, "", ConfigFiles(), {1, 2}},
      {"config: a percent sign in the search is a wildcard",
       request([](auto& f) { f.set_fuzzysearch("100%"); }), {fuzzy("100%")}, "", ConfigFiles(), {1}},
      {"config: a backslash in the search escapes the character after it",
       request([](auto& f) { f.set_fuzzysearch("C:\\t"); }), {fuzzy("C:\\t")}, "",
       ConfigFiles({{1, 7, 0, "C:\\temp.yaml", ""}, {2, 7, 0, "C:temp.yaml", ""}}), {1}},
      {"config: an escaped percent sign finds itself only",
       request([](auto& f) { f.set_fuzzysearch("50\\%"); }), {fuzzy("50\\%")}, "",
       ConfigFiles({{1, 7, 0, "50%.yaml", ""}, {2, 7, 0, "50x.yaml", ""}}), {0}},
      {"config: an empty UUID is written 0x00",
       request([](auto& f) { f.mutable_customerid(); }), {{"customer_id = 0x00", {}}}, "",
       ConfigFiles(), {}},
  };
}

std::vector<HookCase> ConfigGroupCases() {
  std::vector<MessagePtr> groups;
  for (auto [id, customer, name] : {std::tuple{1, 7, "north_wing"}, std::tuple{2, 8, "southXwing"}}) {
    ConfigGroup group;
    *group.mutable_id() = Id(id);
    *group.mutable_customerid() = Id(customer);
    group.set_groupname(name);
    groups.push_back(Share(group));
  }
  auto request = [](auto fill) { return WithFilter<ListConfigGroupReq>(fill); };
  return {
      {"group: no filter", Share(ListConfigGroupReq()), {}, "", groups, {0, 1}},
      {"group: every condition, in order",
       request([](auto& f) {
         f.set_fuzzysearch("h_w");
         *f.mutable_customerid() = Id(8);
         *f.mutable_ids() = Ids({2});
       }),
       {{"id IN ?", {IdArg({2})}}, {IdEquals("customer_id", 8), {}},
        {"group_name LIKE ?", {orm::Text{"%h_w%"}}}},
       "", groups, {1}},
      {"group: an underscore in the search is a wildcard",
       request([](auto& f) { f.set_fuzzysearch("h_w"); }),
       {{"group_name LIKE ?", {orm::Text{"%h_w%"}}}}, "", groups, {0, 1}},
  };
}

std::vector<HookCase> GroupConfigRelationCases() {
  std::vector<MessagePtr> relations;
  for (auto [id, config, group, deleted] :
       {std::tuple{1, 5, 6, false}, std::tuple{2, 5, 6, true}, std::tuple{3, 4, 6, false}}) {
    GroupConfigRelation relation;
    *relation.mutable_id() = Id(id);
    *relation.mutable_config_id() = Id(config);
    *relation.mutable_group_id() = Id(group);
    if (deleted) relation.mutable_deletedat()->set_seconds(1700000000);
    relations.push_back(Share(relation));
  }
  auto request = [](auto fill) { return WithFilter<ListGroupConfigRelationReq>(fill); };
  return {
      {"group config: no filter lists deleted relations too",
       Share(ListGroupConfigRelationReq()), {}, "", relations, {0, 1, 2}},
      {"group config: a filter leaves deleted relations out", request([](auto&) {}),
       {kNotDeleted}, "", relations, {0, 2}},
      {"group config: every condition, in order",
       request([](auto& f) {
         *f.mutable_groupid() = Id(6);
         *f.mutable_configid() = Id(5);
         *f.mutable_ids() = Ids({1, 2});
       }),
       {{"id IN ?", {IdArg({1, 2})}}, {IdEquals("config_id", 5), {}},
        {IdEquals("group_id", 6), {}}, kNotDeleted},
       "", relations, {0}},
      {"group config: an empty group id is written 0x00",
       request([](auto& f) { f.mutable_groupid(); }), {{"group_id = 0x00", {}}, kNotDeleted}, "",
       relations, {}},
  };
}

std::vector<HookCase> RobotGroupRelationCases() {
  std::vector<MessagePtr> relations;
  for (auto [id, robot, group, deleted] :
       {std::tuple{1, 3, 6, false}, std::tuple{2, 4, 6, true}, std::tuple{3, 4, 5, false}}) {
    RobotGroupRelation relation;
    *relation.mutable_id() = Id(id);
    *relation.mutable_robot_id() = Id(robot);
    *relation.mutable_group_id() = Id(group);
    if (deleted) relation.mutable_deletedat()->set_seconds(1700000000);
    relations.push_back(Share(relation));
  }
  auto request = [](auto fill) { return WithFilter<ListRobotGroupRelationReq>(fill); };
  return {
      {"robot group: no filter lists deleted relations too",
       Share(ListRobotGroupRelationReq()), {}, "", relations, {0, 1, 2}},
      {"robot group: ids narrow nothing", request([](auto& f) { *f.mutable_ids() = Ids({9}); }),
       {kNotDeleted}, "", relations, {0, 2}},
      {"robot group: every condition, in order",
       request([](auto& f) {
         *f.mutable_groupid() = Id(6);
         *f.mutable_robotid() = Id(4);
       }),
       {{IdEquals("robot_id", 4), {}}, {IdEquals("group_id", 6), {}}, kNotDeleted}, "", relations,
       {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {ConfigCases, ConfigGroupCases, GroupConfigRelationCases, RobotGroupRelationCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
