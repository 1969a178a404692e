// The parts of PeerConn that do not touch the WebRTC stack.
#include <cstdlib>

#include "rtc/peerconn.hpp"

namespace tindrell::rtc {

const base::Error kInboundOverflow = base::Error::Sentinel("rtc: the other end sent more than the channel may hold");
const base::Error kEndedBeforeOpen = base::Error::Sentinel("rtc: the connection ended before the data channel opened");

const std::vector<std::string> defaultSTUN = {
    "stun:stun.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
};

std::vector<ICEServer> iceServers(const std::optional<std::vector<std::string>>& STUN,
                                  const std::vector<TURNServer>& TURN) {
  std::vector<ICEServer> out;
  // Tests whether a list was given, not whether it has entries: with two TURN servers,
  // std::nullopt yields three entries and an empty list yields two.
  const std::vector<std::string>& stun = STUN ? *STUN : defaultSTUN;
  if (!stun.empty()) out.push_back(ICEServer{stun, "", ""});
  for (const TURNServer& t : TURN) out.push_back(ICEServer{t.URLs, t.Username, t.Credential});
  return out;
}

bool loopbackOnly() {
  const char* v = std::getenv(loopbackOnlyEnv);
  // Only emptiness is tested, so "0" also turns the restriction on.
  return v != nullptr && *v != '\0';
}

std::string_view ConnectionStateText(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

base::Result<std::shared_ptr<PeerConn>> PeerConn::NewOfferer(std::optional<std::vector<std::string>> STUN,
                                                             std::vector<TURNServer> TURN,
                                                             base::Duration GatherTimeout,
                                                             mux::StreamHandler OnStream) {
  // RawChannel and InboundLimit keep their defaults here; a caller that needs them set calls New
  // with its own Config. The true makes init create the data channel up front, so the offer
  // already describes it.
  return New(Config{std::move(STUN), std::move(TURN), GatherTimeout, std::move(OnStream)}, true);
}

base::Result<std::shared_ptr<PeerConn>> PeerConn::NewAnswerer(std::optional<std::vector<std::string>> STUN,
                                                              std::vector<TURNServer> TURN,
                                                              base::Duration GatherTimeout,
                                                              mux::StreamHandler OnStream) {
  // With false no channel is created; it arrives through OnDataChannel once AcceptOffer has
  // applied the offer.
  return New(Config{std::move(STUN), std::move(TURN), GatherTimeout, std::move(OnStream)}, false);
}

#ifndef TINDRELL_HAVE_TGOWT
// Builds without a WebRTC stack still link; every dial then fails plainly.
base::Result<std::shared_ptr<PeerConn>> PeerConn::New(Config, bool) {
  // The guard leaves New to peerconn_tgowt.cpp when the macro is defined, as two definitions would
  // clash at link time.
  return base::Error::New("rtc: new peer connection: no WebRTC stack in this build");
}
#endif

}  // namespace tindrell::rtc
