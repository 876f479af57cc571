#include "orm/value.h"

#include <limits>

namespace orm {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

Time TimeOf(const google::protobuf::Timestamp& timestamp) {
  // Floor division, so that the nanoseconds end up in 0..999,999,999 for negative counts too.
  int64_t carry = timestamp.nanos() / kNanosPerSecond;
  int64_t nanos = timestamp.nanos() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  int64_t seconds;
  if (__builtin_add_overflow(timestamp.seconds(), carry, &seconds)) {
    return carry > 0 ? Time{kMax, static_cast<int32_t>(kNanosPerSecond - 1)} : Time{kMin, 0};
  }
  return Time{seconds, static_cast<int32_t>(nanos)};
}

google::protobuf::Timestamp TimestampOf(const Time& time) {
  google::protobuf::Timestamp timestamp;
  timestamp.set_seconds(time.seconds);
  timestamp.set_nanos(time.nanos);
  return timestamp;
}

int64_t NanosOf(const google::protobuf::Duration& duration) {
  // Summed in 128 bits: the seconds alone may leave the 64-bit range where the sum does not
  // (-9,223,372,037 s and 999,999,999 ns). Where the sum leaves it, the nanoseconds (under 2.2 s)
  // cannot have turned its sign from the seconds'.
  const __int128 nanos =
      static_cast<__int128>(duration.seconds()) * kNanosPerSecond + duration.nanos();
  if (nanos > kMax) return kMax;
  if (nanos < kMin) return kMin;
  return static_cast<int64_t>(nanos);
}

google::protobuf::Duration DurationOf(int64_t nanos) {
  google::protobuf::Duration duration;
  duration.set_seconds(nanos / kNanosPerSecond);
  duration.set_nanos(static_cast<int32_t>(nanos % kNanosPerSecond));
  return duration;
}

std::string HexLiteral(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes.empty()) return "0x00";
  std::string text = "0x";
  text.reserve(2 + 2 * bytes.size());
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Time& time) {
  return out << time.seconds << "s+" << time.nanos << "ns";
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  struct Printer {
    std::ostream& out;
    void operator()(std::monostate) { out << "NULL"; }
    void operator()(bool b) { out << (b ? "true" : "false"); }
    void operator()(int64_t n) { out << n; }
    void operator()(double d) { out << d; }
    void operator()(const Time& t) { out << t; }
    void operator()(const Bytes& b) { out << HexLiteral(b.data); }
    void operator()(const Text& t) { out << '"' << t.data << '"'; }
    void operator()(const ByteList& list) {
      out << '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out << ", ";
        (*this)(Bytes{list[i]});
      }
      out << ']';
    }
  };
  std::visit(Printer{out}, value);
  return out;
}

}  // namespace orm
