// The tunnel buttons under Wine, against the agent simulator's WebRTC peer
// outside Wine: Open RDP starts mstsc with the .rdp file it wrote, Open SSH
// starts cmd running ssh, and the SOCKS5 proxy carries a client to a
// service behind the machine. The app starts "mstsc" and "cmd" from the
// system folder and nowhere else, and ssh from the system's OpenSSH folder
// first, so copies of argv_recorder.exe stand in for them there, in the
// system folder of the Wine prefix the test owns, for as long as the suite
// runs (Wine's own cmd.exe is put back after), and write the arguments
// they got. Each forward also carries bytes to an
// echo server the simulator maps the machine's port to.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <sstream>

#include "fixture.hpp"
#include "launch/launch.hpp"
#include "mux/conn.hpp"
#include "net/socket.hpp"
#include "platform/os/win_util.hpp"
#include "rtc/peerconn.hpp"
#include "support/tcp.hpp"
#include "turn/config.hpp"
#include "turn/minter.hpp"
#include "windows/argv_record.hpp"
#include "wintunnels.hpp"

using namespace guitest;

namespace {

// Writes `message` on the connection and reads as many bytes back.
std::string Echoed(const std::shared_ptr<net::TCPConn>& conn, const std::string& message) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  if (auto w = conn->Write(ctx, reinterpret_cast<const std::uint8_t*>(message.data()), message.size()); w.err) {
    return "write: " + w.err.Text();
  }
  std::string got(message.size(), '\0');
  const base::Error e = mux::ReadFull(ctx, *conn, reinterpret_cast<std::uint8_t*>(got.data()), got.size());
  cancel();
  return e ? "read: " + e.Text() : got;
}

std::string EchoedAt(int port, const std::string& message) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(port));
  cancel();
  if (!conn.ok()) return "dial: " + conn.error().Text();
  std::string got = Echoed(*conn, message);
  (*conn)->Close();
  return got;
}

// A SOCKS5 client without authentication: CONNECT to 127.0.0.1:target
// through the proxy at 127.0.0.1:proxy, then the echo of `message`.
std::string EchoedThroughSocks(int proxy, std::uint16_t target, const std::string& message) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto conn = net::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(proxy));
  if (!conn.ok()) return "dial: " + conn.error().Text();
  auto exchange = [&](std::vector<std::uint8_t> send, std::size_t answer) -> base::Result<std::vector<std::uint8_t>> {
    if (auto w = (*conn)->Write(ctx, send.data(), send.size()); w.err) return w.err;
    std::vector<std::uint8_t> got(answer);
    if (base::Error e = mux::ReadFull(ctx, **conn, got.data(), got.size())) return e;
    return got;
  };
  auto hello = exchange({0x05, 0x01, 0x00}, 2);
  if (!hello.ok()) return "greeting: " + hello.error().Text();
  if (*hello != std::vector<std::uint8_t>{0x05, 0x00}) return "the proxy refused no authentication";
  auto reply = exchange({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                         static_cast<std::uint8_t>(target & 0xff)},
                        10);
  cancel();
  if (!reply.ok()) return "connect: " + reply.error().Text();
  if ((*reply)[0] != 0x05 || (*reply)[1] != 0x00) return "CONNECT answered " + std::to_string((*reply)[1]);
  std::string got = Echoed(*conn, message);
  (*conn)->Close();
  return got;
}

class WindowsTunnels : public WindowsSimGui {
 protected:
  static void SetUpTestSuite() {
    WindowsSimGui::SetUpTestSuite();
    wchar_t sys[MAX_PATH + 1] = {};
    const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH + 1);
    bin_ = new fs::path(std::wstring(sys, n));
    // Wine runs its built-in cmd in place of any cmd.exe in the system
    // folder unless the starting process was told otherwise when it began
    // (cmd.exe=n in its WINEDLLOVERRIDES: tests/app/ctest.cmake).
    for (const wchar_t* name : {L"mstsc.exe", L"cmd.exe"}) {
      const fs::path file = *bin_ / name;
      if (fs::exists(file)) fs::rename(file, fs::path(file) += kKept);
      fs::copy_file(Here() / L"argv_recorder.exe", file);
    }
    // Wine has no OpenSSH of its own.
    sshMade_ = fs::create_directory(*bin_ / L"OpenSSH");
    fs::copy_file(Here() / L"argv_recorder.exe", *bin_ / L"OpenSSH" / L"ssh.exe", fs::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    WindowsSimGui::TearDownTestSuite();
    for (const wchar_t* name : {L"mstsc.exe", L"cmd.exe"}) {
      const fs::path file = *bin_ / name;
      std::error_code ec;
      fs::remove(file, ec);
      fs::remove(fs::path(file) += L".args", ec);
      fs::remove(fs::path(file) += L".line", ec);
      if (fs::exists(fs::path(file) += kKept)) fs::rename(fs::path(file) += kKept, file, ec);
    }
    std::error_code ec;
    if (sshMade_) {
      fs::remove_all(*bin_ / L"OpenSSH", ec);
    } else {
      fs::remove(*bin_ / L"OpenSSH" / L"ssh.exe", ec);
    }
    delete bin_;
    bin_ = nullptr;
  }

  // The arguments a stand-in got at its last start, waiting for them.
  std::vector<std::string> ArgsOf(const wchar_t* program) {
    const fs::path file = *bin_ / (std::wstring(program) + L".args");
    std::optional<std::string> text;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (text = testsupport::ReadRecord(file)).has_value(); }, 20000))
        << "nothing started " << Narrow(program);
    fs::remove(file);
    return testsupport::ParseArgvRecord(text.value_or(""));
  }
  static std::string Narrow(const std::wstring& w) { return platform::win::Narrow(w); }

  // Where the system's own program waits while its stand-in is in place.
  static constexpr const wchar_t* kKept = L".wine-own";
  static inline fs::path* bin_ = nullptr;
  static inline bool sshMade_ = false;
};

TEST_F(WindowsTunnels, OpenRdpStartsMstscWithTheRdpFileOfItsTunnel) {
  testsupport::EchoServer rdp;
  StartWithMachine({"--rtc-loopback-only", "--agent-user", "maren", "--rtc-map", "3389=" + std::to_string(rdp.Port())});
  Click("rdpBtn");
  ASSERT_TRUE(WaitStatusLine("RDP ready on 127.0.0.1:", 90000)) << StatusLine() << "\n" << sim_->Output();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_GT(port, 0) << StatusLine();
  const auto args = ArgsOf(L"mstsc.exe");
  ASSERT_EQ(args.size(), 1u);
  const fs::path file(platform::win::Widen(args[0]));
  EXPECT_EQ(file.extension(), ".rdp") << args[0];
  EXPECT_EQ(Narrow(file.filename().wstring()), launch::rdpFileName(port, "sim"));
  const std::string contents = Slurp(file);
  EXPECT_NE(contents.find("full address:s:127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << contents;
  EXPECT_NE(contents.find("username:s:maren\r\n"), std::string::npos) << contents;
  // The address in the file is the tunnel to the machine's port 3389.
  EXPECT_EQ(EchoedAt(port, "rdp through the tunnel"), "rdp through the tunnel");
}

TEST_F(WindowsTunnels, OpenSshStartsCmdRunningSshThroughItsTunnel) {
  testsupport::EchoServer sshd;
  StartWithMachine({"--rtc-loopback-only", "--agent-user", "maren", "--rtc-map", "22=" + std::to_string(sshd.Port())});
  Click("sshBtn");
  ASSERT_TRUE(WaitStatusLine("SSH ready on 127.0.0.1:", 90000)) << StatusLine() << "\n" << sim_->Output();
  const int port = PortIn(StatusLine(), "127.0.0.1:");
  ASSERT_GT(port, 0) << StatusLine();
  ArgsOf(L"cmd.exe");
  // A console of its own that stays open, cmd and ssh named by their full
  // paths (cmd drops the outer pair of quotes after /k), and ssh's
  // arguments.
  const std::string cmd = Narrow((*bin_ / L"cmd.exe").wstring()), ssh = Narrow((*bin_ / L"OpenSSH\\ssh.exe").wstring());
  EXPECT_EQ(Slurp(*bin_ / L"cmd.exe.line"),
            "\"" + cmd + "\" /c start \"\" \"" + cmd + "\" /k \"\"" + ssh + "\" -o HostKeyAlias=tindrell-" +
                sim_->pubkey().substr(0, 12) + " -p " + std::to_string(port) + " maren@127.0.0.1\"");
  fs::remove(*bin_ / L"cmd.exe.line");
  EXPECT_EQ(EchoedAt(port, "ssh through the tunnel"), "ssh through the tunnel");
}

TEST_F(WindowsTunnels, TheSocksProxyCarriesAClientToAServiceBehindTheMachine) {
  testsupport::EchoServer service;
  StartWithMachine({"--rtc-loopback-only"});
  ModalAnswer box(Press(QMessageBox::Ok));
  Click("socksBtn");
  ASSERT_TRUE(QTest::qWaitFor([&] { return box.answered(); }, 90000)) << StatusLine() << "\n" << sim_->Output();
  EXPECT_EQ(box.title(), "Proxy ready");
  const int port = PortIn(box.text(), "Proxy ready at 127.0.0.1:");
  ASSERT_GT(port, 0) << box.text();
  EXPECT_EQ(EchoedThroughSocks(port, service.Port(), "through the proxy"), "through the proxy");
  // The proxy takes a second client as well.
  EXPECT_EQ(EchoedThroughSocks(port, service.Port(), "and once more"), "and once more");
}

}  // namespace
