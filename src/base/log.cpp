/*
 * Turns log calls into single text lines and passes each to a sink, either standard error or an
 * append-only file. A record is filtered by level first, then formatted, and the logger's mutex is
 * held just for the sink call. The process-wide logger sits behind its own mutex and is built on
 * first use unless one was set before. File loggers share their descriptor with the close function
 * returned beside them.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/timefmt.hpp"
#include "base/utf8path.hpp"

namespace tindrell::base {

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Bytes are compared as unsigned, so UTF-8 text above 0x7f stays bare; as signed chars those bytes
// would be negative and count as control characters.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

std::mutex g_mu;
std::shared_ptr<Logger> g_log;

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string FormatValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  return Quote(v);
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += FormatRFC3339Local(t, Fraction::millis);
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  line += FormatValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatValue(a.key());
    line += '=';
    line += FormatValue(a.value());
  }
  line += '\n';
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  const std::string line = FormatRecord(std::chrono::system_clock::now(), l, msg, attrs);
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

// Returns a shared pointer, so a caller can finish with its logger while SetLog replaces it. After
// SetLog with null, the next call builds the standard error default again.
std::shared_ptr<Logger> Log() {
  std::lock_guard lk(g_mu);
  if (!g_log) g_log = std::make_shared<Logger>(Level::Info, WriteStderr);
  return g_log;
}

void SetLog(std::shared_ptr<Logger> l) {
  std::lock_guard lk(g_mu);
  g_log = std::move(l);
}

std::pair<std::shared_ptr<Logger>, std::function<void()>> NewFileLogger(const std::string& path, bool debug) {
  const Level min = debug ? Level::Debug : Level::Warn;
  auto fallback = [&] {
    return std::make_pair(std::make_shared<Logger>(min, WriteStderr), std::function<void()>([] {}));
  };
  if (path.empty()) return fallback();
  std::error_code ec;
  const auto dir = PathFromUtf8(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
#if !defined(_WIN32)
    // On Windows the folder lives in the user's profile, private by its ACL.
    ::chmod(dir.c_str(), 0700);
#endif
  }
#if defined(_WIN32)
  const int fd = ::_wopen(PathFromUtf8(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
  if (fd < 0) return fallback();
  struct File {
    std::mutex mu;
    int fd;
  };
  auto file = std::make_shared<File>();
  file->fd = fd;
  auto sink = [file](std::string_view line) {
    std::lock_guard lk(file->mu);
    const char* p = line.data();
    size_t left = line.size();
    while (file->fd >= 0 && left > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped. On an
      // error the rest of the line is dropped.
      const ssize_t n = ::write(file->fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
  auto logger = std::make_shared<Logger>(min, sink);
  std::function<void()> close = [file] {
    std::lock_guard lk(file->mu);
    if (file->fd >= 0) ::close(file->fd);
    // The -1 makes a second close do nothing and makes later records vanish, rather than reach a
    // descriptor number the system has since reused.
    file->fd = -1;
  };
  return {logger, close};
}

}  // namespace tindrell::base
