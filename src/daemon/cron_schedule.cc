#include "daemon/cron_schedule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"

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

constexpr SysSeconds kFarPast = Zone::kFarPast;
constexpr SysSeconds kFarFuture = Zone::kFarFuture;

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
    const Period period = PeriodAt(t);
    return Walk(t, period, ShownBefore(period), false);
  }

  std::optional<TimePoint> NextAfterJump(TimePoint after, const Jump& jump) const override {
    if (!local_) return Next(after);
    const SysSeconds t = chrono::floor<Seconds>(after);
    const SysSeconds before = chrono::floor<Seconds>(jump.before);
    // The clock has shown the local times up to jump.shown, and the zone's times from the jump
    // on: those before the period holding t only when that period began after the jump.
    const LocalSeconds jumped_from = jump.shown + Seconds{1};
    if (t <= before) return Walk(before, PeriodAt(before), jumped_from, true);
    const Period period = PeriodAt(t);
    if (period.begin <= before + Seconds{1}) return Walk(t, period, jumped_from, false);
    return Walk(t, period, std::max(jumped_from, ShownBefore(period)), false);
  }

 private:
  using Period = Zone::Period;

  // The first activation after t, walking the zone's periods of constant offset from `period`,
  // the one holding t. Within a period local time runs in step with real time, so its first
  // matching local time is its first activation. The local times before `shown_until` have been
  // on the clock already; `jumped`: the clock jumped from them to the zone's time right after t.
  std::optional<TimePoint> Walk(SysSeconds t, Period period, LocalSeconds shown_until,
                                bool jumped) const {
    const SysSeconds limit = t + kSearchWindow;
    for (bool first = true;; first = false) {
      // The moment the period's times begin on the clock, and the first of them.
      const SysSeconds begin = first ? t + Seconds{1} : period.begin;
      LocalSeconds from = ToLocal(begin, period.offset);
      // Times that the clock jumped over are made up for at the moment of the jump.
      if ((jumped || !first) && f_.wall_clock && shown_until < from &&
          FirstMatch(shown_until, from)) {
        return ToTimePoint(begin);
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

  // The local times before the one returned had been on the clock when `period` began, as the
  // zone shows them.
  LocalSeconds ShownBefore(const Period& period) const {
    if (period.begin <= kFarPast) return ToLocal(kFarPast, Seconds{0});
    return ToLocal(period.begin, PeriodAt(period.begin - Seconds{1}).offset);
  }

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

}  // namespace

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

}  // namespace sysservd::cron
