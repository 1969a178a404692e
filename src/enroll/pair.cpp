#include "enroll/pair.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "client/resend.hpp"
#include "nostr/wrap.hpp"

namespace tindrell::enroll {

using base::Context;
using base::Error;
using client::Duration;
using client::Inbound;
using client::SameKey;
using namespace std::chrono_literals;

namespace {

// How often a wait looks at the code's expiry.
constexpr Duration kExpiryPoll = 1s;

// Cancels and joins the beacon thread on every way out of Pair.
class BeaconTask {
 public:
  BeaconTask() = default;
  BeaconTask(const BeaconTask&) = delete;
  BeaconTask& operator=(const BeaconTask&) = delete;
  ~BeaconTask() { Stop(); }

  void Start(const Context& parent, std::function<void(const Context&)> body) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, body = std::move(body)] { body(ctx); });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

PairOutcome Pair(client::Session& s, const Context& ctx, const std::shared_ptr<ClientEnroller>& enroller,
                 const PairOptions& opts) {
  PairOutcome out;
  if (!enroller) {
    out.err = Error::New("client: pair needs an enroller");
    return out;
  }
  const int bits = opts.PowBits != 0 ? opts.PowBits : kBeaconPowBits;
  const Duration every = opts.BeaconEvery > Duration::zero() ? opts.BeaconEvery : Duration(kBeaconEvery);

  // Listen before the first beacon goes out, so even an instant answer is
  // routed here.
  auto hellos = s.listen([](const Inbound& in) { return in.env.Type == proto::kTypePairHello; });

  BeaconTask beacons;
  beacons.Start(ctx, [&s, enroller, bits, every](const Context& bctx) {
    while (!bctx.Done()) {
      if (enroller->Expired(enroller->Now())) return;
      if (auto env = enroller->Beacon(); !env.ok()) {
        s.logger()->Warn("client: build beacon failed", {{"err", env.error()}});
      } else if (auto wrap = nostr::WrapPoW(bctx, s.Identity(), enroller->PKRendezvous(), 0, *env, bits,
                                            base::FromUnixSeconds(env->TS));
                 !wrap.ok()) {
        // Cancellation while mining lands here too; the loop then ends.
        if (!bctx.Done()) s.logger()->Warn("client: wrap beacon failed", {{"err", wrap.error()}});
      } else if (Error e = s.publishEvent(bctx, *wrap)) {
        s.logger()->Debug("client: beacon publish failed", {{"err", e}});
      }
      bctx.WaitFor(every);
    }
  });

  // Hello phase: the first valid hello ends it.
  for (;;) {
    if (enroller->Expired(enroller->Now())) {
      out.err = Error::New("client: pair code expired before the machine answered");
      return out;
    }
    auto in = hellos->RecvFor(ctx, kExpiryPoll);
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    if (!in) continue;
    auto hello = enroller->OnHello(&in->env, in->author);
    if (!hello.ok()) {
      s.logger()->Debug("client: ignoring pair.hello", {{"err", hello.error()}});
      continue;
    }
    out.result.SAS = enroller->SASDigits();
    out.result.Hello = *hello;
    break;
  }
  hellos.Stop();

  bool accept = false;
  if (opts.AutoConfirm) {
    accept = true;
  } else if (!opts.Confirm) {
    out.err = Error::New("client: pair needs a Confirm callback or AutoConfirm");
    return out;
  } else {
    auto answer = opts.Confirm(out.result.Hello, out.result.SAS);
    if (!answer.ok()) {
      out.err = answer.error();
      return out;
    }
    accept = *answer;
  }
  out.result.Accepted = accept;

  auto confirm = enroller->Confirm(accept, opts.AutoConfirm);
  if (!confirm.ok()) {
    out.err = confirm.error();
    return out;
  }
  const std::string agent = enroller->AgentPK();
  auto acks = s.listen([agent](const Inbound& in) {
    return in.env.Type == proto::kTypePairAck && SameKey(in.author, agent);
  });
  // The acknowledgement is read while the confirmation's first sending is
  // still out: relays may pass it on long before they confirm it, or never.
  auto sending = s.publishAside(ctx, agent, *confirm);
  if (!sending.ok()) {
    out.err = sending.error();
    return out;
  }

  // Acknowledgement phase. The confirmation is re-sent on its own schedule,
  // from an interval after its first sending ended: only a usable
  // acknowledgement ends the wait, so a machine answering with junk cannot
  // hold back the re-sends. The code's lifetime bounds the wait, or a
  // machine that vanished after its hello would keep the run forever; it is
  // checked only after a wait, so a decision taken just before the code ran
  // out still gets a chance at an answer.
  std::optional<client::Resend> resend;
  for (;;) {
    auto in = resend ? acks->RecvFor(ctx, std::min(resend->Left(), kExpiryPoll))
                     : acks->RecvFor(sending->Wake(), kExpiryPoll);
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    if (!in && !resend) {
      if (auto sent = sending->Ended()) {
        if (*sent) {  // no acknowledgement came: the confirmation's failed publication is the run's error
          out.err = *sent;
          return out;
        }
        resend.emplace(s, agent, *confirm, "client: pair.confirm retry failed");
      }
    }
    if (in) {
      auto rec = enroller->OnAck(&in->env, in->author);
      if (rec.ok()) {
        beacons.Stop();
        if (rec->has_value()) {
          state::PeerRecord r = **rec;
          if (opts.AutoConfirm) r.skip_sas = true;
          out.result.Peer = r;
          if (const auto& st = s.store()) {
            if (Error e = st->AddPeer(r)) out.err = Error::Wrap("client: persist peer", e);
          }
        }
        return out;
      }
      s.logger()->Debug("client: ignoring pair.ack", {{"err", rec.error()}});
    }
    if (resend) resend->IfDue(ctx);
    if (enroller->Expired(enroller->Now())) {
      out.err = Error::New("client: pair code expired before the machine acknowledged");
      return out;
    }
  }
}

}  // namespace tindrell::enroll
