// Time texts shared by every module, so a duration reads the same in the
// window, the console and the command-line program.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tindrell::base {

// Go's duration notation: "0s", "85ms", "1.2s", "3m5s", "26h3m12s".
std::string GoDuration(std::chrono::nanoseconds d);

// A count of whole seconds or milliseconds from outside (an agent's report,
// a file) as a duration. Counts past what nanoseconds hold (about 292
// years) stay at that limit instead of wrapping round to a negative time.
std::chrono::nanoseconds BoundedSeconds(std::int64_t s);
std::chrono::nanoseconds BoundedMillis(std::int64_t ms);

// The local calendar time of `t` and the zone's offset from UTC at that
// moment, in seconds east (+3600 for UTC+01:00).
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
LocalTime LocalTimeOf(std::time_t t);

// RFC 3339 texts: "2006-01-02T15:04:05" with the fraction `frac` asks for,
// then "Z" or the zone's offset ("+01:00"). UTC for what is stored and
// compared as text; the local zone for what a person reads beside their
// own clock (log lines).
enum class Fraction {
  none,     // whole seconds
  millis,   // always three digits: ".050"
  trimmed,  // nanoseconds without trailing zeros, none at all when zero
};
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, Fraction frac);
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, Fraction frac);

}  // namespace tindrell::base
