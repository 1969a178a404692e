/*
 * Opens a peer connection tunnel to an agent and later takes it down. DialRTC publishes an offer
 * through the session, waits for the answer with the same session id, applies it and then takes
 * the stream multiplexer from the connection. The resulting RTCSession shares ownership of
 * session, connection and multiplexer. Its Close uses the session once more to notify the agent
 * before shutting the other two.
 */
#include "client/rtc.hpp"

#include <algorithm>
#include <chrono>

#include "client/session.hpp"
#include "proto/errors.hpp"
#include "proto/proto.hpp"

namespace tindrell::client {

using base::Context;
using base::Error;

RTCSession::RTCSession(std::shared_ptr<Session> sess, std::string agentPK, std::string id,
                       std::shared_ptr<rtc::PeerConn> pc, std::shared_ptr<rtc::StreamMux> mux,
                       std::vector<proto::Forward> forwards)
    : sess(std::move(sess)),
      agentPK(std::move(agentPK)),
      id(std::move(id)),
      pc(std::move(pc)),
      mux(std::move(mux)),
      forwards(std::move(forwards)) {}

std::string RTCSession::CandidatePair() const { return pc ? pc->SelectedCandidatePair() : std::string(); }

Error RTCSession::Close() {
  // The first call does the teardown; a concurrent call waits for it, and later calls return the
  // same stored error.
  std::call_once(closeOnce, [this] {
    proto::RTCClose body;
    body.session = id;
    body.reason = "client closed";
    auto env = proto::NewEnvelope(proto::kTypeRTCClose, body);
    if (env.ok() && sess) {
      // Its own limit: a caller closing because its context ended, or relays
      // that are gone, must not keep the tunnel from going down.
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), kCloseNoticeTimeout);
      (void)sess->publish(ctx, agentPK, *env);
      cancel();
    }
    if (mux) (void)mux->Close();
    if (pc) closeErr = pc->Close();
  });
  return closeErr;
}

base::Result<std::shared_ptr<RTCSession>> Session::DialRTC(const Context& ctx, const std::string& agentPK,
                                                           const RTCDialConfig& config) {
  auto made = rtc::PeerConn::NewOfferer(config.STUN, config.TURN, config.GatherTimeout, nullptr);
  if (!made.ok()) return Error::Wrap("client: rtc offerer", made.error());
  std::shared_ptr<rtc::PeerConn> pc = *made;
  // Every failing return below closes the connection; success hands it over.
  struct Closer {
    // Points at the local variable instead of copying it, so resetting pc at the end disarms the
    // cleanup.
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
  auto [queue, unlisten] = listen([agentPK](const Inbound& in) {
    return SameKey(in.author, agentPK) &&
           (in.env.Type == proto::kTypeRTCAnswer || in.env.Type == proto::kTypeRTCClose);
  });
  struct Unlisten {
    std::function<void()> fn;
    ~Unlisten() { fn(); }
  } unlistenOnReturn{unlisten};

  if (Error e = publish(ctx, agentPK, offer)) return e;

  // The clock starts once the first publish has returned. With a ttl of 12 s and a retry interval
  // of 5 s, the offer is repeated after about 5 s and 10 s, and the wait fails at 12 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  auto nextRetry = std::chrono::steady_clock::now() + req_to_;
  std::optional<Inbound> answered;
  proto::RTCAnswer answer;
  while (!answered) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return proto::AsError(proto::Error(proto::kETimeout,
                                         "no rtc.answer within ice_ttl (" + std::to_string(ttl) + "s)"));
    }
    if (now >= nextRetry) {
      if (Error e = republish(ctx, agentPK, offer)) {
        log_->Debug("client: rtc.offer retry publish failed", {{"err", e}});
      }
      // Advancing from the planned time instead of from now keeps the schedule from drifting when
      // a republish is slow.
      nextRetry += req_to_;
      continue;
    }
    // Both limits lie ahead of now at this point, so the wait is positive and ends by the nearer
    // one.
    auto in = queue->RecvFor(ctx, std::min(deadline, nextRetry) - now);
    if (!in) {
      if (ctx.Done()) return ctx.Err();
      continue;
    }
    if (in->env.Type == proto::kTypeRTCClose) {
      proto::RTCClose refusal;
      // The decode error is false on success. Matching the id keeps a close meant for another
      // tunnel to the same agent from ending this dial.
      if (!in->env.DecodeBody(refusal) && refusal.session == sid) {
        return proto::AsError(proto::Error(proto::kEDenied, "agent refused the tunnel: " + refusal.reason));
      }
      continue;
    }
    proto::RTCAnswer a;
    // An undecodable answer, or one for another session, leaves answered empty and the wait goes
    // on.
    if (!in->env.DecodeBody(a) && a.session == sid) {
      answer = std::move(a);
      answered = std::move(*in);
    }
  }

  if (Error e = pc->SetAnswer(answer.sdp)) return Error::Wrap("client: apply answer", e);
  auto mux = pc->Mux(ctx);
  if (!mux.ok()) return Error::Wrap("client: data channel", mux.error());
  // A failed store update is ignored, so it cannot cost the caller a working tunnel.
  if (st_) (void)st_->TouchPeer(agentPK, answered->at);

  auto tunnel = std::make_shared<RTCSession>(shared_from_this(), agentPK, sid, pc, *mux, config.Forwards);
  pc.reset();  // owned by the tunnel now
  return tunnel;
}

}  // namespace tindrell::client
