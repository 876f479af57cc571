#include "records/operate_board_info.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;
using records::UuidEquals;

// A present but empty `ids` is kept as a condition: it matches no board.
support::Result<orm::Query> BeforeListBoardInfo(const rpc::Context&,
                                                const ListBoardInfoReq& request,
                                                const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListBoardInfoReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  return std::move(narrowed).Where("deleted_at IS NULL");
}
ORM_LIST_HOOK(ListBoardInfoReq, BeforeListBoardInfo);

support::Result<orm::Query> BeforeListDeviceBoardAssociation(
    const rpc::Context&, const ListDeviceBoardAssociationReq& request, const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListDeviceBoardAssociationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  if (filter.has_deviceid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("device_id", filter.deviceid()));
  }
  if (filter.has_boardid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("board_id", filter.boardid()));
  }
  return std::move(narrowed).Where("deleted_at IS NULL");
}
ORM_LIST_HOOK(ListDeviceBoardAssociationReq, BeforeListDeviceBoardAssociation);

}  // namespace manage_task_map
