// The join-request watcher fed by hand: `deliver` hands it envelopes the way
// the receive workers do, and a last request from a known machine marks the
// point up to which everything delivered has been looked at (one watcher
// reads its queue in order). Approve and refuse against a real machine are
// in pair_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "enroll/approvals.hpp"
#include "client/session.hpp"
#include "support/transport.hpp"

using namespace tindrell;
using namespace std::chrono_literals;
using base::Context;

namespace {

using testsupport::FakeTransport;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string NewKey() { return nostr::NewIdentity()->PublicKey(); }

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_ += l;
    });
    session_ = *client::Session::NewSession(std::make_shared<const nostr::Identity>(*nostr::NewIdentity()),
                                           std::make_shared<FakeTransport>(), nullptr, logger, nullptr, 0s);
  }
  void TearDown() override { Stop(); }

  void Watch(std::set<std::string> skipped = {}) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel_ = cancel;
    watcher_ = std::thread([this, ctx = ctx, skipped = std::move(skipped)] {
      enroll::WatchApprovals(*session_,
          ctx,
          [this, skipped](const std::string& pk) {
            std::lock_guard lk(mu_);
            asked_.push_back(pk);
            return skipped.count(pk) != 0;
          },
          [this](const enroll::PendingApproval& a) {
            std::lock_guard lk(mu_);
            reported_.push_back(a);
            cv_.notify_all();
          });
    });
  }
  void Stop() {
    cancel_();
    if (watcher_.joinable()) watcher_.join();
  }

  // A join request from `author` announcing `device`.
  void Ask(const std::string& device, const std::string& author, bool code_fields = false) {
    proto::PairHello h;
    h.device_pk = device;
    h.hostname = "host-" + device.substr(0, 6);
    if (code_fields) h.nonce_c = std::string(32, 'a');
    auto env = *proto::NewEnvelope(proto::kTypePairHello, h);
    // The first deliveries may come before the watcher listens.
    for (int i = 0; i < 2000; ++i) {
      if (session_->deliver(env, author, base::SystemNow())) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the watcher took no request";
  }
  void Ask(const std::string& key) { Ask(key, key); }

  // Sends a request from a fresh machine and waits for its report: whatever
  // was delivered before it has been dealt with by then.
  bool Drain() {
    const std::string marker = NewKey();
    Ask(marker);
    std::unique_lock lk(mu_);
    const bool seen = cv_.wait_for(lk, 10s, [&] {
      return std::any_of(reported_.begin(), reported_.end(),
                         [&](const enroll::PendingApproval& a) { return a.DevicePK() == marker; });
    });
    if (seen) markers_.insert(marker);
    return seen;
  }

  // The keys reported so far, in order, without the drain markers.
  std::vector<std::string> Reported() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& a : reported_) {
      if (markers_.count(a.DevicePK()) == 0) out.push_back(a.DevicePK());
    }
    return out;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  std::shared_ptr<client::Session> session_;
  std::thread watcher_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<enroll::PendingApproval> reported_;
  std::vector<std::string> asked_;
  std::set<std::string> markers_;
  std::string log_;
};

TEST_F(Watcher, LeavesCodeAnswersAndForeignKeysAlone) {
  Watch();
  const auto code_answer = NewKey(), stranger = NewKey();
  Ask(code_answer, code_answer, true);  // an answer to a pairing code belongs to Pair
  Ask(NewKey(), stranger);              // a key its sender does not hold
  Ask("", stranger);                    // no key at all
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(Reported().empty());
  EXPECT_NE(Log().find("client: ignoring pair.hello with a mismatched device key"), std::string::npos);
}

// One machine spelling its key in upper and in lower case is one machine: it
// is reported once (as first announced) and the filter is asked once.
TEST_F(Watcher, OneMachineWhateverTheCaseOfItsKey) {
  const auto key = NewKey(), skipped = NewKey();
  Watch({Upper(skipped)});
  Ask(Upper(key), key);
  Ask(key);
  Ask(Upper(key), key);
  Ask(Upper(skipped), skipped);
  Ask(skipped);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Reported(), std::vector<std::string>{Upper(key)});
  const auto asked = Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Upper(key)) + std::count(asked.begin(), asked.end(), key), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Upper(skipped)) + std::count(asked.begin(), asked.end(), skipped),
            1);
}

// Anyone who knows the account's key can send requests from as many keys as
// they like; the machine the operator waits for must still show up.
TEST_F(Watcher, AFloodOfStrangersDoesNotSilenceTheRealMachine) {
  Watch();
  std::vector<std::string> strangers;
  for (int i = 0; i < 60; ++i) {
    strangers.push_back(NewKey());
    Ask(strangers.back());
    Ask(strangers.back());  // each asks twice, as machines repeat themselves
  }
  const auto real = NewKey();
  Ask(real);
  ASSERT_TRUE(Drain()) << "nothing was reported after the flood";
  auto want = strangers;
  want.push_back(real);
  EXPECT_EQ(Reported(), want);
}

// A watch remembers the machines heard from most recently; to make room it
// forgets the one heard from least recently, and says how many it forgot.
TEST(JoinRequestMemory, ForgetsTheMachineHeardFromLeastRecently) {
  const std::string a = NewKey(), b = NewKey(), c = NewKey(), d = NewKey();
  struct Step {
    std::string key;
    bool is_new;
    std::uint64_t forgotten;
  };
  const std::vector<Step> steps = {
      {Upper(a), true, 0},
      {a, false, 0},  // another spelling of the same key
      {b, true, 0},
      {c, true, 0},
      {a, false, 0},  // a repeat makes a the most recent: b is now the oldest
      {d, true, 1},   // full: b goes
      {c, false, 1},
      {b, true, 2},         // b is new again; a goes
      {Upper(a), true, 3},  // and so is a; d goes
      {c, false, 3},
  };
  enroll::JoinRequestMemory memory(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(memory.Hear(steps[i].key), steps[i].is_new);
    EXPECT_EQ(memory.Forgotten(), steps[i].forgotten);
    EXPECT_LE(memory.Size(), 3u);
  }

  enroll::JoinRequestMemory tiny(0);  // keeps at least one machine
  EXPECT_TRUE(tiny.Hear(a));
  EXPECT_FALSE(tiny.Hear(Upper(a)));
  EXPECT_TRUE(tiny.Hear(b));
  EXPECT_TRUE(tiny.Hear(a));
  EXPECT_EQ(tiny.Forgotten(), 2u);
}

// Past what a watch keeps in mind, the oldest machine is forgotten: asking
// again it is reported again, and every report from then on says how many
// machines were forgotten, so the inbox can warn of a flood.
TEST_F(Watcher, ReportsHowManyMachinesItForgot) {
  Watch();
  const auto first = NewKey();
  Ask(first);
  for (std::size_t i = 0; i < enroll::kApprovalKeysRemembered; ++i) Ask(NewKey());
  Ask(first);
  ASSERT_TRUE(Drain());
  std::lock_guard lk(mu_);
  ASSERT_EQ(reported_.size(), enroll::kApprovalKeysRemembered + 3);
  for (std::size_t i = 0; i < enroll::kApprovalKeysRemembered; ++i) EXPECT_EQ(reported_[i].Forgotten, 0u) << i;
  EXPECT_EQ(reported_[enroll::kApprovalKeysRemembered].Forgotten, 1u);  // the one that pushed `first` out
  EXPECT_EQ(reported_[enroll::kApprovalKeysRemembered + 1].DevicePK(), first);
  EXPECT_EQ(reported_[enroll::kApprovalKeysRemembered + 1].Forgotten, 2u);
  EXPECT_EQ(reported_[0].DevicePK(), first);
  const auto warned = log_.find("client: more machines are asking to join than the watcher keeps in mind");
  EXPECT_NE(warned, std::string::npos);
  EXPECT_EQ(log_.find("client: more machines are asking", warned + 1), std::string::npos) << "warned more than once";
}

}  // namespace
