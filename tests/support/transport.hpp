// The relay transport of tests that hold the relays' side themselves: what
// the session publishes is kept for the test, what the test puts in `inbox`
// reaches the session's subscriptions, and the relays' faults (refusals,
// slow or missing acceptance, no connection) are the test's to set. Given a
// real transport it passes everything on to it and only keeps what was
// published.
//
// Threading: the session calls it from its own threads. The fault settings
// are set by the test before the calls they shape; the records below are
// safe to read at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "nostr/pool.hpp"

namespace tindrell::testsupport {

class FakeTransport : public nostr::Transport {
 public:
  FakeTransport() = default;
  explicit FakeTransport(std::shared_ptr<nostr::Transport> inner) : inner_(std::move(inner)) {}

  base::Error Start(const base::Context& ctx) override {
    ++start_count;
    return inner_ ? inner_->Start(ctx) : base::Error{};
  }

  base::Error Publish(const base::Context& ctx, const nostr::Event& ev) override {
    const int n = ++publish_count;
    if (unreachable) {  // relays that never confirm: only the caller's limit ends it
      ctx.Wait();
      return ctx.Err();
    }
    if (n <= mute_first) {
      // Relays that pass the event on but never confirm it: it reaches the
      // test, and only the caller's limit ends the publication.
      {
        std::lock_guard lk(mu_);
        events_.push_back(ev);
      }
      cv_.notify_all();
      published.TrySend(ev);
      ctx.Wait();
      ++muted_ended;
      return ctx.Err();
    }
    {
      // A relay slow to accept: publications past the first hold_after
      // wait until the test opens the gate.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return hold_after < 0 || n <= hold_after || gate_open_; });
      events_.push_back(ev);
    }
    cv_.notify_all();
    published.TrySend(ev);
    if (inner_) return inner_->Publish(ctx, ev);
    return publish_err;
  }

  base::Result<nostr::TransportSubscription> Subscribe(const base::Context& ctx, const nostr::Filter& f) override {
    ++subscribe_count;
    filter = f;
    if (inner_) return inner_->Subscribe(ctx, f);
    if (subscribe_err) return subscribe_err;
    if (!scripted) return nostr::TransportSubscription{inbox, [] {}};
    // Each subscription gets the events queued beforehand, then its stream
    // ends (unless close_stream is off).
    auto ch = std::make_shared<base::Channel<nostr::Event>>(64);
    for (const auto& e : deliver) ch->TrySend(e);
    if (close_stream) ch->Close();
    return nostr::TransportSubscription{ch, [this] { ++stopped; }};
  }

  std::vector<nostr::RelayHealth> Health() const override {
    return inner_ ? inner_->Health() : std::vector<nostr::RelayHealth>{};
  }
  int Connected() const override { return inner_ ? inner_->Connected() : connected.load(); }
  void Close() override {
    if (inner_) return inner_->Close();
    inbox->Close();
  }

  void OpenGate() {
    {
      std::lock_guard lk(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }

  // Every event published so far, in order.
  std::vector<nostr::Event> Published() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until more than `seen` events were published, at most until
  // `until`; false when none came.
  bool WaitPublishedBeyond(std::size_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [&] { return events_.size() > seen; });
  }

  // Faults and answers, set before the calls they shape.
  std::atomic<bool> unreachable{false};
  int hold_after = -1;
  int mute_first = 0;  // this many first publications are passed on but never confirmed
  base::Error publish_err, subscribe_err;
  std::atomic<int> connected{1};
  // Subscriptions of their own, each handed `deliver`, instead of `inbox`.
  bool scripted = false;
  std::vector<nostr::Event> deliver;
  bool close_stream = true;

  // What the session did.
  std::atomic<int> start_count{0};
  std::atomic<int> publish_count{0};
  std::atomic<int> subscribe_count{0};
  std::atomic<int> stopped{0};  // scripted subscriptions the session ended
  std::atomic<int> muted_ended{0};  // muted publications whose caller's limit has ended them
  nostr::Filter filter;         // the last subscription's
  base::Channel<nostr::Event> published{4096};
  std::shared_ptr<base::Channel<nostr::Event>> inbox = std::make_shared<base::Channel<nostr::Event>>(4096);

 private:
  std::shared_ptr<nostr::Transport> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = false;
  std::vector<nostr::Event> events_;
};

}  // namespace tindrell::testsupport
