// Hook cases of "cloud/operate_map.proto" (see hook_cases.h).

#include "cloud/operate_map.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};
const orm::Term kDeleted{"NOT (deleted_at IS NULL)", {}};

std::vector<HookCase> MapCases() {
  std::vector<MessagePtr> maps;
  utils::UUID ascending;  // 00, 11, 22 ... FF
  for (int i = 0; i < 16; ++i) ascending.mutable_uuid()->push_back(static_cast<char>(i * 0x11));
  const struct {
    int id, customer, next;
  } rows[] = {{1, 7, 9}, {2, 7, 0}, {3, 8, 9}, {4, 0, 9}};
  for (const auto& r : rows) {
    MapData map;
    *map.mutable_id() = Id(r.id);
    *map.mutable_customerid() = r.customer != 0 ? Id(r.customer) : ascending;
    if (r.next != 0) *map.mutable_nextversion() = Id(r.next);
    maps.push_back(Share(map));
  }
  auto request = [](auto fill) { return WithFilter<ListMapReq>(fill); };
  return {
      {"map: no filter", Share(ListMapReq()), {}, "", maps, {0, 1, 2, 3}},
      {"map: an empty filter adds nothing, there is no deletion time", request([](auto&) {}), {}, "", maps,
       {0, 1, 2, 3}},
      {"map: customer first, then next version",
       request([](auto& f) {
         *f.mutable_nextversion() = Id(9);
         *f.mutable_customerid() = Id(7);
       }),
       {{IdEquals("customer_id", 7), {}}, {IdEquals("next_version", 9), {}}}, "", maps, {0}},
      {"map: a UUID is written with every byte as two upper-case digits",
       request([&](auto& f) { *f.mutable_customerid() = ascending; }),
       {{"customer_id = 0x00112233445566778899AABBCCDDEEFF", {}}}, "", maps, {3}},
      {"map: an empty UUID is written 0x00 and matches no all-zero id",
       request([](auto& f) { f.mutable_nextversion(); }), {{"next_version = 0x00", {}}}, "", maps, {}},
  };
}

std::vector<HookCase> MapZoneRelationCases() {
  std::vector<MessagePtr> links;
  for (auto [id, map, zone, deleted] :
       {std::tuple{1, 1, 5, false}, std::tuple{2, 1, 5, true}, std::tuple{3, 2, 5, false}}) {
    MapZoneRelation link;
    *link.mutable_id() = Id(id);
    *link.mutable_map_id() = Id(map);
    *link.mutable_zone_id() = Id(zone);
    if (deleted) link.mutable_deletedat()->set_seconds(1700000000);
    links.push_back(Share(link));
  }
  auto request = [](auto fill) { return WithFilter<ListMapZoneRelationReq>(fill); };
  return {
      {"map zone: no filter lists deleted links too", Share(ListMapZoneRelationReq()), {}, "", links,
       {0, 1, 2}},
      {"map zone: a filter with only IsDeleted false lists live links", request([](auto&) {}), {kNotDeleted},
       "", links, {0, 2}},
      {"map zone: map, zone, then deleted links",
       request([](auto& f) {
         *f.mutable_zoneid() = Id(5);
         *f.mutable_mapid() = Id(1);
         f.set_isdeleted(true);
       }),
       {{IdEquals("map_id", 1), {}}, {IdEquals("zone_id", 5), {}}, kDeleted}, "", links, {1}},
      {"map zone: an empty map id is written 0x00", request([](auto& f) { f.mutable_mapid(); }),
       {{"map_id = 0x00", {}}, kNotDeleted}, "", links, {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {MapCases, MapZoneRelationCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
