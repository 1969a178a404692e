#include <algorithm>
#include <chrono>
#include <optional>

#include "client/session.hpp"
#include "proto/errors.hpp"
#include "proto/proto.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

// Why the tunnel did not come up once the answer was in, as the operator is
// told it; the technical cause stays in the chain.
Error openFailed(const Context& ctx, const Error& why, std::chrono::steady_clock::time_point started) {
  using namespace std::chrono;
  if (ctx.Err().Is(base::kDeadlineExceeded)) {
    // The time this dial was given, which is what ran out.
    const auto limit = ctx.Deadline() ? *ctx.Deadline() - started : steady_clock::now() - started;
    const auto secs = duration_cast<seconds>(limit + milliseconds(500)).count();
    return Error::WithCause("the machine's data channel did not open within " + std::to_string(secs) + " s", why);
  }
  if (ctx.Done()) return Error::Wrap("client: data channel", why);
  return Error::WithCause("the machine closed the link while the tunnel was opening", why);
}

}  // namespace

base::Result<std::shared_ptr<RTCSession>> DialRTC(const std::shared_ptr<client::Session>& session, const Context& ctx,
                                               const std::string& agentPK, const RTCDialConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  auto made = rtc::PeerConn::NewOfferer(config.STUN, config.TURN, config.GatherTimeout, nullptr);
  if (!made.ok()) return Error::Wrap("client: rtc offerer", made.error());
  std::shared_ptr<rtc::PeerConn> pc = *made;
  // Every failing return below closes the connection; success hands it over.
  struct Closer {
    std::shared_ptr<rtc::PeerConn>* pc;
    ~Closer() {
      if (*pc) (void)(*pc)->Close();
    }
  } closer{&pc};

  const std::int64_t ttl = config.ICETTL < 1 ? kDefaultICETTL : config.ICETTL;

  auto sdp = pc->CreateOffer(ctx);
  if (!sdp.ok()) return Error::Wrap("client: create offer", sdp.error());

  const std::string sid = proto::NewID();
  proto::RTCOffer body;
  body.session = sid;
  body.sdp = std::move(*sdp);
  body.ice_ttl = ttl;
  body.forwards = config.Forwards;
  body.shell = config.Shell;
  auto built = proto::NewEnvelope(proto::kTypeRTCOffer, body);
  if (!built.ok()) return built.error();
  proto::Envelope offer = std::move(*built);

  // Listening starts before the offer leaves, so a fast answer is not missed.
  auto queue = session->listen([agentPK](const client::Inbound& in) {
    return client::SameKey(in.author, agentPK) &&
           (in.env.Type == proto::kTypeRTCAnswer || in.env.Type == proto::kTypeRTCClose);
  });

  // The answer may come before any relay confirms the offer, or from relays
  // that never do: it is read while the offer's first sending is still out.
  auto sending = session->publishAside(ctx, agentPK, offer);
  if (!sending.ok()) return sending.error();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  // Re-sent only once the first sending has ended, an interval after it.
  std::optional<std::chrono::steady_clock::time_point> nextRetry;
  std::optional<client::Inbound> answered;
  proto::RTCAnswer answer;
  while (!answered) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return proto::AsError(proto::Error(proto::kETimeout,
                                         "no rtc.answer within ice_ttl (" + std::to_string(ttl) + "s)"));
    }
    if (nextRetry && now >= *nextRetry) {
      if (Error e = session->republish(ctx, agentPK, offer)) {
        session->logger()->Debug("client: rtc.offer retry publish failed", {{"err", e}});
      }
      *nextRetry += session->RequestInterval();
      continue;
    }
    auto in = nextRetry ? queue->RecvFor(ctx, std::min(deadline, *nextRetry) - now)
                        : queue->RecvFor(sending->Wake(), deadline - now);
    if (!in) {
      if (ctx.Done()) return ctx.Err();
      if (!nextRetry) {
        if (auto sent = sending->Ended()) {
          if (*sent) return *sent;  // no answer came: the offer's failed publication is the dial's error
          nextRetry = std::chrono::steady_clock::now() + session->RequestInterval();
        }
      }
      continue;
    }
    if (in->env.Type == proto::kTypeRTCClose) {
      proto::RTCClose refusal;
      if (!in->env.DecodeBody(refusal) && refusal.session == sid) {
        return proto::AsError(proto::Error(proto::kEDenied, "agent refused the tunnel: " + refusal.reason));
      }
      continue;
    }
    proto::RTCAnswer a;
    if (!in->env.DecodeBody(a) && a.session == sid) {
      answer = std::move(a);
      answered = std::move(*in);
    }
  }

  if (Error e = pc->SetAnswer(answer.sdp)) return Error::Wrap("client: apply answer", e);
  auto mux = pc->Mux(ctx);
  if (!mux.ok()) return openFailed(ctx, mux.error(), started);
  // The channel being open on this end says nothing of the machine's: one
  // that closed the link right after its answer, or took a channel other
  // than ours, never answers on it. One round trip shows that its
  // multiplexer runs on this channel.
  if (auto rtt = (*mux)->Ping(ctx); !rtt.ok()) {
    (void)(*mux)->Close();
    return openFailed(ctx, rtt.error(), started);
  }
  if (const auto& st = session->store()) (void)st->TouchPeer(agentPK, answered->at);

  auto tunnel = std::make_shared<RTCSession>(session, agentPK, sid, pc, *mux, config.Forwards);
  pc.reset();  // owned by the tunnel now
  return tunnel;
}

}  // namespace tindrell::tunnel
