#include "tunnel/rtcsession.hpp"


#include "client/session.hpp"
#include "proto/errors.hpp"
#include "proto/proto.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

const Error kPeerConnectionFailed = Error::Sentinel("the peer connection failed");

RTCSession::RTCSession(std::shared_ptr<client::Session> sess, std::string agentPK, std::string id,
                       std::shared_ptr<rtc::PeerConn> pc, std::shared_ptr<mux::StreamMux> mux,
                       std::vector<proto::Forward> forwards)
    : sess(std::move(sess)),
      agentPK(std::move(agentPK)),
      id(std::move(id)),
      pc(std::move(pc)),
      mux(std::move(mux)),
      forwards(std::move(forwards)) {
  base::CancelFunc markLost;
  std::tie(lost, markLost) = base::WithCancel(Context::Background());
  if (this->pc) {
    // On the stack's signaling thread: ending a context only wakes whoever
    // waits on it (the liveness watch), so nothing here blocks. A
    // disconnected state is not an end: ICE may still find its way back.
    this->pc->OnConnectionStateChange([markLost](rtc::ConnectionState s) {
      if (s == rtc::ConnectionState::Failed) markLost(kPeerConnectionFailed);
    });
  }
}

std::string RTCSession::CandidatePair() const { return pc ? pc->SelectedCandidatePair() : std::string(); }

Error RTCSession::Close() {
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

}  // namespace tindrell::tunnel
