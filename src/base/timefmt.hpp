// Time texts shared by every module, so a duration reads the same in the
// window, the console and the command-line program.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tindrell::base {

// Go's duration notation: "0s", "85ms", "1.2s", "3m5s", "26h3m12s".
std::string GoDuration(std::chrono::nanoseconds d);

// The local calendar time of `t` and the zone's offset from UTC at that
// moment, in seconds east (+3600 for UTC+01:00).
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
LocalTime LocalTimeOf(std::time_t t);

}  // namespace tindrell::base
