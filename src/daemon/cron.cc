#include "daemon/cron.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "support/files.h"
#include "support/log.h"
#include "support/text.h"
#include "support/threads.h"

namespace sysservd::cron {
namespace {

namespace chrono = std::chrono;
using support::Result;
using support::Status;
using Seconds = chrono::seconds;
using SysSeconds = date::sys_seconds;
using LocalSeconds = date::local_seconds;
using LocalMinutes = date::local_time<chrono::minutes>;

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// How far ahead a five-field schedule looks for its next run before it gives up.
//
// The calendar repeats itself every 400 years: 146097 days, which is exactly 20871 weeks, so month
// lengths, leap days and weekdays all come back in step. Whether a local time matches depends on
// nothing else, so a schedule that matches any date (Parse refuses one that matches none) matches
// one in every 400 years of local time; its real gaps are far shorter (a 29 February that is a
// Sunday can take 40 years, from 2088 to 2128, as 2100 has no leap day). The search counts
// real time, and a zone's offset may change by up to a day over the search, so two days more keep
// a whole cycle of local time inside it.
constexpr Seconds kSearchWindow = chrono::duration_cast<Seconds>(date::days{146097 + 2});

// Ends of the time-zone database's periods; also the one period of UTC.
const SysSeconds kFarPast = date::sys_days{date::year::min() / 1 / 1};
const SysSeconds kFarFuture = date::sys_days{date::year::max() / 12 / 31};

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

// Splits at every `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Splits at runs of blanks, dropping empty parts.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  while (true) {
    const size_t begin = s.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return words;
    s.remove_prefix(begin);
    const size_t end = s.find_first_of(kBlanks);
    words.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return words;
    s.remove_prefix(end);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Parsing ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

struct Bounds {
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
};

constexpr Bounds kMinutes{0, 59, {}};
constexpr Bounds kHours{0, 23, {}};
constexpr Bounds kDaysOfMonth{1, 31, {}};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDaysOfWeek{0, 6, kDayNames};

Result<int> ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return Status::Error(fmt::format("failed to parse int from {}: value out of range", text));
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return Status::Error(fmt::format("failed to parse int from {}: invalid syntax", text));
  }
  return value;
}

Result<int> ParseValue(std::string_view text, const Bounds& bounds) {
  for (size_t i = 0; i < bounds.names.size(); ++i) {
    if (support::EqualsIgnoringCase(text, bounds.names[i])) return bounds.min + static_cast<int>(i);
  }
  return ParseInt(text);
}

// A field's values, and whether one of its elements is a wildcard ("*" or "?", with or without
// a step), wherever it stands in the list.
struct FieldSet {
  uint64_t bits = 0;
  bool wildcard = false;
};

// Adds the values of one list element ("*", "n", "a-b", with an optional "/step") to `set`.
Status AddRange(std::string_view expr, const Bounds& bounds, FieldSet& set) {
  const std::vector<std::string_view> range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return Status::Error(fmt::format("too many slashes: {}", expr));
  const std::string_view range = range_and_step[0];

  int start = bounds.min;
  int end = bounds.max;
  const bool all = range == "*" || range == "?";
  bool single = false;
  if (!all) {
    const std::vector<std::string_view> low_and_high = Split(range, '-');
    if (low_and_high.size() > 2) return Status::Error(fmt::format("too many hyphens: {}", expr));
    Result<int> low = ParseValue(low_and_high[0], bounds);
    if (!low.ok()) return low.status();
    start = end = *low;
    single = low_and_high.size() == 1;
    if (!single) {
      Result<int> high = ParseValue(low_and_high[1], bounds);
      if (!high.ok()) return high.status();
      end = *high;
    }
  }

  int step = 1;
  if (range_and_step.size() == 2) {
    Result<int> parsed = ParseInt(range_and_step[1]);
    if (!parsed.ok()) return parsed.status();
    step = *parsed;
    // "a/n" runs from a to the end of the field.
    if (single) end = bounds.max;
  }

  if (start < bounds.min) {
    return Status::Error(fmt::format("beginning of range ({}) below minimum ({}): {}", start,
                                     bounds.min, expr));
  }
  if (end > bounds.max) {
    return Status::Error(
        fmt::format("end of range ({}) above maximum ({}): {}", end, bounds.max, expr));
  }
  if (start > end) {
    return Status::Error(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  }
  if (step <= 0) {
    return Status::Error(fmt::format("step of range should be a positive number: {}", expr));
  }
  // Counted so that a step beyond the field's span (up to the largest int) cannot overflow.
  for (int value = start;; value += step) {
    set.bits |= uint64_t{1} << value;
    if (step > end - value) break;
  }
  set.wildcard = set.wildcard || all;
  return Status();
}

Result<FieldSet> ParseField(std::string_view field, const Bounds& bounds) {
  FieldSet set;
  for (std::string_view expr : Split(field, ',')) {
    if (Status status = AddRange(expr, bounds, set); !status.ok()) return status;
  }
  return set;
}

// The five fields as sets of values.
struct Fields {
  uint64_t minutes = 0, hours = 0, days_of_month = 0, months = 0, days_of_week = 0;
  bool any_day_of_month = false;  // the field has a wildcard element
  bool any_day_of_week = false;   // the field has a wildcard element
  bool wall_clock = false;        // names its hour and minute; see the header on DST
};

bool Has(uint64_t bits, unsigned value) { return (bits >> value) & 1; }

// Whether a day with this day of month and weekday (0 is Sunday) passes the two day fields.
bool DayMatches(const Fields& f, unsigned day_of_month, unsigned weekday) {
  const bool by_day_of_month = Has(f.days_of_month, day_of_month);
  const bool by_day_of_week = Has(f.days_of_week, weekday);
  if (f.any_day_of_month || f.any_day_of_week) return by_day_of_month && by_day_of_week;
  return by_day_of_month || by_day_of_week;
}

// Whether some date matches the day and month fields. Every field holds at least one value, so
// any matching date has matching times, and a schedule without one never fires.
//
// Exact without walking the calendar: within one 400-year cycle every day a month can have (29
// February included) falls on each of the seven weekdays, so a month and day pair matches some
// date exactly when it passes the day fields on one of the weekdays. At most 12 * 31 * 7 checks.
bool SomeDateMatches(const Fields& f) {
  static constexpr std::array<unsigned, 12> kLongestMonth = {31, 29, 31, 30, 31, 30,
                                                             31, 31, 30, 31, 30, 31};
  for (unsigned month = 1; month <= 12; ++month) {
    if (!Has(f.months, month)) continue;
    for (unsigned day = 1; day <= kLongestMonth[month - 1]; ++day) {
      for (unsigned weekday = 0; weekday < 7; ++weekday) {
        if (DayMatches(f, day, weekday)) return true;
      }
    }
  }
  return false;
}

// A five-field schedule in one zone (nullptr: UTC).
class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(Fields fields, std::shared_ptr<const Zone> zone, bool local)
      : f_(fields), zone_(std::move(zone)), local_(local) {}

  bool InLocalTime() const override { return local_; }

  std::optional<TimePoint> Next(TimePoint after) const override {
    const SysSeconds t = chrono::floor<Seconds>(after);
    const SysSeconds limit = t + kSearchWindow;

    // Walk the zone's periods of constant offset from the one holding t. Within a period local
    // time runs in step with real time, so its first matching local time is its first activation.
    Period period = PeriodAt(t);
    // Local times before this one have been on the clock already.
    LocalSeconds shown_until = ToLocal(kFarPast, Seconds{0});
    if (period.begin > kFarPast) {
      const Period previous = PeriodAt(period.begin - Seconds{1});
      shown_until = ToLocal(period.begin, previous.offset);
    }
    for (bool first = true;; first = false) {
      LocalSeconds from;
      if (first) {
        from = ToLocal(t, period.offset) + Seconds{1};
      } else {
        from = ToLocal(period.begin, period.offset);
        // Times that the clock jumped over are made up for at the moment of the jump.
        if (f_.wall_clock && shown_until < from && FirstMatch(shown_until, from)) {
          return ToTimePoint(period.begin);
        }
      }
      // Times that the clock shows a second time have had their run.
      if (f_.wall_clock) from = std::max(from, shown_until);
      const SysSeconds end = std::min(period.end, limit);
      if (std::optional<LocalSeconds> match = FirstMatch(from, ToLocal(end, period.offset))) {
        return ToTimePoint(SysSeconds{match->time_since_epoch() - period.offset});
      }
      if (period.end >= limit) return std::nullopt;
      shown_until = std::max(shown_until, ToLocal(period.end, period.offset));
      period = PeriodAt(period.end);
    }
  }

 private:
  using Period = Zone::Period;

  Period PeriodAt(SysSeconds t) const {
    if (zone_ == nullptr) return {kFarPast, kFarFuture, Seconds{0}};
    return zone_->PeriodAt(t);
  }

  static LocalSeconds ToLocal(SysSeconds t, Seconds offset) {
    return LocalSeconds{t.time_since_epoch() + offset};
  }

  static std::optional<TimePoint> ToTimePoint(SysSeconds t) {
    if (t > chrono::floor<Seconds>(TimePoint::max())) return std::nullopt;
    return TimePoint{t};
  }

  // The first matching whole-minute local time in [from, to).
  std::optional<LocalSeconds> FirstMatch(LocalSeconds from, LocalSeconds to) const {
    LocalMinutes at = chrono::ceil<chrono::minutes>(from);
    while (at < to) {
      const date::local_days day = chrono::floor<date::days>(at);
      const date::year_month_day ymd{day};
      if (!Has(f_.months, static_cast<unsigned>(ymd.month()))) {
        const date::year_month next_month = ymd.year() / ymd.month() + date::months{1};
        at = date::local_days{next_month / 1};
        continue;
      }
      if (!DayMatches(f_, static_cast<unsigned>(ymd.day()), date::weekday{day}.c_encoding())) {
        at = day + date::days{1};
        continue;
      }
      const chrono::minutes since_midnight = at - day;
      const auto hour = chrono::floor<chrono::hours>(since_midnight);
      if (!Has(f_.hours, static_cast<unsigned>(hour.count()))) {
        at = day + hour + chrono::hours{1};
        continue;
      }
      if (!Has(f_.minutes, static_cast<unsigned>((since_midnight - hour).count()))) {
        at += chrono::minutes{1};
        continue;
      }
      return LocalSeconds{at};
    }
    return std::nullopt;
  }

  Fields f_;
  std::shared_ptr<const Zone> zone_;  // nullptr: UTC
  bool local_;                        // zone_ stands for the local zone
};

// "@every": a fixed interval of whole seconds.
class IntervalSchedule final : public Schedule {
 public:
  explicit IntervalSchedule(Seconds interval) : interval_(interval) {}

  std::optional<TimePoint> Next(TimePoint after) const override {
    const SysSeconds t = chrono::floor<Seconds>(after);
    if (t > chrono::floor<Seconds>(TimePoint::max()) - interval_) return std::nullopt;
    return TimePoint{t + interval_};
  }

 private:
  Seconds interval_;  // at least one second
};

// `local`: `zone` stands for the local zone.
Result<std::unique_ptr<Schedule>> ParseFields(std::string_view text,
                                              std::shared_ptr<const Zone> zone, bool local) {
  const std::vector<std::string_view> words = Words(text);
  if (words.size() != 5) {
    return Status::Error(
        fmt::format("expected exactly 5 fields, found {}: {}", words.size(), text));
  }
  const std::array<const Bounds*, 5> bounds = {&kMinutes, &kHours, &kDaysOfMonth, &kMonths,
                                               &kDaysOfWeek};
  std::array<FieldSet, 5> sets;
  for (size_t i = 0; i < sets.size(); ++i) {
    Result<FieldSet> set = ParseField(words[i], *bounds[i]);
    if (!set.ok()) return set.status();
    sets[i] = *set;
  }
  Fields fields;
  fields.minutes = sets[0].bits;
  fields.hours = sets[1].bits;
  fields.days_of_month = sets[2].bits;
  fields.months = sets[3].bits;
  fields.days_of_week = sets[4].bits;
  fields.any_day_of_month = sets[2].wildcard;
  fields.any_day_of_week = sets[4].wildcard;
  fields.wall_clock = !sets[0].wildcard && !sets[1].wildcard;
  if (!SomeDateMatches(fields)) {
    return Status::Error(
        fmt::format("schedule never fires: no date matches its day and month fields: {}", text));
  }
  auto schedule = std::make_unique<FieldSchedule>(fields, std::move(zone), local);
  // A rhythm whose every matching time lies in hours the clock skips never fires. The zone's rules
  // past its listed changes repeat with the calendar, so 400 years from now show it.
  if (!schedule->Next(chrono::system_clock::now())) {
    return Status::Error(
        fmt::format("schedule never fires: the clock skips every time it matches: {}", text));
  }
  return std::unique_ptr<Schedule>(std::move(schedule));
}

// Sequences of a decimal number with an optional fraction and a unit, e.g. "1h30m", "1.5s".
Result<chrono::nanoseconds> ParseDuration(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits = {{
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  auto invalid = [&] { return Status::Error(fmt::format("invalid duration \"{}\"", text)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Digits beyond what 64 bits hold cannot change the result; they are read and dropped.
        if (fraction <= (kMax - 9) / 10) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      has_fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return invalid();

    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    const std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    if (unit.empty()) {
      return Status::Error(fmt::format("missing unit in duration \"{}\"", text));
    }
    uint64_t unit_ns = 0;
    for (const auto& [name, ns] : kUnits) {
      if (unit == name) unit_ns = ns;
    }
    if (unit_ns == 0) {
      return Status::Error(fmt::format("unknown unit \"{}\" in duration \"{}\"", unit, text));
    }

    if (whole > kMax / unit_ns) return invalid();
    uint64_t value = whole * unit_ns;
    value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                   (static_cast<double>(unit_ns) / scale));
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
  }
  // A negative interval is a mistake in the text; running the job every second instead would
  // hide it.
  if (negative && total != 0) {
    return Status::Error(fmt::format("negative duration \"{}\"", text));
  }
  return chrono::nanoseconds{static_cast<int64_t>(total)};
}

Result<std::unique_ptr<Schedule>> ParseDescriptor(std::string_view text,
                                                  std::shared_ptr<const Zone> zone, bool local) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors = {{
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  }};
  for (const auto& [name, fields] : kDescriptors) {
    if (text == name) return ParseFields(fields, zone, local);
  }

  constexpr std::string_view kEvery = "@every";
  if (text.starts_with(kEvery) &&
      (text.size() == kEvery.size() || kBlanks.find(text[kEvery.size()]) != std::string_view::npos)) {
    Result<chrono::nanoseconds> duration = ParseDuration(Trim(text.substr(kEvery.size())));
    if (!duration.ok()) {
      return Status::Error(
          fmt::format("failed to parse duration {}: {}", text, duration.status().message()));
    }
    const Seconds interval = std::max(Seconds{1}, chrono::floor<Seconds>(*duration));
    return std::unique_ptr<Schedule>(std::make_unique<IntervalSchedule>(interval));
  }
  return Status::Error(fmt::format("unrecognized descriptor: {}", text));
}

// ---- Zones -------------------------------------------------------------------------------------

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

  static Seconds OffsetAt(SysSeconds t) {
    const std::time_t at = t.time_since_epoch().count();
    std::tm tm{};
    if (localtime_r(&at, &tm) == nullptr) return Seconds{0};
    return Seconds{tm.tm_gmtoff};
  }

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

// ---- The local zone ----------------------------------------------------------------------------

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

class RealClock final : public Clock {
 public:
  explicit RealClock(chrono::milliseconds longest_wait) : longest_wait_(longest_wait) {}

  TimePoint Now() override { return chrono::system_clock::now(); }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    const TimePoint now = Now();
    if (deadline <= now) return;
    // On the steady clock (wait_for), in pieces: the caller reads the wall clock after each, so
    // it sees the clock set either way within one piece.
    cv.wait_for(lock, std::min<chrono::nanoseconds>(deadline - now, longest_wait_));
  }

 private:
  chrono::milliseconds longest_wait_;
};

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

Result<std::unique_ptr<Schedule>> Parse(std::string_view spec) {
  return Parse(spec, LocalZone());
}

Result<std::unique_ptr<Schedule>> Parse(std::string_view spec,
                                        std::shared_ptr<const Zone> local_zone) {
  std::string_view text = Trim(spec);
  if (text.empty()) return Status::Error("empty spec string");

  std::shared_ptr<const Zone> zone = std::move(local_zone);
  bool local = true;
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (!text.starts_with(prefix)) continue;
    const size_t blank = text.find_first_of(kBlanks);
    const std::string name(text.substr(prefix.size(), blank - prefix.size()));
    Result<std::shared_ptr<const Zone>> named = LoadZone(name);
    if (!named.ok()) {
      return Status::Error(
          fmt::format("provided bad location {}: {}", name, named.status().message()));
    }
    zone = std::move(*named);
    local = false;
    if (blank == std::string_view::npos) {
      return Status::Error(fmt::format("missing schedule after time zone: {}", text));
    }
    text = Trim(text.substr(blank));
    break;
  }

  if (text.starts_with('@')) return ParseDescriptor(text, std::move(zone), local);
  return ParseFields(text, std::move(zone), local);
}

Clock& SystemClock() {
  static RealClock clock(chrono::minutes{1});
  return clock;
}

std::unique_ptr<Clock> NewSystemClock(chrono::milliseconds longest_wait) {
  return std::make_unique<RealClock>(longest_wait);
}

Scheduler::Scheduler(Clock& clock, LocalZoneWatch& local_zone)
    : clock_(clock), local_zone_(local_zone) {}

Scheduler::~Scheduler() {
  Stop();
  std::map<uint64_t, std::thread> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs = std::move(runs_);
    runs_.clear();
    finished_.clear();
  }
  for (auto& [number, thread] : runs) thread.join();
}

support::Result<int> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  if (!job) return Status::Error("empty job");
  Result<std::unique_ptr<Schedule>> schedule = Parse(spec);
  if (!schedule.ok()) return schedule.status();

  std::lock_guard<std::mutex> lock(mu_);
  Entry entry{++last_id_, std::move(*schedule),
              std::make_shared<const std::function<void()>>(std::move(job)), std::nullopt};
  if (running_) entry.next = entry.schedule->Next(clock_.Now());
  entries_.push_back(std::move(entry));
  cv_.notify_all();
  return last_id_;
}

Status Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return Status();
  const TimePoint now = clock_.Now();
  zone_changes_ = local_zone_.Look(now);
  zone_looked_ = now;
  for (Entry& entry : entries_) entry.next = entry.schedule->Next(now);
  // The new thread waits for mu_ before it looks at running_.
  std::optional<std::thread> thread = support::TryStartThread([this, generation = ++generation_] {
    Run(generation);
  });
  if (!thread) return support::NoThreadFor("the scheduler");
  scheduling_thread_ = std::move(*thread);
  running_ = true;
  return Status();
}

void Scheduler::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    thread = std::move(scheduling_thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void Scheduler::Run(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  auto current = [&] { return running_ && generation_ == generation; };
  while (current()) {
    JoinFinished(lock);
    if (!current()) break;
    const TimePoint now = clock_.Now();
    // The local zone has changed at some moment since the last look: schedules in local time
    // count again in the new zone, from that look on, so that a run the new zone had due in
    // between runs now.
    const uint64_t zone_changes = local_zone_.Look(now);
    const bool zone_changed = zone_changes != zone_changes_;
    const TimePoint zone_changed_after = std::min(zone_looked_, now);
    zone_changes_ = zone_changes;
    zone_looked_ = now;
    TimePoint wake = TimePoint::max();
    for (Entry& entry : entries_) {
      if (zone_changed && entry.schedule->InLocalTime()) {
        entry.next = entry.schedule->Next(zone_changed_after);
      }
      const std::optional<TimePoint> from_now = entry.schedule->Next(now);
      if (entry.next && *entry.next <= now) {
        Launch(entry);
        // Counted from now, so a late wake-up (a suspended system, a clock set forward) gives
        // one run, not a burst of the missed ones.
        entry.next = from_now;
      } else if (from_now && (!entry.next || *from_now < *entry.next)) {
        // The clock has been set back: the activation known so far belongs to the old time and
        // may lie as far ahead as the clock went back.
        entry.next = from_now;
      }
      if (entry.next) wake = std::min(wake, *entry.next);
    }
    clock_.WaitUntil(cv_, lock, wake);
  }
}

void Scheduler::Launch(const Entry& entry) {
  const uint64_t number = ++last_run_;
  std::optional<std::thread> thread = support::TryStartThread([this, job = entry.job, number] {
    (*job)();
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_.push_back(number);
    }
    // The destructor joins this thread before cv_ goes away.
    cv_.notify_all();
  });
  if (!thread) {
    support::log::Errorf("cron: {}: the run is skipped",
                         support::NoThreadFor(fmt::format("a run of job {}", entry.id)));
    return;
  }
  runs_.emplace(number, std::move(*thread));
}

void Scheduler::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t number : finished_) {
    auto it = runs_.find(number);
    if (it == runs_.end()) continue;
    done.push_back(std::move(it->second));
    runs_.erase(it);
  }
  finished_.clear();
  // A finished run only has its return left to do, so these joins are short.
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

}  // namespace sysservd::cron
