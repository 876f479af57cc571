// The SQL of every list hook case, run on a real MariaDB server: one table per twin in the
// catalogue, the case's rows inserted through the twin's row form, and the rows that the hook's
// conditions select compared with the case. Column types come from the columns' kinds; the tags are
// contract text for the back-end's own server and are not executed here.

#include <mysql.h>

#include <ctime>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orm/catalogue.h"
#include "records/hook_cases.h"
#include "support/mariadb_server.h"

namespace records::testing {
namespace {

using testing_support::MariaDbServer;

// The name of the column the test adds to each table to tell its rows apart.
constexpr char kRowColumn[] = "_row";

std::string SqlType(orm::Kind kind) {
  switch (kind) {
    case orm::Kind::kUuid: return "binary(16)";
    case orm::Kind::kTime: return "datetime(6)";
    case orm::Kind::kDuration:
    case orm::Kind::kInt64: return "bigint";
    case orm::Kind::kEnum:
    case orm::Kind::kInt32: return "int";
    case orm::Kind::kFloat: return "float";
    case orm::Kind::kBool: return "tinyint(1)";
    case orm::Kind::kText: return "text";
    case orm::Kind::kBytes:
    case orm::Kind::kMessage: return "longblob";
  }
  return "?";
}

// Parameters bound to a statement, with the storage they point into.
class Bindings {
 public:
  explicit Bindings(const std::vector<orm::Value>& values) : binds_(values.size()), times_(values.size()) {
    for (size_t i = 0; i < values.size(); ++i) Bind(values[i], binds_[i], times_[i]);
  }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  void Bind(const orm::Value& value, MYSQL_BIND& bind, MYSQL_TIME& time) {
    struct Visitor {
      Bindings& self;
      MYSQL_BIND& bind;
      MYSQL_TIME& time;
      void operator()(std::monostate) { bind.buffer_type = MYSQL_TYPE_NULL; }
      void operator()(bool b) { Number(MYSQL_TYPE_LONGLONG, b ? 1 : 0); }
      void operator()(int64_t n) { Number(MYSQL_TYPE_LONGLONG, n); }
      void operator()(double d) {
        self.doubles_.push_back(std::make_unique<double>(d));
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = self.doubles_.back().get();
      }
      void operator()(const orm::Time& t) {
        const time_t seconds = t.seconds;
        tm parts{};
        gmtime_r(&seconds, &parts);
        time.year = parts.tm_year + 1900;
        time.month = parts.tm_mon + 1;
        time.day = parts.tm_mday;
        time.hour = parts.tm_hour;
        time.minute = parts.tm_min;
        time.second = parts.tm_sec;
        time.second_part = t.nanos / 1000;
        time.time_type = MYSQL_TIMESTAMP_DATETIME;
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &time;
      }
      void operator()(const orm::Bytes& b) { String(MYSQL_TYPE_BLOB, b.data); }
      void operator()(const orm::Text& t) { String(MYSQL_TYPE_STRING, t.data); }
      void operator()(const orm::ByteList&) { ADD_FAILURE() << "a list is never a parameter"; }
      void Number(enum_field_types type, int64_t n) {
        self.numbers_.push_back(std::make_unique<int64_t>(n));
        bind.buffer_type = type;
        bind.buffer = self.numbers_.back().get();
      }
      void String(enum_field_types type, const std::string& s) {
        bind.buffer_type = type;
        bind.buffer = const_cast<char*>(s.data());
        bind.buffer_length = s.size();
      }
    };
    std::visit(Visitor{*this, bind, time}, value);
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::unique_ptr<int64_t>> numbers_;
  std::vector<std::unique_ptr<double>> doubles_;
};

class RecordsMariaDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    support::Result<std::unique_ptr<MariaDbServer>> started = MariaDbServer::Start();
    ASSERT_TRUE(started.ok()) << started.status().message();
    server_ = std::move(*started).release();
    support::Result<MYSQL*> connection = server_->Connect();
    ASSERT_TRUE(connection.ok()) << connection.status().message();
    db_ = *connection;
    Run("CREATE DATABASE records");
    Run("USE records");
    for (const orm::TwinInfo* twin : orm::AllTwins()) {
      std::string columns = orm::QuoteIdentifier(kRowColumn) + " int NOT NULL";
      for (const orm::Column& column : twin->columns) {
        columns += fmt::format(", {} {}", orm::QuoteIdentifier(column.name), SqlType(column.kind));
      }
      Run(fmt::format("CREATE TABLE {} ({})", orm::QuoteIdentifier(twin->table), columns));
    }
  }
  static void TearDownTestSuite() {
    if (db_ != nullptr) mysql_close(db_);
    delete server_;
  }

  static void Run(const std::string& sql) {
    ASSERT_EQ(mysql_query(db_, sql.c_str()), 0) << sql << ": " << mysql_error(db_);
  }

  // Runs `sql` with its parameters; the first column of each row it gives, as an int.
  static std::vector<int> Execute(const orm::Sql& sql) {
    std::vector<int> rows;
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> stmt(mysql_stmt_init(db_), &mysql_stmt_close);
    if (stmt == nullptr) {
      ADD_FAILURE() << "mysql_stmt_init: " << mysql_error(db_);
      return rows;
    }
    if (mysql_stmt_prepare(stmt.get(), sql.text.data(), sql.text.size()) != 0) {
      ADD_FAILURE() << sql.text << ": " << mysql_stmt_error(stmt.get());
      return rows;
    }
    Bindings params(sql.params);
    if (mysql_stmt_bind_param(stmt.get(), params.data()) != 0 || mysql_stmt_execute(stmt.get()) != 0) {
      ADD_FAILURE() << sql.text << ": " << mysql_stmt_error(stmt.get());
      return rows;
    }
    if (mysql_stmt_field_count(stmt.get()) == 0) return rows;
    int32_t value = 0;
    MYSQL_BIND result{};
    result.buffer_type = MYSQL_TYPE_LONG;
    result.buffer = &value;
    EXPECT_EQ(mysql_stmt_bind_result(stmt.get(), &result), 0);
    while (mysql_stmt_fetch(stmt.get()) == 0) rows.push_back(value);
    return rows;
  }

  static MariaDbServer* server_;
  static MYSQL* db_;
};

MariaDbServer* RecordsMariaDbTest::server_ = nullptr;
MYSQL* RecordsMariaDbTest::db_ = nullptr;

TEST_F(RecordsMariaDbTest, HookConditionsSelectTheRowsTheyShould) {
  int checked = 0;
  for (const HookCase& c : AllHookCases()) {
    if (c.rows.empty()) continue;
    SCOPED_TRACE(c.name);
    const orm::ListHookInfo* hook = orm::FindListHook(c.request->GetDescriptor()->full_name());
    ASSERT_NE(hook, nullptr);
    const google::protobuf::Descriptor* record = orm::ListedRecord(*hook->request_type());
    ASSERT_NE(record, nullptr);
    const orm::TwinInfo* twin = orm::FindTwin(record->full_name());
    ASSERT_NE(twin, nullptr);

    const std::string table = orm::QuoteIdentifier(twin->table);
    Run("DELETE FROM " + table);
    std::string names = orm::QuoteIdentifier(kRowColumn);
    std::string marks = "?";
    for (const orm::Column& column : twin->columns) {
      names += ", " + orm::QuoteIdentifier(column.name);
      marks += ", ?";
    }
    for (size_t i = 0; i < c.rows.size(); ++i) {
      orm::Converted<orm::Row> row = twin->to_row(*c.rows[i]);
      ASSERT_TRUE(row.status.ok()) << row.status.message();
      orm::Sql insert{fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks), {int64_t(i)}};
      insert.params.insert(insert.params.end(), row.value.begin(), row.value.end());
      Execute(insert);
    }

    support::Result<orm::Query> query = hook->hook(*rpc::Context::Background(), *c.request, orm::Query());
    ASSERT_TRUE(query.ok()) << query.status().message();
    support::Result<orm::Sql> select = query->SelectSql(twin->table, orm::QuoteIdentifier(kRowColumn));
    ASSERT_TRUE(select.ok()) << select.status().message();
    select->text += " ORDER BY " + orm::QuoteIdentifier(kRowColumn);
    EXPECT_EQ(Execute(*select), c.selected) << select->text;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace records::testing
