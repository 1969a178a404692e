#include <gtest/gtest.h>

#include <thread>

#include "appmodel/shell/inputqueue.hpp"
#include "appmodel/tunnels/tunnels.hpp"
#include "launch/launch.hpp"

namespace tindrell::app {
namespace {

state::PeerRecord Record(std::string os, std::vector<std::string> caps) {
  state::PeerRecord r;
  r.peer_pubkey = std::string(64, 'a');
  r.name = "m";
  r.os = std::move(os);
  r.capabilities = std::move(caps);
  return r;
}

TEST(TunnelRows, ServeForFollowsGatesPresetsAndOwnForwards) {
  const auto onLinux = Record("linux", {"exec.run"});
  const auto full = Record("", {"proxy", "wisp"});
  const std::vector<tunnel::customForward> own = {{" web ", 8080, " 10.0.0.5 ", 80}};
  struct Case {
    const char* name;
    bool custom;
    int index;
    const state::PeerRecord& r;
    int port;  // -1: none
  } cases[] = {
      {"SSH", false, -1, onLinux, 2221},
      {"RDP", false, -1, full, 3391},
      {"SOCKS5", false, -1, onLinux, -1},  // no proxy gate
      {"SOCKS5", false, -1, full, 1081},
      {"WISP", false, -1, onLinux, -1},
      {"WISP", false, -1, full, launch::wispPortFor(full.peer_pubkey)},
      {"web", true, 0, onLinux, 8080},
      {"web", true, 1, onLinux, -1},  // gone from the list
      {"nope", false, -1, full, -1},
  };
  for (const auto& c : cases) {
    auto got = serveFor(c.name, c.custom, c.index, c.r, own);
    EXPECT_EQ(got ? got->defaultPort : -1, c.port) << c.name << " " << c.index;
    if (got) { EXPECT_TRUE(got->fn) << c.name; }
  }
  EXPECT_EQ(presetNamesForRecord(onLinux), (std::vector<std::string>{"SSH"}));
  EXPECT_EQ(presetNamesForRecord(full), (std::vector<std::string>{"RDP", "SSH", "SOCKS5", "WISP"}));
}

TEST(TunnelRows, CellsAndPortAnswers) {
  tunnel::forwardRow row{"we\x1b[2Jb", true, 0, 0, "127.0.0.1:80", tunnel::forwardOpening};
  EXPECT_EQ(forwardCellText(row, 0).find('\x1b'), std::string::npos);
  EXPECT_EQ(forwardCellText(row, 1), "—");
  row.localPort = 4000;
  EXPECT_EQ(forwardCellText(row, 1), "127.0.0.1:4000");
  EXPECT_EQ(forwardCellText(row, 3), "Opening…");

  struct Case {
    const char* answer;
    portAnswer::kind what;
    int port;
  } cases[] = {{"", portAnswer::clear, 0},       {"  ", portAnswer::clear, 0},    {" 2300 ", portAnswer::set, 2300},
               {"65535", portAnswer::set, 65535}, {"0", portAnswer::invalid, 0},  {"65536", portAnswer::invalid, 0},
               {"22a", portAnswer::invalid, 0},   {"-5", portAnswer::invalid, 0}, {"1e3", portAnswer::invalid, 0}};
  for (const auto& c : cases) {
    const portAnswer a = parsePortAnswer(c.answer);
    EXPECT_EQ(a.what, c.what) << '"' << c.answer << '"';
    if (c.what == portAnswer::set) { EXPECT_EQ(a.port, c.port); }
  }
}

TEST(TunnelRows, ColumnTitlesNameThisComputerAsLinuxDoes) {
  const std::vector<std::string> titles = {std::string(forwardColumnTitle(0)), std::string(forwardColumnTitle(1)),
                                           std::string(forwardColumnTitle(2)), std::string(forwardColumnTitle(3))};
  EXPECT_EQ(titles, (std::vector<std::string>{"Forward", "On this computer", "On the machine", "State"}));
}

TEST(ShellInput, QueuesWithoutWaitingAndEndsAfterWhatWasQueued) {
  shellInput in;
  EXPECT_TRUE(in.write(shellLine("dir")));
  EXPECT_TRUE(in.write(shellLine("")));
  std::uint8_t buf[16];
  auto r = in.Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_FALSE(r.err);
  // shellLine adds a line break, so the empty line is a single one. Both writes come out in one
  // Read, 4 bytes and then 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "dir\n\n");

  // A reader waiting for input is woken by the next line, then by the close.
  std::string got;
  base::Error end;
  std::thread reader([&] {
    for (;;) {
      // A buffer of 2 bytes spreads the 6-byte line over at least three reads. The bytes are added
      // before the error is looked at, so none are lost at the end.
      auto k = in.Read(base::Context::Background(), buf, 2);
      got.append(reinterpret_cast<char*>(buf), k.n);
      if (k.err) {
        end = k.err;
        return;
      }
    }
  });
  EXPECT_TRUE(in.write("ls -l\n"));
  in.close();
  // Closing a second time must do no harm.
  in.close();
  // The reader thread changes got and end without a lock, so they may be looked at only after the
  // join.
  reader.join();
  EXPECT_EQ(got, "ls -l\n");
  EXPECT_TRUE(end.Is(mux::kEOF)) << end.Text();
  EXPECT_FALSE(in.write("late\n"));

  // A cancelled reader returns the context's error.
  shellInput idle;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel may come before or after Read starts to wait, and both orders must end it with an
  // error and no bytes.
  std::thread later([c = cancel] { c(); });
  auto k = idle.Read(ctx, buf, sizeof buf);
  later.join();
  EXPECT_EQ(k.n, 0u);
  EXPECT_TRUE(k.err);
}

TEST(ShellInput, RefusesInputBeyondItsLimit) {
  shellInput in;
  // Nothing is read in between, so the queue is exactly full: the limit itself is accepted and one
  // more byte is refused.
  EXPECT_TRUE(in.write(std::string(kShellInputLimit, 'x')));
  EXPECT_FALSE(in.write("y"));
}

}  // namespace
}  // namespace tindrell::app
