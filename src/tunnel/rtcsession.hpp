// A tunnel to one machine: the WebRTC offer/answer exchange with its agent
// over the relays (DialRTC, dial.cpp) and the established connection,
// RTCSession, on whose multiplexer forwards, the shell and the SOCKS5 proxy
// open their streams (forward.cpp, shell.cpp, socks5.cpp).
//
//   RTCDialConfig cfg;
//   cfg.Forwards = {{1, "127.0.0.1", 22}};
//   auto t = tunnel::DialRTC(session, ctx, agentPK, cfg);
//   (*t)->Forward(ctx, "127.0.0.1:2221", "127.0.0.1", 22);
//   (*t)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/conn.hpp"
#include "mux/mux.hpp"
#include "net/splice.hpp"
#include "proto/bodies.hpp"
#include "rtc/peerconn.hpp"

namespace tindrell::client {
class Session;
}  // namespace tindrell::client

namespace tindrell::tunnel {

using rtc::TURNServer;

extern const base::Error kPeerConnectionFailed;  // "the peer connection failed"

// The answer wait when the dial does not set one, in seconds.
inline constexpr std::int64_t kDefaultICETTL = 60;
// How long Close tries to tell the agent before giving up on the relays.
inline constexpr auto kCloseNoticeTimeout = std::chrono::seconds(5);

struct RTCDialConfig {
  // STUN URLs; std::nullopt means the default list.
  std::optional<std::vector<std::string>> STUN;
  std::vector<TURNServer> TURN;
  // Candidate gathering limit; 0 means 3 seconds.
  base::Duration GatherTimeout{};
  // Offer validity and answer wait in seconds; below 1 means 60.
  std::int64_t ICETTL = 0;
  // The remote targets this tunnel may reach, each under its id.
  std::vector<proto::Forward> Forwards;
  bool Shell = false;
};

using net::RefusalFunc;

class RTCSession : public std::enable_shared_from_this<RTCSession> {
 public:
  // sess and pc may be null (tests run tunnels over an in-memory pipe);
  // Close skips what is absent.
  RTCSession(std::shared_ptr<client::Session> sess, std::string agentPK, std::string id,
             std::shared_ptr<rtc::PeerConn> pc, std::shared_ptr<mux::StreamMux> mux,
             std::vector<proto::Forward> forwards);
  RTCSession(const RTCSession&) = delete;
  RTCSession& operator=(const RTCSession&) = delete;

  const std::string& SessionID() const { return id; }
  // "host", "srflx", "prflx", "relay", "unknown" or empty.
  std::string CandidatePair() const;
  const std::string& AgentPK() const { return agentPK; }
  const std::shared_ptr<mux::StreamMux>& Mux() const { return mux; }
  // Ends, with kPeerConnectionFailed as its cause, when the peer connection
  // reports that it failed (ICE found no way through any more). Never ends
  // for a tunnel without a peer connection (tests over an in-memory pipe).
  const base::Context& Lost() const { return lost; }

  // Tells the agent (for at most 5 seconds, whatever the relays do), then
  // shuts the multiplexer and the peer connection down. Later calls return
  // the first call's result.
  base::Error Close();

  // ---- forwards (forward.cpp) and the shell (shell.cpp) ----
  // A TCP listener on `listenAddr` ("127.0.0.1:port") whose connections
  // become streams to a declared target; serves until ctx ends, which is
  // not an error.
  base::Error Forward(const base::Context& ctx, const std::string& listenAddr, const std::string& remoteHost,
                      std::int64_t remotePort);
  base::Error ForwardWithRefusal(const base::Context& ctx, const std::string& listenAddr,
                                 const std::string& remoteHost, std::int64_t remotePort, RefusalFunc onRefused);
  // One shell session between `in`/`out` and the agent's shell. `in` is
  // shared because its reading task may outlive the call (it ends at its
  // next read); `out` is no longer used once this returns.
  base::Error ShellIO(const base::Context& ctx, std::shared_ptr<mux::Reader> in, mux::Writer& out);
  // ShellIO on this process's standard input and output.
  base::Error Shell(const base::Context& ctx);

  // ---- SOCKS5 (socks5.cpp) ----
  base::Error Socks5(const base::Context& ctx, const std::string& listenAddr);

 private:
  // Fields in the order the tunnel is built.
  const std::shared_ptr<client::Session> sess;
  const std::string agentPK;
  const std::string id;
  const std::shared_ptr<rtc::PeerConn> pc;
  const std::shared_ptr<mux::StreamMux> mux;
  const std::vector<proto::Forward> forwards;
  base::Context lost;

  std::once_flag closeOnce;
  base::Error closeErr;
};

// Offers a WebRTC connection to the agent over the session's relays, waits
// for its answer and the data channel's multiplexer; ctx bounds the whole
// dial. Every failure closes what was built so far.
base::Result<std::shared_ptr<RTCSession>> DialRTC(const std::shared_ptr<client::Session>& session,
                                                  const base::Context& ctx, const std::string& agentPK,
                                                  const RTCDialConfig& config);

}  // namespace tindrell::tunnel
