#include "base/timefmt.hpp"

#include <cstdint>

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
  constexpr std::int64_t kMost = std::chrono::nanoseconds::max().count() / std::chrono::nanoseconds(Unit(1)).count();
  return Unit(n > kMost ? kMost : n < -kMost ? -kMost : n);
}

}  // namespace

std::chrono::nanoseconds BoundedSeconds(std::int64_t s) { return bounded<std::chrono::seconds>(s); }
std::chrono::nanoseconds BoundedMillis(std::int64_t ms) { return bounded<std::chrono::milliseconds>(ms); }

std::string GoDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t v = d.count();
  const bool neg = v < 0;
  std::uint64_t u = static_cast<std::uint64_t>(v);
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

}  // namespace tindrell::base
