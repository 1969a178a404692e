// Loopback ports for tests that must name a port before anything listens on
// it: handed to one test at a time across the machine, or held refusing.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

namespace tindrell::testsupport {

// Ports handed to tests, from below the range the system hands out by
// itself (32768 and up on Linux): another program's connection or listen(0)
// never lands on one. Each is claimed for the life of the test process by a
// lock on its byte of one file shared by every test on the machine, so two
// tests running side by side (of this tree or of another) are never handed
// the same port, and a test may let go of its port and take it back.
// TINDRELL_TEST_PORTS=FIRST-LAST puts the range elsewhere (a machine whose
// services sit there).
struct PortRange {
  unsigned first = 20000;
  unsigned count = 10000;
};

inline PortRange ReservedPorts() {
  static const PortRange range = [] {
    PortRange r;
    unsigned first = 0, last = 0;
    const char* env = std::getenv("TINDRELL_TEST_PORTS");
    if (env != nullptr && std::sscanf(env, "%u-%u", &first, &last) == 2 && first > 0 && first <= last &&
        last <= 65535) {
      r.first = first;
      r.count = last - first + 1;
    }
    return r;
  }();
  return range;
}

namespace detail {

#if defined(_WIN32)
using socketHandle = SOCKET;
inline constexpr socketHandle kNoSocket = INVALID_SOCKET;
inline socketHandle OpenSocket(int type) {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started ? ::socket(AF_INET, type, 0) : kNoSocket;
}
inline void CloseSocket(socketHandle s) { ::closesocket(s); }

// The lock file as on POSIX; LockFileEx's byte ranges belong to this handle.
// Under Wine the temporary folder is the Wine prefix's own, so claims made
// there would go unseen by the Linux tests running beside on the same
// loopback ports: TINDRELL_TEST_PORTS_LOCK names their lock file instead
// (scripts/test-windows.sh sets it; Wine's LockFileEx takes a Unix lock on
// the file that their OFD locks respect, and the other way round).
inline HANDLE PortLockFile() {
  static const HANDLE h = [] {
    const char* shared = std::getenv("TINDRELL_TEST_PORTS_LOCK");
    const std::filesystem::path path = shared != nullptr && *shared != '\0'
                                           ? std::filesystem::path(shared)
                                           : std::filesystem::temp_directory_path() / "tindrell-test-ports.lock";
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return h;
}

inline bool ClaimPorts(unsigned first, unsigned count) {
  const HANDLE h = PortLockFile();
  if (h == INVALID_HANDLE_VALUE) return true;  // no lock file: fall back on the probe alone
  OVERLAPPED at{};
  at.Offset = first;
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, count, 0, &at) != 0;
}

inline void UnclaimPorts(unsigned first, unsigned count) {
  const HANDLE h = PortLockFile();
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  at.Offset = first;
  (void)::UnlockFileEx(h, 0, count, 0, &at);
}
#else
using socketHandle = int;
inline constexpr socketHandle kNoSocket = -1;
inline socketHandle OpenSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
inline void CloseSocket(socketHandle s) { ::close(s); }

// The lock file, opened once per process and never closed: closing it would
// let go of every port claimed through it.
inline int PortLockFile() {
  static const int fd = [] {
    const auto path = std::filesystem::temp_directory_path() / "tindrell-test-ports.lock";
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) (void)::fchmod(f, 0666);  // shared with other users' tests
    return f;
  }();
  return fd;
}

// Claims ports [first, first + count) against other processes; false when
// another holds any of them. (A lock of the open file description: a plain
// POSIX lock would go whenever the process closed any descriptor of the file.)
inline bool ClaimPorts(unsigned first, unsigned count) {
  const int fd = PortLockFile();
  if (fd < 0) return true;  // no lock file: fall back on the probe alone
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(first);
  l.l_len = static_cast<off_t>(count);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

inline void UnclaimPorts(unsigned first, unsigned count) {
  const int fd = PortLockFile();
  if (fd < 0) return;
  struct flock l {};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(first);
  l.l_len = static_cast<off_t>(count);
  (void)::fcntl(fd, F_OFD_SETLK, &l);
}
#endif

// True when `port` can be bound on 127.0.0.1 now, for TCP and for UDP.
inline bool BindsNow(unsigned port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const socketHandle s = OpenSocket(type);
    if (s == kNoSocket) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    CloseSocket(s);
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

// `count` consecutive reserved loopback ports, free for TCP and UDP a moment
// ago and claimed by this process alone; the first of them, 0 when no such
// run could be had.
inline std::uint16_t ReserveLoopbackPorts(unsigned count) {
  static std::mutex mu;
  const PortRange range = ReservedPorts();
  static unsigned next = static_cast<unsigned>(std::random_device{}() % range.count);
  static std::vector<bool> mine(range.count, false);
  std::lock_guard lk(mu);
  if (count == 0 || count > range.count) return 0;
  for (unsigned tries = 0; tries < range.count; ++tries) {
    const unsigned offset = next++ % range.count;
    if (offset + count > range.count) continue;
    bool taken = false;
    for (unsigned i = 0; i < count && !taken; ++i) taken = mine[offset + i];
    if (taken) continue;
    const unsigned first = range.first + offset;
    if (!detail::ClaimPorts(first, count)) continue;
    bool free = true;
    for (unsigned i = 0; i < count && free; ++i) free = detail::BindsNow(first + i);
    if (!free) {
      detail::UnclaimPorts(first, count);
      continue;
    }
    for (unsigned i = 0; i < count; ++i) mine[offset + i] = true;
    next = offset + count;
    return static_cast<std::uint16_t>(first);
  }
  return 0;
}

// A loopback port for a test to hand to a listener it starts (or to the
// application as the port it should prefer): free a moment ago and handed to
// no other test while this one runs (0 when none could be had).
inline std::uint16_t FreeLoopbackPort() { return ReserveLoopbackPorts(1); }

// The same; the name of the tests that let go of a port and take it back.
inline std::uint16_t FreeFixedLoopbackPort() { return FreeLoopbackPort(); }

// A loopback port on which a connection is refused for as long as this
// object lives: a socket holds it bound without listening, and since it does
// not allow address reuse, no one else can bind the port meanwhile.
class DeadPort {
 public:
  DeadPort() {
    fd_ = detail::OpenSocket(SOCK_STREAM);
    if (fd_ == detail::kNoSocket) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  ~DeadPort() {
    if (fd_ != detail::kNoSocket) detail::CloseSocket(fd_);
  }
  // 0 when no socket could be bound.
  std::uint16_t Port() const { return port_; }

 private:
  detail::socketHandle fd_ = detail::kNoSocket;
  std::uint16_t port_ = 0;
};

}  // namespace tindrell::testsupport
