#include "orm/query.h"

#include <utility>

#include <gtest/gtest.h>

namespace orm {
namespace {

TEST(QueryTest, WhereKeepsEachConditionAsGivenAndLeavesItsInputAlone) {
  const Query empty;
  const Query one = empty.Where("deleted_at IS NULL");
  const Query two = one.Where("type = ?", int64_t{3});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(one.terms(), (std::vector<Term>{{"deleted_at IS NULL", {}}}));
  EXPECT_EQ(two.terms(), (std::vector<Term>{{"deleted_at IS NULL", {}}, {"type = ?", {int64_t{3}}}}));
  // Narrowed in place, as hooks do: the expiring query's conditions move on.
  Query stepwise = one;
  stepwise = std::move(stepwise).Where("type = ?", int64_t{3});
  EXPECT_EQ(stepwise, two);
  EXPECT_EQ(one.terms().size(), 1u);
  // Chained on a temporary.
  const Query chained = Query().Where("a = ?", true).Where("b IN ?", ByteList{"x"});
  EXPECT_EQ(chained.terms(), (std::vector<Term>{{"a = ?", {true}}, {"b IN ?", {ByteList{"x"}}}}));
}

TEST(QueryTest, WhereSql) {
  const Time t{1700000000, 5};
  const struct {
    const char* name;
    Query query;
    std::string text;
    std::vector<Value> params;
  } cases[] = {
      {"none", Query(), "", {}},
      {"one term stands bare", Query().Where("deleted_at IS NULL"), "deleted_at IS NULL", {}},
      {"several terms each in parentheses, an OR term stays one",
       Query().Where("customer_id = 0x01").Where("a LIKE ? OR b LIKE ?", Text{"%x%"}, Text{"%x%"}),
       "(customer_id = 0x01) AND (a LIKE ? OR b LIKE ?)", {Text{"%x%"}, Text{"%x%"}}},
      {"a list takes one parameter per element",
       Query().Where("id IN ?", ByteList{"a", "b"}), "id IN (?, ?)", {Bytes{"a"}, Bytes{"b"}}},
      {"a list already in parentheses", Query().Where("id in (?)", ByteList{"a", "b"}),
       "id in (?, ?)", {Bytes{"a"}, Bytes{"b"}}},
      {"an empty list matches nothing", Query().Where("id IN ?", ByteList{}), "id IN (NULL)", {}},
      {"an empty list in parentheses", Query().Where("id in (?)", ByteList{}), "id in (NULL)", {}},
      {"spaces inside the parentheses", Query().Where("id in ( ? )", ByteList{"a", "b"}),
       "id in ( ?, ? )", {Bytes{"a"}, Bytes{"b"}}},
      {"times, booleans and numbers are one parameter each",
       Query().Where("start_time > ? AND start_time < ?", t, t).Where("ok = ?", false),
       "(start_time > ? AND start_time < ?) AND (ok = ?)", {t, t, false}},
      {"a ? inside quotes is text", Query().Where("name = 'a?''b' AND `c?` = ?", int64_t{1}),
       "name = 'a?''b' AND `c?` = ?", {int64_t{1}}},
      {"a backslash escapes a quote inside a string",
       Query().Where("name = 'it\\'s ?' AND b = \"\\\"?\" AND c = ?", int64_t{1}),
       "name = 'it\\'s ?' AND b = \"\\\"?\" AND c = ?", {int64_t{1}}},
  };
  for (const auto& c : cases) {
    support::Result<Sql> sql = c.query.WhereSql();
    ASSERT_TRUE(sql.ok()) << c.name << ": " << sql.status().message();
    EXPECT_EQ(sql->text, c.text) << c.name;
    EXPECT_EQ(sql->params, c.params) << c.name;
  }
}

TEST(QueryTest, PlaceholdersAndArgumentsMustPairUp) {
  for (const Query& query : {Query().Where("a = ? AND b = ?", true), Query().Where("a = ?"),
                             Query().Where("a = 1", true), Query().Where("a = 'open", true),
                             // The placeholders pair up, but a quote is left open.
                             Query().Where("a = ? AND b = 'open", true),
                             Query().Where("a = ? AND b = 'open\\'", true)}) {
    support::Result<Sql> sql = query.WhereSql();
    ASSERT_FALSE(sql.ok()) << query.terms()[0].text;
    EXPECT_NE(sql.status().message().find("do not pair up"), std::string::npos);
  }
}

TEST(QueryTest, SelectSqlQuotesTheTable) {
  support::Result<Sql> all = Query().SelectSql("zone_data");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->text, "SELECT * FROM `zone_data`");
  support::Result<Sql> some = Query().Where("id IN ?", ByteList{"k"}).SelectSql("odd`name", "`id`");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->text, "SELECT `id` FROM `odd``name` WHERE id IN (?)");
  EXPECT_EQ(some->params, (std::vector<Value>{Bytes{"k"}}));
}

}  // namespace
}  // namespace orm
