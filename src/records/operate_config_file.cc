#include "records/operate_config_file.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::Containing;
using records::IdList;
using records::UuidEquals;

support::Result<orm::Query> BeforeListConfig(const rpc::Context&, const ListConfigReq& request,
                                             const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListConfigReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  if (!filter.fuzzysearch().empty()) {
    const orm::Text pattern = Containing(filter.fuzzysearch());
    narrowed = std::move(narrowed).Where(
        "file_name LIKE ? OR description LIKE ? OR real_config_name LIKE ?", pattern, pattern,
        pattern);
  }
  return narrowed;
}
ORM_LIST_HOOK(ListConfigReq, BeforeListConfig);

support::Result<orm::Query> BeforeListConfigGroup(const rpc::Context&,
                                                  const ListConfigGroupReq& request,
                                                  const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListConfigGroupReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  if (!filter.fuzzysearch().empty()) {
    narrowed = std::move(narrowed).Where("group_name LIKE ?", Containing(filter.fuzzysearch()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListConfigGroupReq, BeforeListConfigGroup);

support::Result<orm::Query> BeforeListGroupConfigRelation(
    const rpc::Context&, const ListGroupConfigRelationReq& request, const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListGroupConfigRelationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  if (filter.has_configid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("config_id", filter.configid()));
  }
  if (filter.has_groupid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("group_id", filter.groupid()));
  }
  return std::move(narrowed).Where("deleted_at IS NULL");
}
ORM_LIST_HOOK(ListGroupConfigRelationReq, BeforeListGroupConfigRelation);

// The filter's `ids` narrows nothing here.
support::Result<orm::Query> BeforeListRobotGroupRelation(
    const rpc::Context&, const ListRobotGroupRelationReq& request, const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListRobotGroupRelationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_robotid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("robot_id", filter.robotid()));
  }
  if (filter.has_groupid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("group_id", filter.groupid()));
  }
  return std::move(narrowed).Where("deleted_at IS NULL");
}
ORM_LIST_HOOK(ListRobotGroupRelationReq, BeforeListRobotGroupRelation);

}  // namespace manage_task_map
