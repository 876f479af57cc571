// Hook cases of "cloud/operate_zone.proto" (see hook_cases.h).

#include "cloud/operate_zone.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};
const orm::Term kDeleted{"NOT (deleted_at IS NULL)", {}};

// The bytes 00, 11, 22 ... FF: every digit appears in the literal, high bytes too.
utils::UUID Ascending() {
  utils::UUID id;
  for (int i = 0; i < 16; ++i) id.mutable_uuid()->push_back(static_cast<char>(i * 0x11));
  return id;
}

std::vector<HookCase> ZoneInfoCases() {
  std::vector<MessagePtr> zones;
  for (auto [id, deleted] : {std::pair{1, false}, std::pair{2, true}, std::pair{3, false}}) {
    ZoneInfo zone;
    *zone.mutable_id() = Id(id);
    zone.set_name("zone");
    if (deleted) zone.mutable_deletedat()->set_seconds(1700000000);
    zones.push_back(Share(zone));
  }
  auto request = [](auto fill) { return WithFilter<ListZoneInfoReq>(fill); };
  return {
      {"zone info: no filter lists deleted zones too", Share(ListZoneInfoReq()), {}, "", zones,
       {0, 1, 2}},
      {"zone info: an empty filter lists live zones", request([](auto&) {}), {kNotDeleted}, "", zones,
       {0, 2}},
      {"zone info: deleted zones first, then ids",
       request([](auto& f) {
         *f.mutable_ids() = Ids({2, 3});
         f.set_isdeleted(true);
       }),
       {kDeleted, {"id IN ?", {IdArg({2, 3})}}}, "", zones, {1}},
      {"zone info: ids present but empty narrow nothing", request([](auto& f) { f.mutable_ids(); }),
       {kNotDeleted}, "", zones, {0, 2}},
      {"zone info: an empty id in the list is bound as empty bytes, a deleted zone stays out",
       request([](auto& f) {
         *f.mutable_ids() = Ids({2});
         f.mutable_ids()->add_uuids();
         *f.mutable_ids()->add_uuids() = Id(1);
       }),
       {kNotDeleted, {"id IN ?", {orm::ByteList{IdBytes(2), "", IdBytes(1)}}}}, "", zones, {0}},
  };
}

std::vector<HookCase> ZoneDataCases() {
  std::vector<MessagePtr> data;
  const struct {
    int id, customer, next, native;
  } versions[] = {{1, 7, 9, 5}, {2, 7, 0, 5}, {3, 8, 9, 6}, {4, 0, 0, 5}};
  for (const auto& v : versions) {
    ZoneData zone;
    *zone.mutable_id() = Id(v.id);
    *zone.mutable_customerid() = v.customer != 0 ? Id(v.customer) : Ascending();
    if (v.next != 0) *zone.mutable_nextversion() = Id(v.next);
    *zone.mutable_zonenativeid() = Id(v.native);
    data.push_back(Share(zone));
  }
  auto request = [](auto fill) { return WithFilter<ListZoneDataReq>(fill); };
  return {
      {"zone data: no filter", Share(ListZoneDataReq()), {}, "", data, {0, 1, 2, 3}},
      {"zone data: an empty filter adds nothing, there is no deletion time", request([](auto&) {}), {}, "",
       data, {0, 1, 2, 3}},
      {"zone data: every condition, customer first and ids last",
       request([](auto& f) {
         *f.mutable_nextversion() = Id(9);
         *f.mutable_customerid() = Id(7);
         *f.mutable_ids() = Ids({3, 1});
         *f.mutable_zonenativeid() = Id(5);
       }),
       {{IdEquals("customer_id", 7), {}}, {IdEquals("next_version", 9), {}},
        {IdEquals("zone_native_id", 5), {}}, {"id IN ?", {IdArg({3, 1})}}},
       "", data, {0}},
      {"zone data: ids present but empty narrow nothing",
       request([](auto& f) {
         f.mutable_ids();
         *f.mutable_zonenativeid() = Id(6);
       }),
       {{IdEquals("zone_native_id", 6), {}}}, "", data, {2}},
      {"zone data: a UUID is written with every byte as two upper-case digits",
       request([](auto& f) { *f.mutable_customerid() = Ascending(); }),
       {{"customer_id = 0x00112233445566778899AABBCCDDEEFF", {}}}, "", data, {3}},
      {"zone data: an empty UUID is written 0x00 and matches no all-zero id",
       request([](auto& f) { f.mutable_nextversion(); }), {{"next_version = 0x00", {}}}, "", data, {}},
      {"zone data: a UUID of 15 bytes is written out, not refused",
       request([](auto& f) { f.mutable_zonenativeid()->set_uuid(std::string(15, '\xab')); }),
       {{"zone_native_id = 0xABABABABABABABABABABABABABABAB", {}}},
       "", data, {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {ZoneInfoCases, ZoneDataCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
