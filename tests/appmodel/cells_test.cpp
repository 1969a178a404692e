/*
 * Builds one row for each of four tables (services, activity, approvals and machines) and asks the
 * cell functions for its columns by index. Rows are filled by hand, with control characters
 * planted in text that a machine supplies, and nothing is read from disk or a clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "appmodel/activity/activityrows.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "appmodel/files/files.hpp"
#include "appmodel/rows.hpp"

namespace tindrell::app {
namespace {

using namespace std::chrono_literals;

// The tables' cells as the windows show them: what a machine says about
// itself never carries a control character into a cell, each column shows
// its own field, and a column past the last is empty.
TEST(TableCells, EachColumnItsFieldAndMachineTextsMadeVisible) {
  proto::ServiceInfo svc;
  svc.name = "sshd\x1b[2J";
  svc.status = "running";
  svc.display_name = "Open\nSSH";
  // Pins the column count, so that index 3 below really is the first one past the end. Adding a
  // column stops the test here.
  ASSERT_EQ(kServiceColumns.size(), 3u);
  EXPECT_EQ(serviceCellText(svc, 0).find('\x1b'), std::string::npos);
  EXPECT_EQ(serviceCellText(svc, 0).rfind("sshd", 0), 0u);
  EXPECT_EQ(serviceCellText(svc, 1), "running");
  EXPECT_EQ(serviceCellText(svc, 2).find('\n'), std::string::npos);
  EXPECT_EQ(serviceCellText(svc, 3), "");

  // Filled by position, so the order of the struct's fields matters.
  const activityRow act{"2026-12-16 11:20:05", "run", "web1", "uptime", "ok", "1.2s"};
  ASSERT_EQ(kActivityColumns.size(), 6u);
  const char* const wantActivity[] = {"2026-12-16 11:20:05", "run", "web1", "uptime", "ok", "1.2s"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(activityCellText(act, c), wantActivity[c]) << c;
  EXPECT_EQ(activityCellText(act, 6), "");

  enroll::PendingApproval a;
  // A hex escape swallows every hex digit after it, so the character following one must not be 0-9
  // or a-f.
  a.Hello.hostname = "lab\x07pc";
  a.Hello.os = "linux";
  a.Hello.arch = "amd64";
  a.At = base::FromUnixSeconds(1'700'000'000);
  // The current time is passed in, so a wait of 90s gives the same text on every run.
  const auto now = a.At + 90s;
  ASSERT_EQ(kApprovalColumns.size(), 3u);
  EXPECT_EQ(approvalCellText(a, now, 0).find('\x07'), std::string::npos);
  EXPECT_EQ(approvalCellText(a, now, 1), approvalSystem(a.Hello));
  EXPECT_EQ(approvalCellText(a, now, 2), approvalWaited(a.At, now));
  EXPECT_EQ(approvalCellText(a, now, 3), "");

  peerRow p;
  p.name = "db\x1b]0;x\x07";
  p.tags = {"prod"};
  p.status = "connected · 85ms";
  ASSERT_EQ(kPeerColumns.size(), 2u);
  const std::string name = peerCellText(p, 0);
  EXPECT_EQ(name.find('\x1b'), std::string::npos);
  // Tags share the name's cell, in brackets.
  EXPECT_NE(name.find("[prod]"), std::string::npos) << name;
  EXPECT_EQ(peerCellText(p, 1), "connected · 85ms");
  EXPECT_EQ(peerCellText(p, 2), "");
}

}  // namespace
}  // namespace tindrell::app
