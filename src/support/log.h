// The process-wide logger.
//
// One Logger per process, made on first use. At that moment it decides once where entries go:
// numbered text lines on standard error, or, when the process runs as a systemd service, entries of
// the systemd journal. Code logs through the functions at the end of this file; each attaches the
// source file and line of its caller as the fields CODE_FILE and CODE_LINE.
//
//   log::Infof("Ping {}", request);            // formatted with fmt
//   log::Errorln("SyncServer error:", status);  // values joined by one blank
//   log::Fatalf("setup client error: {}", s);   // logs, then exits with status 1
//
// A line on standard error reads
//   2024-01-29 21:20:00.12 1 [INFO] message path/to/file.cc:42

#ifndef SYSSERVD_SUPPORT_LOG_H_
#define SYSSERVD_SUPPORT_LOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "support/status.h"

namespace support::log {

// A lower number is more severe. An entry passes when its level is <= the logger's level.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", ..., "trace"; "unknown" for a number without a name.
std::string_view LevelName(Level level);

struct Entry {
  Level level = Level::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, text; in the order added

  // The value of the field `name`, or nullptr.
  const std::string* Field(std::string_view name) const;
};

// The formatter of the standard-error mode. Thread-safe; not copyable.
class CustomFormatter {
 public:
  // One line for `entry`, stamped with the current local time and the next line number.
  std::string Format(const Entry& entry);
  // The same at a given time (for tests).
  std::string Format(const Entry& entry, const timespec& now);

  // Sets the count of lines formatted so far (for tests of the wrap-around).
  void SetCounterForTest(int32_t value) { counter_.store(value); }

 private:
  std::atomic<int32_t> counter_{0};  // lines formatted so far; wraps like a signed 32-bit int
};

// "YYYY-MM-DD hh:mm:ss[.fraction]" in local time, fraction without trailing zeros.
std::string FormatLocalTime(const timespec& when);

// How a Logger is wired to the system. The defaults are the real process's.
struct LoggerOptions {
  std::string cgroup_path = "/proc/self/cgroup";
  std::string journal_socket = "/run/systemd/journal/socket";
  int output_fd = 2;  // where formatted lines go
  int error_fd = 2;   // where the logger reports its own failures
  // Sends one journal entry; the default writes through libsystemd.
  std::function<Status(const Entry& entry, int priority)> journal_send;
};

// True when the control-group file says the process runs as a systemd service.
bool IsService(const std::string& cgroup_path);

// Thread-safe; one instance per process through GetLogger(), others only in tests.
class Logger {
 public:
  // Made at level info, in journal mode when the process is a service and the journal is
  // available, in standard-error mode otherwise.
  explicit Logger(LoggerOptions options = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Sets the level, then the report-caller switch (recorded; no line format prints it).
  void Config(Level level, bool report_caller);
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(); }
  bool journal_mode() const { return journal_mode_; }

  // Logs `message` at `level` with CODE_FILE and CODE_LINE of `where`.
  void Log(Level level, std::string message, const std::source_location& where);
  // Logs an entry as it is, with whatever fields it has.
  void Log(Entry entry);

 private:
  void SetupJournal();
  void WriteError(std::string_view text) const;

  LoggerOptions options_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::atomic<bool> report_caller_{false};
  bool journal_mode_ = false;  // fixed at construction
  CustomFormatter formatter_;
  std::mutex write_mutex_;     // one entry formatted and written at a time
};

// The pace of a line that peers can bring about again and again (a connection closed for its
// floods, a server found full): the first, then at most one a minute, which says how many were left
// out since the last said (Said). A time before the last said, read before it on another thread and
// passed in after it, falls within that minute. Thread-safe.
class LinePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::minutes(1);

  // Whether the line is said at `now`; if it is, `left_out` is set to how many were left out since
  // the last said.
  bool Pass(Clock::time_point now, uint64_t* left_out) {
    std::lock_guard<std::mutex> lock(mu_);
    return state_.Pass(now, left_out);
  }
  // `message` as said after `left_out` lines like it were left out.
  static std::string Said(std::string message, uint64_t left_out);

  // What the pace of one line keeps. Not thread-safe.
  struct State {
    bool Pass(Clock::time_point now, uint64_t* left_out);
    std::optional<Clock::time_point> last_said;
    uint64_t left_out = 0;
  };

 private:
  std::mutex mu_;
  State state_;  // guarded by mu_
};

// The pace of lines that another library logs from one place again and again, as peers can make it
// (gRPC core logs an error for each connection reset before it has its address): each place's
// lines paced as a LinePace's. Thread-safe.
class RepeatPace {
 public:
  using Clock = LinePace::Clock;
  // The places remembered; a line from a further place is said unpaced.
  static constexpr size_t kPlaces = 1024;

  // Whether a line from `place` is said at `now`; if it is, `left_out` is set to how many lines from
  // there were left out since the last said.
  bool Pass(std::string_view place, Clock::time_point now, uint64_t* left_out);
  // Forgets every place: the next line from each is said.
  void Forget();

 private:
  std::mutex mu_;
  std::map<std::string, LinePace::State, std::less<>> places_;  // guarded by mu_
};

// The process-wide logger, made on first call. Also routes gRPC core's and libprotobuf's own log
// output through it, their messages escaped as EscapeControlCharacters does (they quote values
// from outside, such as the header values of peers); gRPC core's lines are paced by the place they
// come from (RepeatPace).
Logger& GetLogger();

// `text` with each control character written out ("\n", "\r", "\t", else "\x1b" and the like),
// so that a value from outside cannot break a log line or start a forged one.
std::string EscapeControlCharacters(std::string_view text);

namespace internal {

// Forgets which of gRPC core's lines have been said lately (for a test that makes one say again
// within a minute, as its repeats do).
void ForgetGrpcLinesSaid();

// True when `text` holds a character that EscapeControlCharacters writes out.
bool HasControlCharacters(std::string_view text);
// Appends `text` to `out` as EscapeControlCharacters writes it.
fmt::appender AppendEscaped(std::string_view text, fmt::appender out);

// A value whose text may come from outside, on its way into a log line.
template <typename T>
struct Escaped {
  const T& value;
};

// A value as it goes into a log line. Numbers pass unchanged: nothing they write can break a
// line. Anything else (text, statuses, records, and arrays of characters, which may as well be
// buffers filled at run time as string literals) is written out by its own formatter and its
// control characters escaped. The program's own text is the format string.
template <typename T>
auto Loggable(const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return value;
  } else {
    return Escaped<T>{value};
  }
}

// Lays a value out by its own formatter, as its placeholder asks, then escapes what came out.
template <typename T, typename = void>
class EscapingFormatter {
 public:
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return formatter_.parse(ctx);
  }

  fmt::appender format(const T& value, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    fmt::format_context text_ctx(fmt::appender(text), ctx.args(), ctx.locale());
    formatter_.format(value, text_ctx);
    return AppendEscaped(std::string_view(text.data(), text.size()), ctx.out());
  }

 private:
  mutable fmt::formatter<T> formatter_;  // some formatters' format is not const
};

// A value whose formatter writes text (strings, statuses, records) is escaped first and then laid
// out as its placeholder asks, so that a width counts the characters the line shows.
template <typename T>
class EscapingFormatter<
    T, std::enable_if_t<std::is_base_of_v<fmt::formatter<fmt::string_view>, fmt::formatter<T>> &&
                        !std::is_array_v<T>>> {
 public:
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return formatter_.parse(ctx);
  }

  fmt::appender format(const T& value, fmt::format_context& ctx) const {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return LayOut(std::string_view(value), ctx);
    } else {
      fmt::memory_buffer text;
      fmt::format_to(fmt::appender(text), "{}", value);
      return LayOut(std::string_view(text.data(), text.size()), ctx);
    }
  }

 private:
  fmt::appender LayOut(std::string_view text, fmt::format_context& ctx) const {
    const fmt::formatter<fmt::string_view>& layout = formatter_;
    if (!HasControlCharacters(text)) return layout.format(fmt::string_view(text), ctx);
    fmt::memory_buffer escaped;
    AppendEscaped(text, fmt::appender(escaped));
    return layout.format(fmt::string_view(escaped.data(), escaped.size()), ctx);
  }

  fmt::formatter<T> formatter_;
};

// A C string, or an array of characters, is text like a string, unless "{:p}" asks for its
// address.
class EscapingCStringFormatter {
 public:
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    auto begin = ctx.begin();
    auto end = formatter_.parse(ctx);
    // The format the formatter accepted ends in its presentation type, if it has one: a fill is
    // always followed by an alignment, and a width or precision is digits or an argument in
    // braces. So a format that ends in 'p' asks for the address, whatever comes before it.
    address_ = end != begin && *(end - 1) == 'p';
    return end;
  }

  fmt::appender format(const char* text, fmt::format_context& ctx) const {
    if (address_) return formatter_.format(text, ctx);
    if (text == nullptr) throw fmt::format_error("string pointer is null");  // as fmt says it
    std::string_view view(text);
    if (!HasControlCharacters(view)) return formatter_.format(text, ctx);
    fmt::memory_buffer escaped;
    AppendEscaped(view, fmt::appender(escaped));
    escaped.push_back('\0');
    return formatter_.format(escaped.data(), ctx);
  }

 private:
  fmt::formatter<const char*> formatter_;
  bool address_ = false;
};
template <>
class EscapingFormatter<const char*> : public EscapingCStringFormatter {};
template <>
class EscapingFormatter<char*> : public EscapingCStringFormatter {};
template <std::size_t N>
class EscapingFormatter<char[N]> : public EscapingCStringFormatter {};

// A format string together with the place it was written, so that log functions can take the
// caller's location without a macro.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// The format string is the program's own text and stays as it is; the values are escaped.
template <typename... Args>
void Logf(Level level, const FormatAt<Args...>& at, Args&&... args) {
  Logger& logger = GetLogger();
  if (!logger.IsLevelEnabled(level)) return;
  auto values = std::make_tuple(Loggable(args)...);
  std::string message = std::apply(
      [&](const auto&... value) { return fmt::vformat(fmt::string_view(at.format), fmt::make_format_args(value...)); },
      values);
  logger.Log(level, std::move(message), at.where);
}

template <typename... Args>
void Logln(Level level, const std::source_location& where, const Args&... args) {
  Logger& logger = GetLogger();
  if (!logger.IsLevelEnabled(level)) return;
  std::string message;
  bool first = true;
  auto append = [&](const auto& value) {
    if (!first) message.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(message), "{}", Loggable(value));
  };
  (append(args), ...);
  logger.Log(level, std::move(message), where);
}

[[noreturn]] void ExitAfterFatal();

// Logs `format` itself as the fatal line, then exits with status 1, whatever fails on the way.
[[noreturn]] void ExitAfterUnfilledFatal(std::string_view format,
                                         const std::source_location& where) noexcept;

}  // namespace internal

template <typename... Args>
[[noreturn]] void Fatalf(internal::FormatAt<std::type_identity_t<Args>...> at, Args&&... args) {
  try {
    internal::Logf<Args...>(Level::kFatal, at, std::forward<Args>(args)...);
  } catch (...) {
    // A value that cannot be laid out (say a negative width) must not keep the process alive;
    // the program's own text of the line still says why it ends.
    fmt::string_view format = at.format;
    internal::ExitAfterUnfilledFatal(std::string_view(format.data(), format.size()), at.where);
  }
  internal::ExitAfterFatal();
}
template <typename... Args>
void Errorf(internal::FormatAt<std::type_identity_t<Args>...> at, Args&&... args) {
  internal::Logf<Args...>(Level::kError, at, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(internal::FormatAt<std::type_identity_t<Args>...> at, Args&&... args) {
  internal::Logf<Args...>(Level::kWarning, at, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(internal::FormatAt<std::type_identity_t<Args>...> at, Args&&... args) {
  internal::Logf<Args...>(Level::kInfo, at, std::forward<Args>(args)...);
}
template <typename... Args>
void Printf(internal::FormatAt<std::type_identity_t<Args>...> at, Args&&... args) {
  internal::Logf<Args...>(Level::kInfo, at, std::forward<Args>(args)...);
}
// The "ln" functions take values, not a format: their text forms joined by one blank, with no
// newline at the end. Written as types so that the caller's location can follow the values.
template <typename... Args>
struct Errorln {
  explicit Errorln(const Args&... args, std::source_location where = std::source_location::current()) {
    internal::Logln(Level::kError, where, args...);
  }
};
template <typename... Args>
struct Infoln {
  explicit Infoln(const Args&... args, std::source_location where = std::source_location::current()) {
    internal::Logln(Level::kInfo, where, args...);
  }
};
template <typename... Args>
struct Println {
  explicit Println(const Args&... args, std::source_location where = std::source_location::current()) {
    internal::Logln(Level::kInfo, where, args...);
  }
};
template <typename... Args> Errorln(const Args&...) -> Errorln<Args...>;
template <typename... Args> Infoln(const Args&...) -> Infoln<Args...>;
template <typename... Args> Println(const Args&...) -> Println<Args...>;

}  // namespace support::log

// A value that may come from outside, written as its own formatter lays it out and then escaped.
template <typename T>
struct fmt::formatter<support::log::internal::Escaped<T>>
    : support::log::internal::EscapingFormatter<T> {
  auto format(const support::log::internal::Escaped<T>& escaped, fmt::format_context& ctx) const {
    return support::log::internal::EscapingFormatter<T>::format(escaped.value, ctx);
  }
};

// "{}" of a protocol message writes its one-line text form.
template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<google::protobuf::Message, T>>>
    : fmt::formatter<std::string_view> {
  auto format(const T& message, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(message.ShortDebugString(), ctx);
  }
};

#endif  // SYSSERVD_SUPPORT_LOG_H_
