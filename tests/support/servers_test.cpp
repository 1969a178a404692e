// The third-party servers the fixtures start on a port named in advance:
// when another program holds that port by the time the server binds, the
// fixture starts the server again on another one instead of handing the
// test a server that is not there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/socket.hpp"
#include "support/coturn.hpp"
#include "support/ports.hpp"
#include "support/sshd.hpp"

namespace tindrell {
namespace {

// Hands out first a port another listener holds (for TCP only, as the
// program that took coturn's port did), then free ones; counts the calls.
struct TakenFirst {
  std::shared_ptr<net::TCPListener> holder;
  int taken = 0;
  int calls = 0;

  TakenFirst() {
    taken = testsupport::FreeLoopbackPort();
    auto ln = net::ListenTCP("127.0.0.1:" + std::to_string(taken));
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    if (ln.ok()) holder = *ln;
  }
  std::function<int()> Picker() {
    return [this] { return calls++ == 0 ? taken : testsupport::FreeLoopbackPort(); };
  }
};

TEST(ServerFixtures, CoturnStartsOnAnotherPortWhenItsOwnIsTaken) {
  if (auto missing = testsupport::Coturn::Missing(); !missing.empty()) FAIL() << missing;
  struct Case {
    const char* name;
    bool secret;
  };
  for (const Case c : {Case{"user and password", false}, Case{"shared secret", true}}) {
    SCOPED_TRACE(c.name);
    TakenFirst ports;
    ASSERT_TRUE(ports.holder);
    testsupport::Coturn turn;
    turn.PickPortsWith(ports.Picker());
    ASSERT_TRUE(c.secret ? turn.StartWithSecret("s3cret") : turn.Start("op", "pass")) << turn.Output();
    EXPECT_NE(turn.port(), ports.taken) << turn.Output();
    EXPECT_EQ(ports.calls, 2);
    EXPECT_EQ(turn.Output().find("Cannot bind"), std::string::npos) << turn.Output();
    EXPECT_EQ(turn.URL(), "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp");
  }
}

TEST(ServerFixtures, SshdStartsOnAnotherPortWhenItsOwnIsTaken) {
  TakenFirst ports;
  ASSERT_TRUE(ports.holder);
  testsupport::Sshd sshd;
  sshd.PickPortsWith(ports.Picker());
  const auto started = sshd.Start();
  if (started.skip) GTEST_SKIP() << started.why;
  ASSERT_TRUE(started.ok) << started.why;
  EXPECT_NE(sshd.port(), ports.taken);
  EXPECT_EQ(ports.calls, 2);
  EXPECT_NE(sshd.Output().find("Server listening on 127.0.0.1 port " + std::to_string(sshd.port())),
            std::string::npos)
      << sshd.Output();
}

}  // namespace
}  // namespace tindrell
