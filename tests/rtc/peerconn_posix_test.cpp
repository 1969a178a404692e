// The peer connection tests that need POSIX: the interface list, the
// process's socket descriptors, and a second WebRTC stack (aiortc) as a
// child process on pipes.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "rtc/peerconn.hpp"
#include "rtc/peerconn_fixture.hpp"

namespace tindrell::rtc {
namespace {

using namespace std::chrono_literals;
using namespace peertest;

bool HasNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) != 127) found = true;
  }
  freeifaddrs(list);
  return found;
}

TEST(PeerConn, EmptyLoopbackVariableHasNoEffect) {
  if (!HasNonLoopbackIPv4()) GTEST_SKIP() << "this machine has no non-loopback IPv4 interface";
  EnvVar empty("");
  auto pc = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto offer = (*pc)->CreateOffer(Guard());
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  bool other = false;
  for (const auto& a : CandidateAddresses(*offer)) other = other || a != "127.0.0.1";
  EXPECT_TRUE(other) << *offer;
}

// The UDP sockets open in this process, by descriptor.
std::set<int> UDPSockets() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM) out.insert(fd);
  }
  return out;
}

// A default receive buffer drops datagrams whenever the network thread
// falls behind a burst, and SCTP slows down for every drop: each UDP
// socket the stack opens for a connection asks for a larger one.
TEST(PeerConn, TheStacksUDPSocketsGetALargeReceiveBuffer) {
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  long fallback = 0;
  std::ifstream("/proc/sys/net/core/rmem_default") >> fallback;
  constexpr long kAsked = 4 << 20;
  if (std::min(cap, kAsked) <= fallback) GTEST_SKIP() << "this system caps receive buffers at its default";
  const std::set<int> before = UDPSockets();
  Connected c;
  Connect(c, Echo);
  int checked = 0;
  for (int fd : UDPSockets()) {
    if (before.count(fd) != 0) continue;
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    // Linux reports twice what was set, its own bookkeeping included.
    EXPECT_GE(size, 2 * std::min(cap, kAsked)) << "socket " << fd;
    ++checked;
  }
  EXPECT_GE(checked, 2);  // at least one per end
}

// A child process with its standard input and output on pipes.
class PipedChild {
 public:
  explicit PipedChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PipedChild() {
    CloseInput();
    if (pid_ > 0) {
      for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
        if (i == 150) kill(pid_, SIGKILL);
      }
      waitpid(pid_, nullptr, WNOHANG);
    }
    if (out_ >= 0) close(out_);
  }
  bool WriteLine(const std::string& s) {
    std::string line = s + "\n";
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = write(in_, line.data() + off, line.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One line of output, or nullopt at the end of output or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto pos = buf_.find('\n'); pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// Debian's aiortc answers our offer and echoes on "pk0": the offer/answer
// handling is checked against a second, independent WebRTC stack.
TEST(PeerConn, AiortcAnswersAndEchoes) {
  const std::string python = "/usr/bin/python3";
  if (std::system((python + " -c 'import aiortc' 2>/dev/null").c_str()) != 0) {
    FAIL() << "python3-aiortc is not installed for " << python << " (apt-get install python3-aiortc)";
  }
  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  auto pc = PeerConn::New(cfg, true);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto ctx = Guard();
  auto offer = (*pc)->CreateOffer(ctx);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();

  PipedChild peer({python, std::string(TINDRELL_SOURCE_DIR) + "/tests/rtc/aiortc_echo.py"});
  ASSERT_TRUE(peer.WriteLine(base::Base64Encode(*offer)));
  auto line = peer.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard));
  ASSERT_TRUE(line.has_value()) << "aiortc gave no answer";
  ASSERT_EQ(line->rfind("answer ", 0), 0u) << *line;
  auto answer = base::Base64Decode(line->substr(7));
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE((*pc)->SetAnswer(std::string(base::AsText(*answer))));

  auto ch = (*pc)->Channel(ctx);
  ASSERT_TRUE(ch.ok()) << ch.error().Text();
  EXPECT_NE((*pc)->SelectedCandidatePair(), "");
  // Sizes around the multiplexer's frame limits, sent back to back.
  const std::vector<std::size_t> sizes = {1, 12, 100, 4096, 16384, 16396, 9000, 2};
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(RandomBytes(sizes[i], static_cast<std::uint32_t>(i + 7)));
    ASSERT_FALSE(ch->transport->Send(sent.back().data(), sent.back().size()));
  }
  std::vector<std::uint8_t> buf(mux::kReadBufferSize);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    mux::IoResult r = ch->transport->Recv(ctx, buf.data(), buf.size());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), sent[i]) << "message " << i;
  }
  peer.CloseInput();
  EXPECT_FALSE((*pc)->Close());
}

}  // namespace
}  // namespace tindrell::rtc
