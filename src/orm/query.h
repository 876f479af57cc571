// Query: the conditions of a list query, as list hooks build them, and their SQL.
//
// A hook narrows a query with Where(text, args...): a condition text with "?" placeholders and one
// argument per placeholder. Conditions join with AND in the order they were added. A query keeps
// each (text, arguments) pair exactly as it was handed to Where; that list is what hooks promise
// and what tests compare. SQL is made from it only when asked for, for MySQL-compatible servers,
// with every argument bound as a parameter.

#ifndef SYSSERVD_ORM_QUERY_H_
#define SYSSERVD_ORM_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orm/value.h"
#include "support/status.h"

namespace orm {

// One condition as it was handed to Where.
struct Term {
  std::string text;
  std::vector<Value> args;
  friend bool operator==(const Term&, const Term&) = default;
};
std::ostream& operator<<(std::ostream& out, const Term& term);

// SQL text with "?" parameters and their values, in order (never a ByteList).
struct Sql {
  std::string text;
  std::vector<Value> params;
};

// A value: Where gives a new query and never changes its input, except that on an expiring query
// (an rvalue, `std::move(query).Where(...)`) it reuses that query's conditions instead of copying
// them. Copyable.
class Query {
 public:
  Query() = default;

  // This query with one more condition. Arguments are anything a Value is made from: bool,
  // integers and enumeration numbers (int64_t), double, Time, Bytes, Text, ByteList. Narrowing a
  // query step by step, write `narrowed = std::move(narrowed).Where(...)`: the conditions so far
  // move instead of being copied at each step.
  template <typename... Args>
  Query Where(std::string text, Args&&... args) const& {
    Query narrowed = *this;
    narrowed.terms_.push_back(Term{std::move(text), {Value(std::forward<Args>(args))...}});
    return narrowed;
  }
  template <typename... Args>
  Query Where(std::string text, Args&&... args) && {
    terms_.push_back(Term{std::move(text), {Value(std::forward<Args>(args))...}});
    return std::move(*this);
  }

  const std::vector<Term>& terms() const { return terms_; }
  bool empty() const { return terms_.empty(); }

  // The conditions as one SQL expression, empty when there are none. With more than one, each
  // stands in parentheses, so a condition holding OR stays one term. A "?" takes the next
  // argument; a ByteList takes one parameter per element, written "(?, ?)" ("?, ?" where the
  // placeholder already stands in parentheses, as in "id in (?)"), and an empty list is written
  // NULL, so that "x IN ?" matches no row (and "x NOT IN ?" none either: an empty list always
  // means nothing). A "?" inside a quoted string or a quoted name is text. Fails when a
  // condition's placeholders and arguments do not pair up. A single condition stands bare: put
  // the result in parentheses before joining it to more SQL.
  support::Result<Sql> WhereSql() const;

  // "SELECT <columns> FROM `table`" with WhereSql() as its WHERE clause. `columns` is SQL text
  // ("*" or a quoted list).
  support::Result<Sql> SelectSql(std::string_view table, std::string_view columns = "*") const;

  friend bool operator==(const Query&, const Query&) = default;

 private:
  std::vector<Term> terms_;
};

// `name` quoted as a MySQL identifier: in backticks, a backtick in it doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace orm

#endif  // SYSSERVD_ORM_QUERY_H_
