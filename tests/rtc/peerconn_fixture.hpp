// What the peer connection tests share: a hang guard, the loopback-only
// switch, two connected ends in this process and an echoing handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/peerconn.hpp"

namespace tindrell::rtc::peertest {


using namespace std::chrono_literals;

// Only guards against a hang turning into a stuck test run; nothing asserts
// on how long anything takes. Under Wine both ends of a 32 MiB transfer in
// one process take 15-17 s alone and more than 30 s beside other work, so
// the guard leaves room for a loaded machine.
constexpr auto kHangGuard = 120s;

inline base::Context Guard() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
  (void)cancel;
  return ctx;
}

// Sets TINDRELL_RTC_LOOPBACK_ONLY for the life of the object.
class EnvVar {
 public:
#ifdef _WIN32
  // MinGW's C library has no setenv; an empty _putenv_s value removes the
  // variable, so "set but empty" cannot be expressed there.
  explicit EnvVar(const char* value) { _putenv_s(loopbackOnlyEnv, value); }
  ~EnvVar() { _putenv_s(loopbackOnlyEnv, ""); }
#else
  explicit EnvVar(const char* value) { setenv(loopbackOnlyEnv, value, 1); }
  ~EnvVar() { unsetenv(loopbackOnlyEnv); }
#endif
};

// The connection addresses of the candidates in an SDP text.
inline std::vector<std::string> CandidateAddresses(const std::string& sdp) {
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

inline base::Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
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

inline void Connect(Connected& c, mux::StreamHandler onStream) {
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
inline void Echo(std::uint8_t, base::Bytes, std::shared_ptr<mux::Stream> st) {
  auto ctx = Guard();
  st->WriteTo(ctx, *st);
  st->CloseWrite();
}

}  // namespace tindrell::rtc::peertest
