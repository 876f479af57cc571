// The zone data twin of "cloud/operate_zone.proto": id lists and segment sets held as their
// encodings.

#include "records/operate_zone.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::SegSet;
using manage_task_map::ZoneData;
using manage_task_map::ZoneDataORM;

TEST(OperateZoneTest, AbsentIdListsAndSegmentSetsAreStoredEmptyAndComeBackPresent) {
  ZoneData in;
  *in.mutable_id() = Id(1);
  orm::Converted<ZoneDataORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok()) << twin.status.message();
  const struct {
    const char* member;
    const orm::NullBytes& column;
  } columns[] = {
      {"PoiIds", twin.value.PoiIds},
      {"SegIds", twin.value.SegIds},
      {"EditLayoutIds", twin.value.EditLayoutIds},
      {"SegSets", twin.value.SegSets},
      {"CompartmentMapIds", twin.value.CompartmentMapIds},
  };
  // Empty, not NULL.
  for (const auto& c : columns) EXPECT_EQ(c.column, std::optional<std::string>("")) << c.member;

  orm::Converted<ZoneData> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  EXPECT_TRUE(back.value.has_poiids() && back.value.has_segids() && back.value.has_editlayoutids() &&
              back.value.has_segsets() && back.value.has_compartmentmapids())
      << back.value.DebugString();
  EXPECT_EQ(back.value.segsets().segsets_size(), 0);
}

TEST(OperateZoneTest, SegmentSetsComeBackAsTheyWentInAnAbsentSetIdStaysAbsent) {
  ZoneData in;
  *in.mutable_id() = Id(1);
  SegSet* first = in.mutable_segsets()->add_segsets();
  *first->mutable_id() = Id(2);
  *first->mutable_segids() = Ids({3, 4});
  first->set_name("north");
  SegSet* second = in.mutable_segsets()->add_segsets();  // no Id
  *second->mutable_segids() = Ids({5, 6});
  second->set_name("south");

  orm::Converted<ZoneDataORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok()) << twin.status.message();
  orm::Converted<ZoneData> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  ASSERT_EQ(back.value.segsets().segsets_size(), 2);
  EXPECT_EQ(back.value.segsets().SerializeAsString(), in.segsets().SerializeAsString());
  EXPECT_TRUE(back.value.segsets().segsets(0).has_id());
  EXPECT_FALSE(back.value.segsets().segsets(1).has_id());  // not made a zero UUID like the record's own
  EXPECT_EQ(back.value.customerid().uuid(), std::string(16, '\0'));
}

}  // namespace
}  // namespace records::testing
