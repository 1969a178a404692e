// The ports the fixtures hand out: outside the system's own range, one
// process's at a time, and dead ports that stay dead.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "net/socket.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace tindrell {
namespace {

using namespace std::chrono_literals;

// The first port the system hands out by itself (listen(0), connect()).
unsigned FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  in >> low >> high;
  return low;
}

bool Binds(std::uint16_t port) {
  auto ln = net::ListenTCP("127.0.0.1:" + std::to_string(port));
  if (!ln.ok()) return false;
  (*ln)->Close();
  return true;
}

// A port taken between a test's choice and its server's bind was the cause
// of failures on a busy machine: a port from the system's own range had been
// let go and was handed to the next program that asked.
TEST(TestPorts, AreFreeDistinctAndBelowThePortsTheSystemHandsOut) {
  const unsigned ephemeral = FirstEphemeralPort();
  ASSERT_GT(ephemeral, 0u);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t port = testsupport::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, ephemeral) << "a port the system may hand to anyone";
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    EXPECT_TRUE(Binds(port)) << port;
  }
  // Runs of ports for servers that take several.
  const std::uint16_t run = testsupport::ReserveLoopbackPorts(5);
  ASSERT_NE(run, 0);
  for (std::uint16_t p = run; p < run + 5; ++p) EXPECT_EQ(seen.count(p), 0u) << p;
}

// Another test process asking for ports from a range that holds this one's
// is handed only the others.
TEST(TestPorts, AreHandedToOneProcessAtATime) {
  const std::uint16_t held = testsupport::ReserveLoopbackPorts(3);
  ASSERT_NE(held, 0);
  const unsigned last = held + 5u;
  setenv("TINDRELL_TEST_PORTS", (std::to_string(held) + "-" + std::to_string(last)).c_str(), 1);
  testsupport::ChildProcess other;
  ASSERT_TRUE(other.Start({(testsupport::BinaryDir() / "tests" / "port_claimer").string(), "6"}));
  unsetenv("TINDRELL_TEST_PORTS");
  for (int i = 0; i < 500 && other.Running(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(other.Running());
  std::istringstream lines(other.Output());
  std::vector<unsigned> got;
  for (unsigned p; lines >> p;) got.push_back(p);
  ASSERT_EQ(got.size(), 6u) << other.Output();
  int handed = 0;
  for (const unsigned p : got) {
    if (p == 0) continue;
    ++handed;
    EXPECT_GE(p, held + 3u) << "one of this process's ports went to another";
    EXPECT_LE(p, last);
  }
  // The three beyond this process's are its unless a third test holds them.
  EXPECT_LE(handed, 3);
  EXPECT_EQ(got.back(), 0u) << "a range of six was handed out more than six times";
}

// A port nobody listens on, for tests of refused targets: refused for as long
// as it is held, and nobody else can start listening on it meanwhile.
TEST(TestPorts, ADeadPortRefusesAndCannotBeTaken) {
  testsupport::DeadPort dead;
  ASSERT_NE(dead.Port(), 0);
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto c = net::DialTCP(ctx, "127.0.0.1", dead.Port());
    cancel();
    EXPECT_FALSE(c.ok()) << "something accepted on " << dead.Port();
    EXPECT_FALSE(Binds(dead.Port()));
  }
}

}  // namespace
}  // namespace tindrell
