// Hook cases of "cloud/operate_seg.proto" (see hook_cases.h).

#include "cloud/operate_seg.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};
const orm::Term kDeleted{"NOT (deleted_at IS NULL)", {}};

std::vector<HookCase> SegCases() {
  std::vector<MessagePtr> segs;
  for (auto [id, deleted] : {std::pair{1, false}, std::pair{2, true}, std::pair{3, false}}) {
    Seg seg;
    *seg.mutable_id() = Id(id);
    seg.mutable_rectangle()->add_poses()->set_x(id);
    if (deleted) seg.mutable_deletedat()->set_seconds(1700000000);
    segs.push_back(Share(seg));
  }
  auto request = [](auto fill) { return WithFilter<ListSegReq>(fill); };
  return {
      {"seg: no filter", Share(ListSegReq()), {}, "", segs, {0, 1, 2}},
      {"seg: a filter without ids is refused", request([](auto&) {}), {}, "ids is empty", {}, {}},
      {"seg: ids present but empty are refused", request([](auto& f) { f.mutable_ids(); }), {},
       "ids is empty", {}, {}},
      {"seg: ids in request order, an empty one bound as empty bytes, deleted segments kept",
       request([](auto& f) {
         *f.mutable_ids() = Ids({3});
         f.mutable_ids()->add_uuids();
         *f.mutable_ids()->add_uuids() = Id(2);
       }),
       {{"id IN ?", {orm::ByteList{IdBytes(3), "", IdBytes(2)}}}}, "", segs, {1, 2}},
  };
}

std::vector<HookCase> SegPoiRelationCases() {
  std::vector<MessagePtr> links;
  for (auto [id, seg, poi, deleted] :
       {std::tuple{1, 1, 4, false}, std::tuple{2, 1, 4, true}, std::tuple{3, 2, 4, false}}) {
    SegPoiRelation link;
    *link.mutable_id() = Id(id);
    *link.mutable_segid() = Id(seg);
    *link.mutable_poiid() = Id(poi);
    if (deleted) link.mutable_deletedat()->set_seconds(1700000000);
    links.push_back(Share(link));
  }
  auto request = [](auto fill) { return WithFilter<ListSegPoiRelationReq>(fill); };
  return {
      {"seg poi: no filter lists deleted links too", Share(ListSegPoiRelationReq()), {}, "", links,
       {0, 1, 2}},
      {"seg poi: a filter with only IsDeleted false lists live links", request([](auto&) {}), {kNotDeleted},
       "", links, {0, 2}},
      {"seg poi: point, segment, then deleted links",
       request([](auto& f) {
         *f.mutable_segid() = Id(1);
         *f.mutable_poiid() = Id(4);
         f.set_isdeleted(true);
       }),
       {{IdEquals("poi_id", 4), {}}, {IdEquals("seg_id", 1), {}}, kDeleted}, "", links, {1}},
      {"seg poi: an empty segment id is written 0x00", request([](auto& f) { f.mutable_segid(); }),
       {{"seg_id = 0x00", {}}, kNotDeleted}, "", links, {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {SegCases, SegPoiRelationCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
