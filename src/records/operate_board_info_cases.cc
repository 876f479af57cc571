// Hook cases of "cloud/operate_board_info.proto" (see hook_cases.h).

#include "cloud/operate_board_info.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

const orm::Term kNotDeleted{"deleted_at IS NULL", {}};

std::vector<HookCase> BoardInfoCases() {
  std::vector<MessagePtr> boards;
  for (auto [id, deleted] : {std::tuple{1, false}, std::tuple{2, true}, std::tuple{3, false}}) {
    BoardInfo board;
    *board.mutable_id() = Id(id);
    board.set_boardtype(device_info::BOARD_AI);
    if (deleted) board.mutable_deletedat()->set_seconds(1700000000);
    boards.push_back(Share(board));
  }
  auto request = [](auto fill) { return WithFilter<ListBoardInfoReq>(fill); };
  return {
      {"board: no filter lists deleted boards too", Share(ListBoardInfoReq()), {}, "", boards,
       {0, 1, 2}},
      {"board: a filter without ids only leaves deleted boards out", request([](auto&) {}),
       {kNotDeleted}, "", boards, {0, 2}},
      {"board: ids present but empty match nothing", request([](auto& f) { f.mutable_ids(); }),
       {{"id IN ?", {orm::ByteList{}}}, kNotDeleted}, "", boards, {}},
      {"board: ids in request order, duplicates kept, deleted left out",
       request([](auto& f) { *f.mutable_ids() = Ids({3, 2, 3}); }),
       {{"id IN ?", {IdArg({3, 2, 3})}}, kNotDeleted}, "", boards, {2}},
      {"board: an id without bytes is kept as an empty one",
       request([](auto& f) {
         *f.mutable_ids() = Ids({1});
         f.mutable_ids()->add_uuids();
       }),
       {{"id IN ?", {orm::ByteList{IdBytes(1), ""}}}, kNotDeleted}, "", boards, {0}},
  };
}

std::vector<HookCase> DeviceBoardAssociationCases() {
  // 16 bytes counting up from 1: the device of the first association.
  utils::UUID counting;
  for (int i = 1; i <= 16; ++i) counting.mutable_uuid()->push_back(static_cast<char>(i));

  std::vector<MessagePtr> links;
  const struct {
    int id;
    utils::UUID device;
    int board;
    bool deleted;
  } rows[] = {
      {1, counting, 5, false},
      {2, counting, 5, true},
      {3, Id(7), 5, false},
      {4, counting, 6, false},
  };
  for (const auto& r : rows) {
    DeviceBoardAssociation link;
    *link.mutable_id() = Id(r.id);
    *link.mutable_deviceid() = r.device;
    *link.mutable_boardid() = Id(r.board);
    link.mutable_createdat()->set_seconds(1690000000);
    if (r.deleted) link.mutable_deletedat()->set_seconds(1700000000);
    links.push_back(Share(link));
  }
  auto request = [](auto fill) { return WithFilter<ListDeviceBoardAssociationReq>(fill); };
  const std::string counting_device = "device_id = 0x0102030405060708090A0B0C0D0E0F10";
  return {
      {"association: no filter lists deleted links too", Share(ListDeviceBoardAssociationReq()),
       {}, "", links, {0, 1, 2, 3}},
      {"association: an empty filter leaves deleted links out", request([](auto&) {}),
       {kNotDeleted}, "", links, {0, 2, 3}},
      {"association: ids present but empty match nothing",
       request([](auto& f) { f.mutable_ids(); }), {{"id IN ?", {orm::ByteList{}}}, kNotDeleted},
       "", links, {}},
      {"association: every condition, in order",
       request([&](auto& f) {
         *f.mutable_boardid() = Id(5);
         *f.mutable_deviceid() = counting;
         *f.mutable_ids() = Ids({1, 2, 3});
       }),
       {{"id IN ?", {IdArg({1, 2, 3})}}, {counting_device, {}}, {IdEquals("board_id", 5), {}},
        kNotDeleted},
       "", links, {0}},
      {"association: a device id alone, written in upper-case hexadecimal",
       request([&](auto& f) { *f.mutable_deviceid() = counting; }), {{counting_device, {}}, kNotDeleted},
       "", links, {0, 3}},
      {"association: a board id alone", request([](auto& f) { *f.mutable_boardid() = Id(6); }),
       {{IdEquals("board_id", 6), {}}, kNotDeleted}, "", links, {3}},
      {"association: an empty board id is written 0x00",
       request([](auto& f) { f.mutable_boardid(); }), {{"board_id = 0x00", {}}, kNotDeleted}, "",
       links, {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {BoardInfoCases, DeviceBoardAssociationCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
