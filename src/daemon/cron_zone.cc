#include "daemon/cron_zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "support/files.h"
#include "support/log.h"

namespace sysservd::cron {
namespace {

namespace chrono = std::chrono;
using support::Result;
using support::Status;
using Seconds = chrono::seconds;
using SysSeconds = date::sys_seconds;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An IANA zone read by abseil, which continues a zone file's listed changes by its closing rule.
class NamedZone final : public Zone {
 public:
  NamedZone(std::string name, absl::TimeZone zone) : name_(std::move(name)), zone_(zone) {}

  Period PeriodAt(SysSeconds t) const override {
    const absl::Time at = absl::FromUnixSeconds(t.time_since_epoch().count());
    Period period{kFarPast, kFarFuture, Seconds{zone_.At(at).offset}};
    absl::TimeZone::CivilTransition change;
    if (zone_.NextTransition(at, &change)) period.end = Instant(change);
    if (zone_.PrevTransition(at + absl::Seconds(1), &change)) period.begin = Instant(change);
    return period;
  }

  std::string Name() const override { return name_; }

 private:
  SysSeconds Instant(const absl::TimeZone::CivilTransition& change) const {
    return SysSeconds{Seconds{absl::ToUnixSeconds(zone_.At(change.to).trans)}};
  }

  std::string name_;
  absl::TimeZone zone_;
};

// The C library's offset of local time from UTC at `t`.
Seconds OffsetAt(SysSeconds t) {
  const std::time_t at = t.time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&at, &tm) == nullptr) return Seconds{0};
  return Seconds{tm.tm_gmtoff};
}

// The C library's local time: what localtime_r shows, from $TZ (a zone name, a path or a POSIX
// rule) or /etc/localtime. The library tells offsets only, not when they change, so changes are
// looked for by probing every kProbe and then narrowed to the second: a change and its undoing
// less than kProbe apart would go unseen, which no zone has ever done.
class LibcZone final : public Zone {
 public:
  Period PeriodAt(SysSeconds t) const override {
    const Seconds offset = OffsetAt(t);
    Period period{t - kLookBack, t + kLookAhead, offset};
    for (SysSeconds probe = t; probe < period.end;) {
      const SysSeconds next = std::min(probe + kProbe, period.end);
      if (OffsetAt(next) != offset) period.end = FirstChange(probe, next);
      probe = next;
    }
    for (SysSeconds probe = t; probe > period.begin;) {
      const SysSeconds previous = std::max(probe - kProbe, period.begin);
      if (OffsetAt(previous) != offset) period.begin = FirstChange(previous, probe);
      probe = previous;
    }
    return period;
  }

  std::string Name() const override { return "local time"; }

 private:
  // A period is looked for this far either way of a time; one that goes on further is handed out
  // in pieces of the same offset, which the schedules take as one. Back, a day is enough: an
  // earlier start cannot matter, as no offset ever changed by a day.
  static constexpr Seconds kLookAhead = chrono::duration_cast<Seconds>(date::days{31});
  static constexpr Seconds kLookBack = chrono::duration_cast<Seconds>(date::days{1});
  static constexpr Seconds kProbe = chrono::hours{6};

  // The first time in (low, high] whose offset differs from low's, given that high's does.
  static SysSeconds FirstChange(SysSeconds low, SysSeconds high) {
    const Seconds offset = OffsetAt(low);
    while (high - low > Seconds{1}) {
      const SysSeconds middle = low + (high - low) / 2;
      (OffsetAt(middle) == offset ? low : high) = middle;
    }
    return high;
  }
};

// The most a zone file may hold; the largest are a few KiB.
constexpr size_t kMaxZoneFile = 1 << 20;

// The C library's local abbreviation and offset at `t`, such as "CEST, UTC+02:00".
std::string Shown(SysSeconds t) {
  const std::time_t at = t.time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&at, &tm) == nullptr) return "unknown";
  const long minutes = std::abs(tm.tm_gmtoff) / 60;
  return fmt::format("{}, UTC{}{:02}:{:02}", tm.tm_zone ? tm.tm_zone : "?",
                     tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the C library takes `tz` (without a leading colon) for a POSIX rule rather than falling
// back to UTC: it needs the standard time's name (three letters or more, or three or more letters,
// digits and signs in angle brackets) and then an offset, a digit after an optional sign. A rule
// that is wrong further on keeps its standard time and loses only its daylight saving time.
bool IsRule(std::string_view tz) {
  size_t i = 0;
  while (i < tz.size() && IsAsciiLetter(tz[i])) ++i;
  if (i < 3) {
    if (!tz.starts_with('<')) return false;
    for (i = 1; i < tz.size() && (IsAsciiLetter(tz[i]) || IsDigit(tz[i]) || tz[i] == '+' ||
                                  tz[i] == '-');
         ++i) {
    }
    if (i >= tz.size() || tz[i] != '>' || i - 1 < 3) return false;
    ++i;
  }
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  return i < tz.size() && IsDigit(tz[i]);
}

// The file the C library reads for `tz` (without a leading colon): a path, or a name under $TZDIR
// or the system's zone directory; "" stands for UTC.
std::string ZoneFileOf(std::string_view tz) {
  if (tz.empty()) tz = "Universal";
  if (tz.starts_with('/')) return std::string(tz);
  const char* dir = std::getenv("TZDIR");
  return fmt::format("{}/{}", dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo", tz);
}

// The content of the zone file at `path`, or why the C library cannot use it.
Result<std::string> ReadZoneFile(const std::string& path) {
  Result<std::string> content = support::ReadWholeFile(path, kMaxZoneFile);
  if (content.ok() && !content->starts_with("TZif")) {
    return Status::Error(fmt::format("{} is no zone file", path));
  }
  return content;
}

// The rule a zone file gives for the times past its listed changes ("CET-1CEST,M3.5.0,M10.5.0/3"):
// the last line of a file of version 2 or later. Empty when it has none.
std::string RuleOf(std::string_view content) {
  if (content.size() < 5 || content[4] < '2' || !content.ends_with('\n')) return {};
  content.remove_suffix(1);
  const size_t newline = content.rfind('\n');
  return newline == std::string_view::npos ? std::string() : std::string(content.substr(newline + 1));
}

// The zone that a link's target names: what follows "zoneinfo/" ("Asia/Shanghai"), or else the
// target as it is.
std::string ZoneLinkedTo(std::string_view target) {
  constexpr std::string_view kZoneDir = "zoneinfo/";
  const size_t at = target.rfind(kZoneDir);
  if (at == std::string_view::npos || at + kZoneDir.size() == target.size()) {
    return std::string(target);
  }
  return std::string(target.substr(at + kZoneDir.size()));
}

}  // namespace

Result<std::shared_ptr<const Zone>> LoadZone(const std::string& name) {
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) {
    return Status::Error(fmt::format("unknown time zone {}", name));
  }
  return std::shared_ptr<const Zone>(std::make_shared<NamedZone>(name, zone));
}

std::shared_ptr<const Zone> LocalZone() {
  static const std::shared_ptr<const Zone> zone = std::make_shared<LibcZone>();
  return zone;
}

LocalZoneWatch::LocalZoneWatch(Options options) : options_(std::move(options)) {
  if (!options_.reload) options_.reload = [] { tzset(); };
  identity_ = Identify();
  Name();
  options_.reload();
  shown_ = Shown(chrono::floor<Seconds>(chrono::system_clock::now()));
}

uint64_t LocalZoneWatch::Look(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  Identity identity = Identify();
  if (identity == identity_) {
    shown_ = Shown(chrono::floor<Seconds>(now));
    return changes_;
  }
  const std::string old = DescribeLocked(shown_);
  identity_ = std::move(identity);
  Name();
  // The C library holds its own lock while it reads the zone and while localtime_r converts, and
  // keeps the abbreviations it has handed out.
  options_.reload();
  shown_ = Shown(chrono::floor<Seconds>(now));
  ++changes_;
  if (problem_.empty()) {
    support::log::Infof("Cron local time zone changed: {} -> {}", old, DescribeLocked(shown_));
  } else {
    support::log::Warnf("Cron local time zone changed: {} -> {}", old, DescribeLocked(shown_));
  }
  return changes_;
}

std::string LocalZoneWatch::Describe(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  return DescribeLocked(Shown(chrono::floor<Seconds>(now)));
}

date::local_seconds LocalZoneWatch::LocalTime(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  const SysSeconds t = chrono::floor<Seconds>(now);
  return date::local_seconds{t.time_since_epoch() + OffsetAt(t)};
}

void LocalZoneWatch::LogAtStart(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (problem_.empty()) {
    support::log::Infof("Cron local time zone: {}", DescribeLocked(Shown(chrono::floor<Seconds>(now))));
  } else {
    support::log::Warnf("Cron local time zone: {}: UTC is used instead", problem_);
  }
}

LocalZoneWatch::Identity LocalZoneWatch::Identify() const {
  Identity identity;
  if (options_.use_tz) {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
      identity.tz = tz;
      return identity;
    }
  }
  const char* path = options_.path.c_str();
  std::array<char, 4096> target;
  const ssize_t length = ::readlink(path, target.data(), target.size());
  if (length > 0) identity.target.assign(target.data(), static_cast<size_t>(length));
  struct stat file {};
  if (::stat(path, &file) != 0) {
    identity.error = errno;
    return identity;
  }
  identity.device = file.st_dev;
  identity.inode = file.st_ino;
  identity.modified = file.st_mtim.tv_sec;
  return identity;
}

void LocalZoneWatch::Name() {
  problem_.clear();
  if (identity_.tz) {
    const std::string& tz = *identity_.tz;
    name_ = fmt::format("TZ={}", tz);
    const std::string_view value = std::string_view(tz).substr(tz.starts_with(':') ? 1 : 0);
    if (!ReadZoneFile(ZoneFileOf(value)).ok() && !IsRule(value)) {
      problem_ = fmt::format("TZ={} names no zone file and is no rule", tz);
    }
    return;
  }
  const std::string& path = options_.path;
  Result<std::string> content = ReadZoneFile(path);
  if (!identity_.target.empty()) {
    name_ = ZoneLinkedTo(identity_.target);
    if (!content.ok()) {
      problem_ = fmt::format("{} links to {}: {}", path, identity_.target, content.status().message());
    }
    return;
  }
  name_ = path;
  if (!content.ok()) {
    problem_ = content.status().message();
    return;
  }
  if (const std::string rule = RuleOf(*content); !rule.empty()) {
    name_ = fmt::format("{} with rule {}", path, rule);
  }
}

std::string LocalZoneWatch::DescribeLocked(const std::string& shown) const {
  if (!problem_.empty()) return fmt::format("UTC ({})", problem_);
  return fmt::format("{} ({})", name_, shown);
}

LocalZoneWatch& SystemLocalZone() {
  // Never destroyed: a scheduler may look at it while the process exits.
  static LocalZoneWatch* watch = new LocalZoneWatch(LocalZoneWatch::Options{});
  return *watch;
}

}  // namespace sysservd::cron
