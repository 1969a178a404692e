/*
 * Writes durations in Go's notation and points in time as RFC 3339 text. Durations are built from
 * the last character backwards into a fixed buffer, smallest unit first. Both time formatters
 * split the instant into whole seconds and nanoseconds, fill a Civil with calendar fields and hand
 * it to Compose. The UTC path does the calendar arithmetic itself, while the local path asks the
 * system through LocalTimeOf, which also supplies the zone offset.
 */
#include "base/timefmt.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tindrell::base {

namespace {

// v / 10^prec as ".ddd" with trailing zeros (and a bare point) dropped,
// written backwards into the tail of buf; returns the new write position
// and the integer part.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Stays false through the trailing zeros, so they are divided away without being written. With v
  // = 1200000000 and prec = 9, eight zeros are skipped, then "2" and the point are written and v
  // is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

namespace {

template <class Unit>
std::chrono::nanoseconds bounded(std::int64_t n) {
  // The largest count whose conversion to nanoseconds still fits, 9223372036 for seconds. Clamping
  // comes before the conversion, since the multiplication inside it would overflow.
  constexpr std::int64_t kMost = std::chrono::nanoseconds::max().count() / std::chrono::nanoseconds(Unit(1)).count();
  return Unit(n > kMost ? kMost : n < -kMost ? -kMost : n);
}

}  // namespace

std::chrono::nanoseconds BoundedSeconds(std::int64_t s) { return bounded<std::chrono::seconds>(s); }
std::chrono::nanoseconds BoundedMillis(std::int64_t ms) { return bounded<std::chrono::milliseconds>(ms); }

std::string GoDuration(std::chrono::nanoseconds d) {
  // The longest result, -2562047h47m16.854775808s, takes 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t v = d.count();
  const bool neg = v < 0;
  std::uint64_t u = static_cast<std::uint64_t>(v);
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // signed counterpart.
  if (neg) u = ~u + 1;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" in UTF-8.
      buf[--w] = '\xb5';
      // The lead byte is stored second because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime out;
#if defined(_WIN32)
  // The zone Windows itself shows. The C runtime would follow a TZ
  // variable instead (a Unix-style tool may have left one set, and Wine
  // passes the host's on), which Windows ignores.
  ULARGE_INTEGER at;
  at.QuadPart = (static_cast<ULONGLONG>(t) + 11644473600ULL) * 10000000ULL;  // 100 ns since 1601
  const FILETIME utcFile{at.LowPart, at.HighPart};
  SYSTEMTIME utc{}, local{};
  FILETIME localFile{};
  // Negative times and failed conversions skip this branch and end in gmtime_s below, where the
  // offset stays 0, so the result is UTC.
  if (t >= 0 && ::FileTimeToSystemTime(&utcFile, &utc) && ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) &&
      ::SystemTimeToFileTime(&local, &localFile)) {
    ULARGE_INTEGER l;
    l.LowPart = localFile.dwLowDateTime;
    l.HighPart = localFile.dwHighDateTime;
    out.offsetSeconds = static_cast<long>((static_cast<long long>(l.QuadPart) - static_cast<long long>(at.QuadPart)) /
                                          10000000LL);
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int y = local.wYear;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    out.tm.tm_year = y - 1900;
    out.tm.tm_mon = local.wMonth - 1;
    out.tm.tm_mday = local.wDay;
    out.tm.tm_hour = local.wHour;
    out.tm.tm_min = local.wMinute;
    out.tm.tm_sec = local.wSecond;
    out.tm.tm_wday = local.wDayOfWeek;
    // Counts from 0: 1 March of a leap year gives 59 + 1 - 1 + 1 = 60.
    out.tm.tm_yday = kDaysBefore[out.tm.tm_mon] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
    out.tm.tm_isdst = -1;
    return out;
  }
  gmtime_s(&out.tm, &t);
#else
  localtime_r(&t, &out.tm);
  out.offsetSeconds = out.tm.tm_gmtoff;
#endif
  return out;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day falls at the very
  // end, so it shifts no other month. Day 0 becomes 719468, then era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which gives 1 January and, with the year added for January and February, 1970.
  z += 719468;
  // Division truncates towards zero, so a negative z is shifted first to round down; doe then
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

struct Civil {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Whole seconds since the epoch and the nanoseconds after them, rounded
// down also before 1970.
std::pair<std::int64_t, std::int64_t> SplitSeconds(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // One nanosecond before the epoch arrives here as 0 and -1 and leaves as -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {secs, frac};
}

std::string Compose(const Civil& c, std::int64_t nanos, Fraction frac, long offsetSeconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  if (frac == Fraction::millis) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    out += buf;
  } else if (frac == Fraction::trimmed && nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // nanos is not zero here, so stripping stops at a digit before it reaches the point: 50000000
    // gives ".050000000", then ".05".
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is printed on its own, so hours and minutes come from the magnitude: -12600 becomes
    // "-03:30". Odd seconds in an offset are dropped.
    const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, Fraction frac) {
  const auto [secs, nanos] = SplitSeconds(t);
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Keeps the second of the day within 0 to 86399: second -1 becomes 23:59:59 on day -1,
  // 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  return Compose(c, nanos, frac, 0);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, Fraction frac) {
  const auto [secs, nanos] = SplitSeconds(t);
  const LocalTime local = LocalTimeOf(static_cast<std::time_t>(secs));
  Civil c;
  c.year = local.tm.tm_year + 1900LL;
  c.month = static_cast<unsigned>(local.tm.tm_mon + 1);
  c.day = static_cast<unsigned>(local.tm.tm_mday);
  c.hour = static_cast<unsigned>(local.tm.tm_hour);
  c.minute = static_cast<unsigned>(local.tm.tm_min);
  c.second = static_cast<unsigned>(local.tm.tm_sec);
  return Compose(c, nanos, frac, local.offsetSeconds);
}

}  // namespace tindrell::base
