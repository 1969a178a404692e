// What the Windows GUI tests of the tunnels share: a simulator of the
// test's own whose machine is the only one in the list, and clients that
// reach services behind it through the app's loopback listeners.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <QDialog>
#include <QPointer>

#include <fstream>
#include <iterator>
#include <thread>

#include "fixture.hpp"
#include "mux/conn.hpp"
#include "net/socket.hpp"
#include "rtc/peerconn.hpp"
#include "turn/config.hpp"

namespace guitest {

// The folder of the test program, where argv_recorder.exe is built too.
inline fs::path Here() {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  return fs::path(std::wstring(buf, n)).parent_path();
}

inline std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int PortIn(const std::string& text, const std::string& after) {
  const auto at = text.find(after);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + after.size());
}

// Sends `message` to 127.0.0.1:port while reading what comes back until the
// other end closes or as many bytes as were sent (`whole`: until it closes)
// arrived. The writer runs beside the reader, so an echo of more than the
// buffers hold cannot stall both ends.
inline std::string Exchange(int port, const std::string& message, bool whole = false) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
  if (!conn.ok()) {
    cancel();
    return "dial: " + conn.error().Text();
  }
  std::string wrote;
  std::thread writer([&, c = *conn] {
    auto w = c->Write(ctx, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    if (w.err) wrote = "write: " + w.err.Text();
  });
  std::string got;
  std::uint8_t buf[16384];
  while (whole || got.size() < message.size()) {
    auto r = (*conn)->Read(ctx, buf, sizeof buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      if (!whole) got = "read after " + std::to_string(got.size()) + " bytes: " + r.err.Text();
      break;
    }
  }
  writer.join();
  (*conn)->Close();
  cancel();
  return wrote.empty() ? got : wrote;
}

// Rejects the dialog when the scope ends, as its Close button would: a
// failed assertion in a ModalAnswer's function then ends the test instead of
// leaving the window open on an event loop that never returns.
class ClosesAtEnd {
 public:
  explicit ClosesAtEnd(QWidget* w) : dialog_(qobject_cast<QDialog*>(w)) {}
  ~ClosesAtEnd() {
    if (dialog_ && dialog_->isVisible()) dialog_->reject();
  }
  ClosesAtEnd(const ClosesAtEnd&) = delete;
  ClosesAtEnd& operator=(const ClosesAtEnd&) = delete;

 private:
  QPointer<QDialog> dialog_;
};

class WindowsSimGui : public AppGui {
 protected:
  static void SetUpTestSuite() {
    setenv(rtc::loopbackOnlyEnv, "1", 1);
    AppGui::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AppGui::TearDownTestSuite();
    unsetenv(rtc::loopbackOnlyEnv);
  }

  // A simulator of this test's own, its machine the only one in the list
  // and selected. The machine list stays off the relays and relay
  // credentials are asked of a local port where nothing listens.
  void StartWithMachine(const std::vector<std::string>& flags,
                        std::vector<std::string> capabilities = {"exec.run", "exec.sh", "proxy"}) {
    sim_ = std::make_unique<testsupport::Agent>();
    ASSERT_TRUE(sim_->Start({relay_->url()}, sandbox_->str(), flags)) << sim_->Output();
    auto r = Machine(sim_->pubkey(), "sim", "2026-01-01T00:00:00Z", {}, "windows");
    r.capabilities = std::move(capabilities);
    Seed({r});
    ASSERT_FALSE(state::setMachineListSync(dir_.str(), false));
    auto settings = state::loadClientSettings(dir_.str());
    settings[std::string(turn::kServiceURLSetting)] = "http://127.0.0.1:9/";
    ASSERT_FALSE(state::saveClientSettings(dir_.str(), settings));
    Start();
    ASSERT_TRUE(app_->waitConnected(20s));
    Select("sim");
  }

  void TearDown() override {
    AppGui::TearDown();
    sim_.reset();
  }

  std::unique_ptr<testsupport::Agent> sim_;
};

}  // namespace guitest
