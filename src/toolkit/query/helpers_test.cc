#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "toolkit/query/field_selection.h"
#include "toolkit/query/paging.h"
#include "toolkit/query/searching.h"
#include "toolkit/query/sorting.h"

namespace toolkit::query {
namespace {

TEST(CollectionOperatorsTest, FoundByRegisteredNameOnly) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file =
      pool->FindFileContainingSymbol("toolkit.api.Pagination");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "query/collection_operators.proto");
  EXPECT_EQ(pool->FindFileByName("toolkit/query/v1/collection_operators.proto"), nullptr);
}

// One step of a field-selection script.
struct Step {
  enum Op { kAdd, kDelete } op;
  std::string path;
  std::string delimiter = ".";
  bool removed = false;  // what a kDelete must answer
};

TEST(FieldSelectionTest, AddAndDeleteScripts) {
  const struct {
    std::vector<Step> steps;
    std::vector<std::string> paths;  // AllFieldStrings() afterwards, sorted
  } cases[] = {
      {{{Step::kAdd, "a.b.c"}}, {"a.b.c"}},
      {{{Step::kAdd, "a"}}, {"a"}},
      {{{Step::kAdd, "a.b"}, {Step::kAdd, "a"}}, {"a.b"}},
      {{{Step::kAdd, "a"}, {Step::kAdd, "a.b"}}, {"a.b"}},
      {{{Step::kAdd, "a.b"}, {Step::kAdd, "a.c"}, {Step::kDelete, "a.b", ".", true}}, {"a.c"}},
      {{{Step::kAdd, "a.b"},
        {Step::kAdd, "a.c"},
        {Step::kDelete, "a.b", ".", true},
        {Step::kDelete, "a.c", ".", true}},
       {"a"}},
      {{{Step::kAdd, "a.b.c"}, {Step::kDelete, "a", ".", true}}, {}},
      {{{Step::kAdd, "a"}, {Step::kDelete, "a.x", ".", false}}, {"a"}},
      {{{Step::kAdd, "x.y"}, {Step::kDelete, "x.y.z", ".", false}}, {"x.y"}},
      {{{Step::kDelete, "a", ".", false}}, {}},
      {{{Step::kAdd, ""}, {Step::kDelete, "", ".", false}}, {}},
      {{{Step::kAdd, "a..b"}}, {"a..b"}},
      // empty first and last parts
      {{{Step::kAdd, ".a."}, {Step::kDelete, ".a.", ".", true}}, {".a"}},
      {{{Step::kAdd, "."}}, {"."}},
      {{{Step::kAdd, "a:::b", "::"}}, {"a.:b"}},  // cut at the first of overlapping delimiters
      {{{Step::kAdd, "a::", "::"}, {Step::kDelete, "a::", "::", true}}, {"a"}},
      {{{Step::kAdd, "a/b", "/"}, {Step::kAdd, "a.c", "/"}}, {"a.b", "a.c"}},
      {{{Step::kAdd, "a::b", "::"}, {Step::kDelete, "a::b", "::", true}}, {"a"}},
      {{{Step::kAdd, "ab", ""}}, {"a.b"}},
      {{{Step::kAdd, "äö", ""}}, {"ä.ö"}},
      {{{Step::kAdd, "\xff" "a\xc3", ""}}, {"\xff.a.\xc3"}},  // a stray byte is a part of its own
  };
  for (const auto& c : cases) {
    api::FieldSelection selection;
    std::string label;
    for (const Step& step : c.steps) {
      label += (step.op == Step::kAdd ? " add " : " delete ") + step.path;
      if (step.op == Step::kAdd) {
        Add(selection, step.path, step.delimiter);
      } else {
        EXPECT_EQ(Delete(selection, step.path, step.delimiter), step.removed) << label;
      }
    }
    EXPECT_EQ(AllFieldStrings(selection), c.paths) << label;
  }
}

TEST(FieldSelectionTest, EntriesAreNamedAndFoundByPath) {
  api::FieldSelection selection;
  Add(selection, "a.b");
  Add(selection, "c");
  const api::FieldSelection& view = selection;
  const api::Field* b = Get(view, "a.b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name(), "b");
  EXPECT_EQ(Get(view, "a/b", "/"), b);
  EXPECT_EQ(Get(selection, "a.b"), b);
  EXPECT_EQ(Get(view, "a")->name(), "a");
  EXPECT_EQ(Get(view, "a.x"), nullptr);
  EXPECT_EQ(Get(view, "c.d"), nullptr);
  EXPECT_EQ(Get(view, ""), nullptr);
  EXPECT_EQ(GoString(selection), "a.b,c");
}

TEST(FieldSelectionTest, PathsAreBuiltFromNamesNotKeys) {
  api::FieldSelection selection;
  api::Field& entry = (*selection.mutable_fields())["key"];
  entry.set_name("name");
  (*entry.mutable_subs())["sub_key"].set_name("sub");
  EXPECT_EQ(AllFieldStrings(selection), std::vector<std::string>{"name.sub"});
  // Lookups go by key.
  EXPECT_NE(Get(selection, "key.sub_key"), nullptr);
  EXPECT_EQ(Get(selection, "name.sub"), nullptr);
}

// A selection goes to a peer as a field of a request, where it starts one level below the top;
// the deepest one Add builds must still parse there with protobuf's default nesting limit.
TEST(FieldSelectionTest, PathsAreNoDeeperThanAPeerCanRead) {
  const auto path_of = [](size_t parts) {
    std::string path = "a";
    for (size_t i = 1; i < parts; ++i) path += ".a";
    return path;
  };
  const std::string deepest = path_of(kMaxFieldSelectionDepth);
  api::FieldSelection selection;
  EXPECT_TRUE(Add(selection, deepest).ok());
  // One part more is refused whole, however the path ends up too deep.
  const struct {
    std::string path;
    std::string delimiter = ".";
  } too_deep[] = {
      {path_of(kMaxFieldSelectionDepth + 1)},
      {"b." + deepest},
      {std::string(kMaxFieldSelectionDepth + 1, 'c'), ""},
      {std::string(100000, '.')},
  };
  for (const auto& c : too_deep) {
    const support::Status refused = Add(selection, c.path, c.delimiter);
    EXPECT_EQ(refused.code(), support::Code::kInvalidArgument) << c.path.substr(0, 8);
    EXPECT_EQ(refused.message(), "field path has more than 49 parts");
  }
  EXPECT_EQ(AllFieldStrings(selection), std::vector<std::string>{deepest});
  // Walks along paths of any length are flat.
  EXPECT_EQ(Get(selection, std::string(100000, '.')), nullptr);
  EXPECT_FALSE(Delete(selection, std::string(100000, '.')));

  const std::string wire = selection.SerializeAsString();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  in.SetRecursionLimit(google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit() - 1);
  api::FieldSelection read;
  ASSERT_TRUE(read.ParseFromCodedStream(&in));
  EXPECT_EQ(AllFieldStrings(read), std::vector<std::string>{deepest});
  EXPECT_TRUE(Delete(read, path_of(2)));
  EXPECT_EQ(AllFieldStrings(read), std::vector<std::string>{"a"});
}

TEST(PagingTest, FirstPage) {
  const struct {
    std::string token;
    int32_t offset;
    bool first;
  } cases[] = {
      {"null", 40, true}, {"abc", 0, true}, {"abc", 40, false},
      {"", 0, true},      {"NULL", 40, false}, {"", -1, false},
  };
  for (const auto& c : cases) {
    api::Pagination paging;
    paging.set_page_token(c.token);
    paging.set_offset(c.offset);
    EXPECT_EQ(FirstPage(paging), c.first) << c.token << " " << c.offset;
  }
}

TEST(PagingTest, DefaultLimit) {
  const struct {
    int32_t limit;
    std::optional<int32_t> default_size;
    int32_t want;
  } cases[] = {
      {0, 50, 50},   {0, 0, 1000},   {0, -5, 1000}, {0, std::nullopt, 1000},
      {-1, 50, -1},  {20, 50, 20},
  };
  for (const auto& c : cases) {
    api::Pagination paging;
    paging.set_limit(c.limit);
    EXPECT_EQ(DefaultLimit(paging, c.default_size), c.want)
        << c.limit << " " << c.default_size.value_or(-999);
  }
  EXPECT_EQ(DefaultLimit(api::Pagination::default_instance()), 1000);
}

TEST(PagingTest, LastPageMarkers) {
  api::PageInfo by_offset;
  by_offset.set_page_token("abc");
  EXPECT_FALSE(NoMore(by_offset));
  SetLastOffset(by_offset);
  EXPECT_TRUE(NoMore(by_offset));
  EXPECT_EQ(by_offset.offset(), 1073741824);
  EXPECT_EQ(by_offset.page_token(), "abc");

  api::PageInfo by_token;
  by_token.set_offset(40);
  SetLastToken(by_token);
  EXPECT_TRUE(NoMore(by_token));
  EXPECT_EQ(by_token.page_token(), "null");
  EXPECT_EQ(by_token.offset(), 40);

  EXPECT_FALSE(NoMore(api::PageInfo::default_instance()));
}

TEST(SortingTest, OrdersAndTexts) {
  api::Sorting sorting;
  api::SortCriteria* name = sorting.add_criterias();
  name->set_tag("name");
  api::SortCriteria* age = sorting.add_criterias();
  age->set_tag("age");
  age->set_order(api::SortCriteria::DESC);
  EXPECT_TRUE(IsAsc(*name));
  EXPECT_FALSE(IsDesc(*name));
  EXPECT_TRUE(IsDesc(*age));
  EXPECT_FALSE(IsAsc(*age));
  EXPECT_EQ(GoString(sorting), "name ASC, age DESC");

  api::SortCriteria odd;
  odd.set_tag("x");
  odd.set_order(static_cast<api::SortCriteria::Order>(5));
  EXPECT_FALSE(IsAsc(odd));
  EXPECT_FALSE(IsDesc(odd));
  EXPECT_EQ(GoString(odd), "x 5");
  EXPECT_EQ(GoString(api::Sorting()), "");
}

TEST(SearchingTest, TextIsTheQuery) {
  api::Searching searching;
  searching.set_query(" name:robot* ");
  EXPECT_EQ(GoString(searching), " name:robot* ");
}

}  // namespace
}  // namespace toolkit::query
