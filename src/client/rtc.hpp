// A tunnel to one machine: the WebRTC offer/answer exchange with its agent
// over the relays (Session::DialRTC) and the established connection,
// RTCSession, on whose multiplexer forwards, the shell and the SOCKS5 proxy
// open their streams (proxy.hpp, socks5.hpp).
//
//   RTCDialConfig cfg;
//   cfg.Forwards = {{1, "127.0.0.1", 22}};
//   auto t = session->DialRTC(ctx, agentPK, cfg);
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
#include "proto/bodies.hpp"
#include "rtc/conn.hpp"
#include "rtc/mux.hpp"
#include "rtc/peerconn.hpp"

namespace tindrell::client {

class Session;

using rtc::TURNServer;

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

// Called once per forwarded connection whose target the agent could not
// reach (the stream ended without a byte while the local side was waiting).
using RefusalFunc = std::function<void()>;

class RTCSession : public std::enable_shared_from_this<RTCSession> {
 public:
  RTCSession(std::shared_ptr<Session> sess, std::string agentPK, std::string id, std::shared_ptr<rtc::PeerConn> pc,
             std::shared_ptr<rtc::StreamMux> mux, std::vector<proto::Forward> forwards);
  RTCSession(const RTCSession&) = delete;
  RTCSession& operator=(const RTCSession&) = delete;

  const std::string& SessionID() const { return id; }
  // "host", "srflx", "prflx", "relay", "unknown" or empty.
  std::string CandidatePair() const;
  const std::string& AgentPK() const { return agentPK; }
  const std::shared_ptr<rtc::StreamMux>& Mux() const { return mux; }

  // Tells the agent (for at most 5 seconds, whatever the relays do), then
  // shuts the multiplexer and the peer connection down. Later calls return
  // the first call's result.
  base::Error Close();

  // ---- forwards and the shell (proxy.cpp) ----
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
  base::Error ShellIO(const base::Context& ctx, std::shared_ptr<rtc::Reader> in, rtc::Writer& out);
  // ShellIO on this process's standard input and output.
  base::Error Shell(const base::Context& ctx);

  // ---- SOCKS5 (socks5.cpp) ----
  base::Error Socks5(const base::Context& ctx, const std::string& listenAddr);

 private:
  // Fields in the order the tunnel is built.
  const std::shared_ptr<Session> sess;
  const std::string agentPK;
  const std::string id;
  const std::shared_ptr<rtc::PeerConn> pc;
  const std::shared_ptr<rtc::StreamMux> mux;
  const std::vector<proto::Forward> forwards;

  std::once_flag closeOnce;
  base::Error closeErr;
};

}  // namespace tindrell::client
