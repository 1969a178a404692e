#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/clock.hpp"
#include "base/timefmt.hpp"

namespace tindrell::base {
namespace {

using namespace std::chrono_literals;

// The window, the console, the command-line program and the session's
// errors all write durations this one way; the rows below are where the
// command-line program's and the session's own texts used to differ.
TEST(GoDuration, OneNotationForEveryText) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {200ms, "200ms"},
      {15s, "15s"},
      {1500ms, "1.5s"},    // the session wrote "1500ms"
      {90s, "1m30s"},      // the session wrote "90s"
      {1234567ns, "1.234567ms"},  // the command line rounded to "1.23ms"
      {500us, "500µs"},    // the command line wrote "0.5ms"
      {-1500ms, "-1.5s"},
      {26h + 3min + 12s, "26h3m12s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoDuration(c.d), c.want) << c.d.count();
}

TEST(RFC3339, UTCTextsForStoredTimes) {
  const auto at = [](std::int64_t s, std::int64_t ns) { return FromUnixSeconds(s) + std::chrono::nanoseconds(ns); };
  const struct {
    WallTime t;
    Fraction frac;
    const char* want;
  } cases[] = {
      {at(951782400, 0), Fraction::none, "2000-02-29T00:00:00Z"},
      {at(951782400, 999'999'999), Fraction::none, "2000-02-29T00:00:00Z"},
      {at(0, 5), Fraction::trimmed, "1970-01-01T00:00:00.000000005Z"},
      {at(0, 500'000'000), Fraction::trimmed, "1970-01-01T00:00:00.5Z"},
      {at(0, 0), Fraction::trimmed, "1970-01-01T00:00:00Z"},
      {at(0, 50'000'000), Fraction::millis, "1970-01-01T00:00:00.050Z"},
      {at(0, 0), Fraction::millis, "1970-01-01T00:00:00.000Z"},
      // Before 1970 the second is rounded down, not towards zero.
      {at(-1, 500'000'000), Fraction::trimmed, "1969-12-31T23:59:59.5Z"},
      {at(4102444799, 0), Fraction::none, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339UTC(c.t, c.frac), c.want) << UnixSeconds(c.t);
}

#if !defined(_WIN32)
// Log lines carry the local time and its offset. (On Windows the zone is
// the system's, which a test cannot set.)
TEST(RFC3339, LocalTextsCarryTheZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto restore = [&] {
    if (old) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  };
  const struct {
    const char* tz;
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {"UTC0", 1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {"<+0530>-5:30", 1'700'000'000'007, "2023-11-15T03:43:20.007+05:30"},
      {"<-03>3", 1'700'000'000'000, "2023-11-14T19:13:20.000-03:00"},
      {"<-03>3", -1, "1969-12-31T20:59:59.999-03:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRFC3339Local(WallTime(std::chrono::milliseconds(c.ms)), Fraction::millis), c.want) << c.tz;
  }
  restore();
}
#endif

}  // namespace
}  // namespace tindrell::base
