// Structured logging: one logfmt line per record,
//   time=2026-12-15T05:08:26.123+01:00 level=INFO msg="..." key=value ...
// Attribute values are texts, numbers, booleans or errors only; there is
// deliberately no way to pass a key object, so secrets cannot be logged by
// handing over the object that holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace tindrell::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

class Attr {
 public:
  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(v ? v : "") {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Attr(std::string_view key, const Error& e) : key_(key), value_(e ? e.Text() : "<nil>") {}
  Attr(std::string_view key, bool v) : key_(key), value_(v ? "true" : "false") {}
  template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Attr(std::string_view key, N v) : key_(key), value_(Number(v)) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  template <class N>
  static std::string Number(N v) {
    if constexpr (std::is_floating_point_v<N>) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
      return buf;
    } else {
      return std::to_string(v);
    }
  }
  std::string key_;
  std::string value_;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // line ends in '\n'

  Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  Level MinLevel() const { return min_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

 private:
  Level min_;
  std::mutex mu_;
  Sink sink_;
};

// Formats one record (without writing it). Exposed for tests.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs);
// A logfmt value: bare when safe, else double-quoted with escapes.
std::string FormatValue(std::string_view v);

// The process-wide logger every module logs through. Defaults to standard
// error at information level.
std::shared_ptr<Logger> Log();
void SetLog(std::shared_ptr<Logger> l);

// A logger appending to `path` (created 0600, its directory 0700). With an
// empty path, or when the file cannot be opened, it writes to standard error
// and the close function does nothing.
std::pair<std::shared_ptr<Logger>, std::function<void()>> NewFileLogger(const std::string& path, bool debug);

}  // namespace tindrell::base
