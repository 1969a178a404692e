// A request sent again each request interval until what it waits for comes:
// the request itself, the exec.run of a remote command, a pairing's
// confirmation. Relays lose messages and a machine may be offline for a
// while, so a request is never sent only once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "client/session.hpp"
#include "proto/proto.hpp"

namespace tindrell::client {

class Resend {
 public:
  using Clock = std::chrono::steady_clock;

  // The first sending is the caller's; the first re-send is due one request
  // interval from now. `failed` is what the debug log says when a re-send
  // fails (the wait goes on).
  Resend(Session& s, const std::string& recipient, proto::Envelope& env, std::string_view failed)
      : s_(s), recipient_(recipient), env_(env), failed_(failed), every_(s.RequestInterval()),
        due_(Clock::now() + every_) {}

  Clock::time_point Due() const { return due_; }
  // How long a wait may last before the next re-send, zero when it is due.
  Duration Left() const { return std::max(Duration::zero(), due_ - Clock::now()); }
  // Sends again, re-dated, when due; the next one is due an interval after.
  void IfDue(const base::Context& ctx) {
    if (Clock::now() < due_) return;
    if (base::Error e = s_.republish(ctx, recipient_, env_)) s_.logger()->Debug(failed_, {{"err", e}});
    Postpone();
  }
  // The next re-send is due a full interval from now: the machine was heard
  // from, or this one is skipped.
  void Postpone() { due_ = Clock::now() + every_; }

 private:
  Session& s_;
  const std::string& recipient_;
  proto::Envelope& env_;
  const std::string failed_;
  const Duration every_;
  Clock::time_point due_;
};

}  // namespace tindrell::client
