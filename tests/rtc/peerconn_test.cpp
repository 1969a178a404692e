#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "rtc/peerconn.hpp"
#include "support/paths.hpp"

namespace tindrell::rtc {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang turning into a stuck test run; nothing asserts
// on how long anything takes.
constexpr auto kHangGuard = 30s;

base::Context Guard() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
  (void)cancel;
  return ctx;
}

// Sets TINDRELL_RTC_LOOPBACK_ONLY for the life of the object.
class EnvVar {
 public:
  explicit EnvVar(const char* value) { setenv(loopbackOnlyEnv, value, 1); }
  ~EnvVar() { unsetenv(loopbackOnlyEnv); }
};

// The connection addresses of the candidates in an SDP text.
std::vector<std::string> CandidateAddresses(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 5 && fields >> f; ++i) {
    }
    out.push_back(f);
  }
  return out;
}

base::Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const std::vector<std::string> kNoSTUN{};

// Offerer and answerer in this process, connected by handing the texts
// across directly.
struct Connected {
  std::shared_ptr<PeerConn> offerer, answerer;
  std::shared_ptr<mux::StreamMux> omux, amux;
  ~Connected() {
    if (offerer) offerer->Close();
    if (answerer) answerer->Close();
  }
};

void Connect(Connected& c, mux::StreamHandler onStream) {
  auto ctx = Guard();
  auto o = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  c.offerer = *o;
  auto a = PeerConn::NewAnswerer(kNoSTUN, {}, 0s, std::move(onStream));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  c.answerer = *a;
  EXPECT_EQ(c.offerer->SelectedCandidatePair(), "");

  auto offer = c.offerer->CreateOffer(ctx);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  auto answer = c.answerer->AcceptOffer(ctx, *offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_FALSE(c.offerer->SetAnswer(*answer));

  auto om = c.offerer->Mux(ctx);
  ASSERT_TRUE(om.ok()) << om.error().Text();
  auto am = c.answerer->Mux(ctx);
  ASSERT_TRUE(am.ok()) << am.error().Text();
  c.omux = *om;
  c.amux = *am;
}

// Echoes a stream back to its opener until the opener half-closes.
void Echo(std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
  auto ctx = Guard();
  st->WriteTo(ctx, *st);
  st->CloseWrite();
}

TEST(ICEServers, StunEntryThenOneEntryPerTurnServer) {
  const std::vector<TURNServer> three = {
      {{"turn:a.example:3478"}, "ua", "pa"},
      {{"turn:b.example:3478", "turns:b.example:5349"}, "ub", "pb"},
      {{"turn:c.example:3478?transport=tcp"}, "uc", "pc"},
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> stun;
    std::vector<TURNServer> turn;
    std::vector<ICEServer> want;
  };
  const ICEServer defaults{defaultSTUN, "", ""};
  const std::vector<Case> cases = {
      {"default STUN, no TURN", std::nullopt, {}, {defaults}},
      {"default STUN, three TURN", std::nullopt, three,
       {defaults,
        {{"turn:a.example:3478"}, "ua", "pa"},
        {{"turn:b.example:3478", "turns:b.example:5349"}, "ub", "pb"},
        {{"turn:c.example:3478?transport=tcp"}, "uc", "pc"}}},
      {"no STUN, one TURN", std::vector<std::string>{}, {three[0]}, {{{"turn:a.example:3478"}, "ua", "pa"}}},
      {"own STUN", std::vector<std::string>{"stun:127.0.0.1:3478"}, {}, {{{"stun:127.0.0.1:3478"}, "", ""}}},
      {"nothing", std::vector<std::string>{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(iceServers(c.stun, c.turn), c.want) << c.name;
  ASSERT_EQ(defaultSTUN.size(), 2u);
  EXPECT_NE(defaultSTUN[0].find(":19302"), std::string::npos);
  EXPECT_NE(defaultSTUN[1].find(":3478"), std::string::npos);
}

TEST(PeerConn, LoopbackOnlyOfferCarriesOnlyLoopbackCandidates) {
  EnvVar loopback("1");
  auto pc = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto offer = (*pc)->CreateOffer(Guard());
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  EXPECT_NE(offer->find("webrtc-datachannel"), std::string::npos) << *offer;
  const auto addrs = CandidateAddresses(*offer);
  ASSERT_FALSE(addrs.empty()) << *offer;
  for (const auto& a : addrs) EXPECT_EQ(a, "127.0.0.1") << *offer;
  EXPECT_FALSE((*pc)->Close());
}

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

TEST(PeerConn, MuxWaitEndsWithTheContextBeforeTheChannelOpens) {
  auto pc = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto mux = (*pc)->Mux(ctx);
  ASSERT_FALSE(mux.ok());
  EXPECT_TRUE(mux.error().Is(base::kCanceled)) << mux.error().Text();
  EXPECT_EQ((*pc)->SelectedCandidatePair(), "");
}

TEST(PeerConn, BadDescriptionsFailWithTheirStep) {
  auto offerer = PeerConn::NewOfferer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(offerer.ok());
  base::Error err = (*offerer)->SetAnswer("not a session description");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rtc: set remote answer: ", 0), 0u) << err.Text();

  auto answerer = PeerConn::NewAnswerer(kNoSTUN, {}, 0s, nullptr);
  ASSERT_TRUE(answerer.ok());
  auto answer = (*answerer)->AcceptOffer(Guard(), "v=0\r\n");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text().rfind("rtc: set remote offer: ", 0), 0u) << answer.error().Text();
}

TEST(PeerConn, BadIceServerFailsTheConnection) {
  auto pc = PeerConn::NewOfferer(std::vector<std::string>{"http://not-a-stun-url"}, {}, 0s, nullptr);
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Text().rfind("rtc: new peer connection: ", 0), 0u) << pc.error().Text();
}

TEST(PeerConn, ManyConcurrentStreamsAreByteExactBothWays) {
  EnvVar loopback("1");
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c, Echo));
  EXPECT_EQ(c.offerer->SelectedCandidatePair(), "host");

  constexpr int kStreams = 24;
  constexpr std::size_t kSize = 300 * 1024;
  std::vector<base::Bytes> got(kStreams);
  std::vector<base::Error> errs(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto ctx = Guard();
      auto st = c.omux->OpenStream(mux::kindForward, {});
      if (!st.ok()) {
        errs[i] = st.error();
        return;
      }
      std::shared_ptr<mux::Stream> s = *st;
      const base::Bytes data = RandomBytes(kSize, static_cast<std::uint32_t>(i));
      std::thread writer([&] {
        // Uneven writes, so frames of all sizes cross the channel.
        std::mt19937 rng(static_cast<std::uint32_t>(1000 + i));
        for (std::size_t off = 0; off < data.size();) {
          const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % 40000);
          if (s->Write(ctx, data.data() + off, n).err) return;
          off += n;
        }
        s->CloseWrite();
      });
      std::uint8_t buf[8192];
      for (;;) {
        mux::IoResult r = s->Read(ctx, buf, sizeof buf);
        got[i].insert(got[i].end(), buf, buf + r.n);
        if (r.err) {
          if (!r.err.Is(mux::kEOF)) errs[i] = r.err;
          break;
        }
      }
      writer.join();
      if (got[i] != data) errs[i] = base::Error::New("stream " + std::to_string(i) + ": echo differs");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(got[i].size(), kSize) << "stream " << i;
  }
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

TEST(PeerConn, StreamsOpenFromTheAnsweringEndToo) {
  EnvVar loopback("1");
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c, nullptr));
  // The offering end has no handler: its streams are registered and never
  // read, so only the open itself and the ids are checked here.
  auto st = c.amux->OpenStream(mux::kindShell, {});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ((*st)->ID(), 2u);
  auto st2 = c.omux->OpenStream(mux::kindShell, {});
  ASSERT_TRUE(st2.ok()) << st2.error().Text();
  EXPECT_EQ((*st2)->ID(), 1u);
}

// One side ends the channel, by closing its multiplexer (which closes the
// data channel) or its whole peer connection: the other side's multiplexer
// ends and its streams read the end.
TEST(PeerConn, ClosingOneSideEndsTheOthersMultiplexer) {
  EnvVar loopback("1");
  for (const bool wholeConnection : {false, true}) {
    SCOPED_TRACE(wholeConnection ? "peer connection closed" : "multiplexer closed");
    std::shared_ptr<mux::Stream> remote;
    std::mutex mu;
    std::condition_variable cv;
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c, [&](std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
      std::lock_guard lk(mu);
      remote = std::move(st);
      cv.notify_all();
    }));
    auto ctx = Guard();
    auto st = c.omux->OpenStream(mux::kindForward, {});
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Write(ctx, reinterpret_cast<const std::uint8_t*>("hi"), 2).err);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kHangGuard, [&] { return remote != nullptr; }));
    }

    if (wholeConnection) {
      ASSERT_FALSE(c.offerer->Close());
    } else {
      ASSERT_FALSE(c.omux->Close());
    }
    ASSERT_TRUE(c.amux->Done().WaitFor(kHangGuard)) << "the answering multiplexer did not end";

    std::uint8_t buf[16];
    mux::IoResult r = remote->Read(ctx, buf, sizeof buf);
    ASSERT_EQ(r.n, 2u);
    r = remote->Read(ctx, buf, sizeof buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(mux::kEOF)) << r.err.Text();
    auto late = c.amux->OpenStream(mux::kindForward, {});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().Is(mux::kMuxClosed));
    EXPECT_TRUE(c.omux->Done().WaitFor(kHangGuard));
  }
}

// Two connections in raw-channel mode joined on loopback, their channels
// open; both connections close with the pair.
struct RawPair {
  std::shared_ptr<PeerConn> o, a;
  base::Context ctx;
  std::optional<RawChannel> out, in;
  ~RawPair() {
    if (o) (void)o->Close();
    if (a) (void)a->Close();
  }
};

void ConnectRaw(const Config& offerer, const Config& answerer, RawPair& p) {
  auto o = PeerConn::New(offerer, true);
  auto a = PeerConn::New(answerer, false);
  ASSERT_TRUE(o.ok() && a.ok());
  p.o = *o;
  p.a = *a;
  p.ctx = Guard();
  auto offer = p.o->CreateOffer(p.ctx);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  auto answer = p.a->AcceptOffer(p.ctx, *offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_FALSE(p.o->SetAnswer(*answer));
  auto out = p.o->Channel(p.ctx);
  auto in = p.a->Channel(p.ctx);
  ASSERT_TRUE(out.ok() && in.ok());
  p.out = *out;
  p.in = *in;
}

// The stack queues at most 16 MiB per channel and closes the channel when a
// send would overflow that. A writer that keeps to the drain wait never gets
// there, however far it runs ahead of the network, and is woken each time
// the queue has drained.
TEST(PeerConn, DrainWaitKeepsAFastWriterWithinTheChannelQueue) {
  EnvVar loopback("1");
  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(cfg, cfg, p));
  auto& ctx = p.ctx;
  auto& out = p.out;
  auto& in = p.in;

  constexpr std::uint32_t kMessages = 2048;  // 32 MiB
  std::atomic<std::uint32_t> received{0};
  base::Error readErr;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(mux::kReadBufferSize);
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      mux::IoResult r = in->transport->Recv(ctx, buf.data(), buf.size());
      if (r.err || r.n != 16384 || std::memcmp(buf.data(), &i, sizeof i) != 0) {
        readErr = r.err ? r.err : base::Error::New("message " + std::to_string(i) + " out of order or cut");
        return;
      }
      received = i + 1;
    }
  });
  std::stop_source never;
  std::vector<std::uint8_t> msg(16384, 0x5a);
  base::Error sendErr;
  for (std::uint32_t i = 0; i < kMessages && !sendErr; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    sendErr = out->drain(ctx, never.get_token());
    if (!sendErr) sendErr = out->transport->Send(msg.data(), msg.size());
  }
  EXPECT_FALSE(sendErr) << sendErr.Text();
  reader.join();
  EXPECT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(received.load(), kMessages);
}

// A peer that sends past what the reader takes (it ignores its credit) ends
// the channel instead of growing the queue without bound.
TEST(PeerConn, AnInboundQueuePastItsLimitEndsTheChannel) {
  EnvVar loopback("1");
  Config cfg;
  cfg.STUN = kNoSTUN;
  cfg.RawChannel = true;
  Config limited = cfg;
  limited.InboundLimit = 1 << 20;
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(cfg, limited, p));
  auto& ctx = p.ctx;
  auto& out = p.out;
  auto& in = p.in;

  // Within the limit everything waits for the reader.
  std::vector<std::uint8_t> msg(16384, 0x5a);
  std::stop_source never;
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(out->drain(ctx, never.get_token()));
    ASSERT_FALSE(out->transport->Send(msg.data(), msg.size()));
  }
  std::vector<std::uint8_t> buf(mux::kReadBufferSize);
  mux::IoResult r = in->transport->Recv(ctx, buf.data(), buf.size());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, msg.size());
  // Far past it, with nothing read meanwhile: most of it has reached the
  // other end by the time the last send returns (the sender's queue stays
  // within the drain level), so the reader gets the overflow, not the data.
  for (int i = 0; i < 200; ++i) {
    if (out->drain(ctx, never.get_token()) || out->transport->Send(msg.data(), msg.size())) break;
  }
  base::Error end;
  int read = 1;
  for (; read < 260 && !end; ++read) end = in->transport->Recv(ctx, buf.data(), buf.size()).err;
  EXPECT_LT(read, 260);
  EXPECT_TRUE(end.Is(kInboundOverflow)) << end.Text();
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

  PipedChild peer({python, testsupport::SourceDir().string() + "/tests/rtc/aiortc_echo.py"});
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
