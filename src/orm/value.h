// The values of relational twins and of query arguments, and the conversions between the
// well-known time types and their column forms.

#ifndef SYSSERVD_ORM_VALUE_H_
#define SYSSERVD_ORM_VALUE_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

namespace orm {

// A point in time in UTC: seconds since the Unix epoch and the nanoseconds within that second
// (0 to 999,999,999). Held as two numbers, not as one count of nanoseconds, so that every
// Timestamp a record can carry fits. Copyable.
struct Time {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Column values that may be SQL NULL.
using NullTime = std::optional<Time>;               // a Timestamp column
using NullDuration = std::optional<int64_t>;        // a Duration column, in nanoseconds
using NullBytes = std::optional<std::string>;       // a sub-message held as its encoding

// A byte string bound as binary data, and text bound as a string. Kept apart so that a query's
// arguments say which one they are.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
struct Text {
  std::string data;
  friend bool operator==(const Text&, const Text&) = default;
};
// A list of byte strings, bound as one parameter per element (see Query).
using ByteList = std::vector<std::string>;

// One column value or query argument. std::monostate is SQL NULL; integers of every width,
// enumeration numbers and durations are int64_t; floats are double.
using Value = std::variant<std::monostate, bool, int64_t, double, Time, Bytes, Text, ByteList>;

// One value per column of a twin, in column order. The alternative each column kind (orm::Kind,
// catalogue.h) is held in: std::monostate for NULL, Bytes for UUIDs, bytes and sub-messages, Text
// for strings, Time for times, bool for booleans, double for floats, int64_t for the rest.
using Row = std::vector<Value>;

// The instant of a Timestamp. Nanoseconds outside 0..999,999,999 are carried into the seconds;
// where that would leave the 64-bit range the instant stops at the range's end instead.
Time TimeOf(const google::protobuf::Timestamp& timestamp);
// A Timestamp of the instant.
google::protobuf::Timestamp TimestampOf(const Time& time);

// seconds * 10^9 + nanos, exact wherever that sum fits in 64 bits (even where seconds * 10^9
// alone would not); beyond the 64-bit range, the largest value of the seconds' sign.
int64_t NanosOf(const google::protobuf::Duration& duration);
// A Duration of `nanos`: seconds and nanos both truncated towards zero.
google::protobuf::Duration DurationOf(int64_t nanos);

// "0x" and two upper-case hexadecimal digits per byte ("0x00" for no bytes): how a UUID is
// written into a condition text. Only hexadecimal digits come out, whatever the bytes hold.
std::string HexLiteral(std::string_view bytes);

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const Time& time);
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace orm

#endif  // SYSSERVD_ORM_VALUE_H_
