// Cron: schedules written as cron text, and their next activations.
//
// Accepted schedule text (surrounding blanks are ignored):
//
//   [TZ=<zone> | CRON_TZ=<zone>] <minute> <hour> <day of month> <month> <day of week>
//   [TZ=<zone> | CRON_TZ=<zone>] @yearly | @annually | @monthly | @weekly | @daily | @midnight
//                                 | @hourly | @every <duration>
//
// Fields are separated by blanks. Each is a comma list of `*`, `n`, `a-b`, `*/s`, `a-b/s` or
// `a/s` (from a to the field's maximum), with s > 0. Bounds: minute 0-59, hour 0-23, day of
// month 1-31, month 1-12 or JAN-DEC, day of week 0-6 (0 is Sunday) or SUN-SAT; names ignore
// letter case. `?` is another spelling of `*`, meant for the two day fields. When both day fields
// are restricted (neither has an element `*` or `?`, with or without a step, wherever it stands
// in the list) a day matches if either field matches; otherwise it must match both, so
// "0 0 13 * 5" fires on every 13th and every Friday, and "0 0 13 * *,5" on every 13th.
//
// Five-field schedules are evaluated in the IANA zone of the prefix, or else in the local time of
// the C library (the one the log shows): $TZ, be it a zone name, a path or a POSIX rule such as
// "CST-8", or /etc/localtime without it (cron_zone.h). Either way a zone's rules past the last
// change its file lists (2037) count. A schedule that no date can match ("0 0 30 2 *",
// "0 0 31 4 *", "0 0 31 4 */7") is refused: it would never fire. So is a rhythm (below) whose
// every matching time lies in hours the clock skips ("* 2 25-31 3 */7" in Europe/Berlin): at
// start it has no run within 400 years. Any other one fires again within one 400-year cycle of
// the calendar (a zone's rules repeat with it), and that is how far ahead its next run is searched
// for.
//
// Daylight-saving changes. A schedule that names its hour and its minute (neither field has a
// wildcard element, e.g. "30 2 * * *" or @daily) is a wall-clock appointment: each matching local
// time fires once. A time the clock skips fires at the moment of the jump, so the day's run is
// not lost; a time the clock shows twice fires the first time only, so it does not run twice. A
// schedule with a wildcard minute or hour (e.g. "*/15 * * * *" or @hourly) is a rhythm: it fires
// whenever the clock shows a matching time, so a skipped hour has no runs and a repeated hour has
// its runs twice, keeping the spacing in real time.
//
// "@every <duration>" fires at a fixed interval regardless of zones: a sequence of decimal
// numbers, each with an optional fraction and a unit of ns, us (or µs), ms, s, m or h, as in
// "1h30m", "90s", "1.5h". The interval counts whole seconds (a fraction of a second is dropped)
// and is at least one second; the first run comes one interval after the scheduler's start,
// counted from the start's whole second.

#ifndef SYSSERVD_DAEMON_CRON_SCHEDULE_H_
#define SYSSERVD_DAEMON_CRON_SCHEDULE_H_

#include <memory>
#include <optional>
#include <string_view>

#include "daemon/cron_zone.h"
#include "support/status.h"

namespace sysservd::cron {

// When a job runs. Immutable after parsing, so one Schedule may be asked from any thread.
class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first activation strictly after `after`, on a whole second; nullopt when there is none
  // (no matching time within 400 years, or beyond what a TimePoint can hold).
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;

  // Whether its activations are local times of the local zone (five fields without a zone
  // prefix), so that they move when the zone changes.
  virtual bool InLocalTime() const { return false; }

  // A jump of the local clock, as a new local zone makes it: until `before` the clock showed the
  // old zone's time, `shown` then, and after it the local zone's.
  struct Jump {
    TimePoint before;
    date::local_seconds shown;
  };

  // Next(after) for a local clock that has made `jump`, `after` being no earlier than
  // `jump.before`. A schedule in local time takes the jump as it takes a daylight-saving change:
  // a wall-clock appointment that the jump skipped is due at the jump, a second after
  // `jump.before`, and one that the clock shows again (up to `jump.shown`) has had its run; a
  // rhythm fires at the times the local zone shows. Other schedules give Next(after).
  virtual std::optional<TimePoint> NextAfterJump(TimePoint after, const Jump& jump) const {
    return Next(after);
  }
};

// Parses schedule text as described at the top of this file, using LocalZone() for text without
// a zone prefix. Errors are plain, e.g. "empty spec string",
// "expected exactly 5 fields, found 6: <text>", "end of range (60) above maximum (59): 60",
// "schedule never fires: no date matches its day and month fields: 0 0 30 2 *",
// "schedule never fires: the clock skips every time it matches: * 2 25-31 3 */7",
// "provided bad location <zone>: unknown time zone <zone>", "unrecognized descriptor: @x",
// "failed to parse duration @every 5x: <cause>".
support::Result<std::unique_ptr<Schedule>> Parse(std::string_view spec);

// The same with `local_zone` standing for the local zone; nullptr means UTC.
support::Result<std::unique_ptr<Schedule>> Parse(std::string_view spec,
                                                 std::shared_ptr<const Zone> local_zone);

}  // namespace sysservd::cron

#endif  // SYSSERVD_DAEMON_CRON_SCHEDULE_H_
