#include "base/timefmt.hpp"

#include <cstdint>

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
  // The C runtime has no tm_gmtoff: the offset is the local calendar time
  // read back as if it were UTC, minus the moment itself.
  localtime_s(&out.tm, &t);
  std::tm copy = out.tm;
  const std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) out.offsetSeconds = static_cast<long>(asUtc - t);
#else
  localtime_r(&t, &out.tm);
  out.offsetSeconds = out.tm.tm_gmtoff;
#endif
  return out;
}

}  // namespace tindrell::base
