#include "orm/query.h"

#include <fmt/format.h>

namespace orm {
namespace {

// Appends one condition to `out`, with its placeholders filled from `term.args`.
support::Status RenderTerm(const Term& term, Sql& out) {
  const std::string& text = term.text;
  size_t next_arg = 0;
  char quote = 0;  // the quote character we are inside of, or 0
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      out.text += c;
      const bool more = i + 1 < text.size();
      if (c == '\\' && quote != '`' && more) {
        out.text += text[++i];  // an escaped character inside a string
      } else if (c == quote && more && text[i + 1] == quote) {
        out.text += text[++i];  // a doubled quote stands for itself
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.text += c;
      continue;
    }
    if (c != '?') {
      out.text += c;
      continue;
    }
    if (next_arg == term.args.size()) {
      ++next_arg;  // one placeholder more than there are arguments
      break;
    }
    const Value& arg = term.args[next_arg++];
    const ByteList* list = std::get_if<ByteList>(&arg);
    if (list == nullptr) {
      out.text += '?';
      out.params.push_back(arg);
      continue;
    }
    size_t before = i;
    while (before > 0 && text[before - 1] == ' ') --before;
    size_t after = i + 1;
    while (after < text.size() && text[after] == ' ') ++after;
    const bool parenthesised =
        before > 0 && text[before - 1] == '(' && after < text.size() && text[after] == ')';
    if (!parenthesised) out.text += '(';
    if (list->empty()) out.text += "NULL";
    for (size_t k = 0; k < list->size(); ++k) {
      out.text += k == 0 ? "?" : ", ?";
      out.params.push_back(Bytes{(*list)[k]});
    }
    if (!parenthesised) out.text += ')';
  }
  if (next_arg != term.args.size() || quote != 0) {
    return support::Status::Error(fmt::format(
        "condition \"{}\": its placeholders and its {} arguments do not pair up", term.text,
        term.args.size()));
  }
  return support::Status();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Term& term) {
  out << '"' << term.text << '"';
  for (const Value& arg : term.args) out << ", " << arg;
  return out;
}

support::Result<Sql> Query::WhereSql() const {
  Sql sql;
  for (size_t i = 0; i < terms_.size(); ++i) {
    const bool several = terms_.size() > 1;
    if (i > 0) sql.text += " AND ";
    if (several) sql.text += '(';
    if (support::Status rendered = RenderTerm(terms_[i], sql); !rendered.ok()) return rendered;
    if (several) sql.text += ')';
  }
  return sql;
}

support::Result<Sql> Query::SelectSql(std::string_view table, std::string_view columns) const {
  support::Result<Sql> where = WhereSql();
  if (!where.ok()) return where;
  Sql sql;
  sql.text = fmt::format("SELECT {} FROM {}", columns, QuoteIdentifier(table));
  if (!where->text.empty()) sql.text += " WHERE " + where->text;
  sql.params = std::move(where->params);
  return sql;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + '`';
}

}  // namespace orm
