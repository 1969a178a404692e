// A build without a WebRTC stack (the Windows build for now): every button
// that would open a tunnel says so in words and dials nothing.
#include "app/tunnels/buildtunnels.hpp"
#include "fixture.hpp"

using namespace guitest;

namespace {

class NoTunnels : public AppGui {};

TEST_F(NoTunnels, EveryTunnelButtonSaysThisBuildHasNone) {
  ASSERT_FALSE(app::kBuildHasTunnels) << "this test is for builds without a WebRTC stack";
  auto sim = Machine(agent_->pubkey(), "sim", "2026-01-01T00:00:00Z");
  sim.capabilities = {"exec.run", "exec.sh", "proxy", "wisp"};
  Seed({sim});
  auto& a = Start();
  ASSERT_TRUE(a.waitConnected(20s));
  Select("sim");
  for (const char* button : {"rdpBtn", "sshBtn", "socksBtn", "wispBtn", "tunnelsBtn", "shellBtn"}) {
    ModalAnswer box(Press(QMessageBox::Ok));
    Click(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.answered(); }, 5000)) << button << ": no box; status " << StatusLine();
    EXPECT_EQ(box.title(), app::kNoTunnelsTitle) << button;
    EXPECT_EQ(box.text(), app::kNoTunnelsText) << button;
  }
  // Nothing was dialled: a dial, even a failed one, is in the activity log.
  for (const auto& e : Activity()) {
    EXPECT_EQ(e.rfind("tunnel|", 0), std::string::npos) << e;
    EXPECT_EQ(e.rfind("forward|", 0), std::string::npos) << e;
  }
}

}  // namespace
