#include <gtest/gtest.h>

#include "net/relayinfo.hpp"
#include "support/process.hpp"

using namespace tindrell;
using namespace std::chrono_literals;

namespace {

// The document as the test relay serves it, read over HTTP from the relay's
// own address; nothing listening is an error.
TEST(RelayInfoFetch, ReadsTheDocumentTheRelayServes) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay relay;
  ASSERT_TRUE(relay.Start(0, {"--info-max-message", "4096", "--auth"})) << relay.Output();
  ASSERT_EQ(relay.url().rfind("ws://", 0), 0u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto doc = net::FetchRelayInfo(ctx, "http://" + relay.url().substr(5));
  EXPECT_FALSE(net::FetchRelayInfo(ctx, "http://127.0.0.1:1/").ok());
  cancel();
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_NE(doc->find(R"("max_message_length":4096)"), std::string::npos) << *doc;
  EXPECT_NE(doc->find(R"("auth_required":true)"), std::string::npos) << *doc;
}

}  // namespace
