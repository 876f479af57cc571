#include "support/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "support/files.h"
#include "support/journal.h"

namespace support::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

const std::string* Entry::Field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string FormatLocalTime(const timespec& when) {
  std::tm local{};
  time_t seconds = when.tv_sec;
  localtime_r(&seconds, &local);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  if (when.tv_nsec != 0) {
    std::string fraction = fmt::format("{:09d}", when.tv_nsec);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  return text;
}

namespace {

bool IsControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  if (!internal::HasControlCharacters(text)) return std::string(text);
  fmt::memory_buffer escaped;
  internal::AppendEscaped(text, fmt::appender(escaped));
  return fmt::to_string(escaped);
}

namespace internal {

bool HasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsControlCharacter);
}

fmt::appender AppendEscaped(std::string_view text, fmt::appender out) {
  for (char c : text) {
    switch (c) {
      case '\n': out = fmt::format_to(out, "\\n"); break;
      case '\r': out = fmt::format_to(out, "\\r"); break;
      case '\t': out = fmt::format_to(out, "\\t"); break;
      default:
        if (IsControlCharacter(c)) {
          out = fmt::format_to(out, "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          *out++ = c;
        }
    }
  }
  return out;
}

}  // namespace internal

std::string CustomFormatter::Format(const Entry& entry) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Format(entry, now);
}

std::string CustomFormatter::Format(const Entry& entry, const timespec& now) {
  std::string level;
  if (entry.level == Level::kWarning) {
    level = "WARN";
  } else {
    for (char c : LevelName(entry.level)) level.push_back(static_cast<char>(std::toupper(c)));
  }
  // Wrapping add: the counter is a signed 32-bit number that rolls over at its maximum.
  auto line = static_cast<int32_t>(static_cast<uint32_t>(counter_.fetch_add(1)) + 1u);
  const std::string* file = entry.Field("CODE_FILE");
  const std::string* code_line = entry.Field("CODE_LINE");
  if (file != nullptr && code_line != nullptr) {
    return fmt::format("{} {} [{}] {} {}:{}\n", FormatLocalTime(now), line, level, entry.message,
                       *file, *code_line);
  }
  return fmt::format("{} {} [{}] {}\n", FormatLocalTime(now), line, level, entry.message);
}

bool IsService(const std::string& cgroup_path) {
  struct stat info{};
  if (stat(cgroup_path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  // One line per hierarchy: far less than this, however deep the groups.
  constexpr size_t kMaxControlGroupFileBytes = 1 << 20;
  Result<std::string> content = ReadWholeFile(cgroup_path, kMaxControlGroupFileBytes);
  if (!content.ok()) return false;
  const std::string& text = *content;
  const char* blanks = " \t\n\r\v\f";
  size_t end = text.find_last_not_of(blanks);
  if (end == std::string::npos) return false;
  size_t begin = text.find_first_not_of(blanks);
  std::string_view trimmed = std::string_view(text).substr(begin, end + 1 - begin);
  return trimmed.size() >= 8 && trimmed.ends_with(".service");
}

namespace {

void WriteAll(int fd, std::string_view text, int error_fd) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (fd != error_fd) {
        std::string report = fmt::format("Failed to write to log, {}\n", std::strerror(errno));
        WriteAll(error_fd, report, error_fd);
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {
  if (!options_.journal_send) options_.journal_send = SendToJournal;
  if (IsService(options_.cgroup_path)) SetupJournal();
}

void Logger::SetupJournal() {
  if (!JournalAvailable(options_.journal_socket)) {
    WriteError("Journal not available but user requests we log to it. Ignoring\n");
    return;
  }
  journal_mode_ = true;
  Log(Entry{Level::kInfo, "Journal logging enabled", {}});
}

void Logger::Config(Level level, bool report_caller) {
  SetLevel(level);
  report_caller_.store(report_caller);
}

void Logger::Log(Level level, std::string message, const std::source_location& where) {
  Entry entry{level, std::move(message), {}};
  entry.fields.emplace_back("CODE_FILE", where.file_name());
  entry.fields.emplace_back("CODE_LINE", std::to_string(where.line()));
  Log(std::move(entry));
}

void Logger::Log(Entry entry) {
  if (!IsLevelEnabled(entry.level)) return;
  if (journal_mode_) {
    // Journal mode sends to the journal only; the text output is discarded.
    Status sent = JournalHook(options_.journal_send).Fire(entry);
    if (!sent.ok()) WriteError(fmt::format("Failed to fire hook: {}\n", sent.message()));
    return;
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  WriteAll(options_.output_fd, formatter_.Format(entry), options_.error_fd);
}

void Logger::WriteError(std::string_view text) const {
  WriteAll(options_.error_fd, text, options_.error_fd);
}

bool LinePace::State::Pass(Clock::time_point now, uint64_t* said_after) {
  if (last_said && now - *last_said < kEvery) {
    left_out++;
    return false;
  }
  *said_after = left_out;
  last_said = now;
  left_out = 0;
  return true;
}

std::string LinePace::Said(std::string message, uint64_t left_out) {
  if (left_out == 0) return message;
  return fmt::format("{} ({} more like it left out since the last said)", message, left_out);
}

bool RepeatPace::Pass(std::string_view place, Clock::time_point now, uint64_t* left_out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = places_.find(place);
  if (found == places_.end()) {
    *left_out = 0;
    if (places_.size() >= kPlaces) return true;
    found = places_.emplace(std::string(place), LinePace::State{}).first;
  }
  return found->second.Pass(now, left_out);
}

void RepeatPace::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  places_.clear();
}

namespace {

RepeatPace& GrpcLinesPace() {
  static RepeatPace* pace = new RepeatPace();  // never destroyed: gRPC's threads may log at exit
  return *pace;
}

// What gRPC core logs quotes values from outside (the header values of peers it refuses, for one),
// so its messages are escaped like any other outside value; libprotobuf's likewise.
void LogFromGrpc(gpr_log_func_args* args) {
  const char* file = args->file != nullptr ? args->file : "";
  uint64_t left_out = 0;
  if (!GrpcLinesPace().Pass(fmt::format("{}:{}", file, args->line), RepeatPace::Clock::now(), &left_out)) return;
  Level level = Level::kInfo;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = Level::kError;
  Entry entry{level,
              LinePace::Said(EscapeControlCharacters(args->message != nullptr ? args->message : ""), left_out),
              {}};
  entry.fields.emplace_back("CODE_FILE", file);
  entry.fields.emplace_back("CODE_LINE", std::to_string(args->line));
  GetLogger().Log(std::move(entry));
}

void LogFromProtobuf(google::protobuf::LogLevel severity, const char* file, int line,
                     const std::string& message) {
  Level level = Level::kInfo;
  switch (severity) {
    case google::protobuf::LOGLEVEL_INFO: level = Level::kInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: level = Level::kWarning; break;
    case google::protobuf::LOGLEVEL_ERROR: level = Level::kError; break;
    case google::protobuf::LOGLEVEL_FATAL: level = Level::kFatal; break;
  }
  Entry entry{level, EscapeControlCharacters(message), {}};
  entry.fields.emplace_back("CODE_FILE", file != nullptr ? file : "");
  entry.fields.emplace_back("CODE_LINE", std::to_string(line));
  GetLogger().Log(std::move(entry));
}

}  // namespace

Logger& GetLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = [] {
    auto* made = new Logger();
    gpr_set_log_function(LogFromGrpc);
    google::protobuf::SetLogHandler(LogFromProtobuf);
    return made;
  }();
  return *logger;
}

namespace internal {

void ForgetGrpcLinesSaid() { GrpcLinesPace().Forget(); }

[[noreturn]] void ExitAfterFatal() { std::_Exit(1); }

[[noreturn]] void ExitAfterUnfilledFatal(std::string_view format,
                                         const std::source_location& where) noexcept {
  try {
    GetLogger().Log(Level::kFatal, std::string(format), where);
  } catch (...) {
    // Nothing is left to report it with; ending the process is what matters.
  }
  ExitAfterFatal();
}

}  // namespace internal

}  // namespace support::log
