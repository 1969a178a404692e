// PeerConn: one WebRTC peer connection carrying exactly one data channel,
// "pk0", and over it one stream multiplexer. Signalling is not done here:
// CreateOffer and AcceptOffer return a complete session description with
// every candidate gathered into it (no trickling), and SetAnswer applies the
// other end's complete answer.
//
//   auto pc = PeerConn::NewOfferer(std::nullopt, turn, 0s, nullptr);
//   auto offer = (*pc)->CreateOffer(ctx);     // send it to the agent
//   (*pc)->SetAnswer(answerText);             // its reply
//   auto mux = (*pc)->Mux(ctx);               // once the channel is open
//
// The WebRTC stack lives entirely in peerconn_tgowt.cpp; this header is free
// of its types so that nothing else pays its compile cost or its defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timer.hpp"
#include "mux/conn.hpp"
#include "mux/mux.hpp"

namespace tindrell::rtc {

// One relay server for a dial.
struct TURNServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// One ICE server entry as handed to the stack.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Password;
  bool operator==(const ICEServer&) const = default;
};

// Used when a connection is made without a STUN list of its own: one server
// on port 19302 and one on 3478, run by two different operators so that one
// outage does not take reflexive candidates away.
extern const std::vector<std::string> defaultSTUN;

// Gathering waits this long when the caller asks for 0.
inline constexpr base::Duration defaultGatherTimeout = std::chrono::seconds(3);

// Names of the data channel and of the variable that restricts candidates
// to the loopback interface (any non-empty value).
inline constexpr std::string_view dataChannelLabel = "pk0";
inline constexpr const char* loopbackOnlyEnv = "TINDRELL_RTC_LOOPBACK_ONLY";

// The stack's buffered amount above which data writers wait, and the level
// at which they are woken again.
inline constexpr std::size_t drainLowWater = 262144;

// Received messages wait in a queue until the multiplexer's read loop takes
// them. A peer that keeps to its credit can never have more in flight than
// every stream's window plus its control frames, so a queue past this holds
// a peer that ignores the protocol (or a reader that stopped), and the
// channel ends instead of growing without bound.
inline constexpr std::size_t kMaxInboundQueued = mux::kMaxReceiveBuffered + 16 * 1024 * 1024;
extern const base::Error kInboundOverflow;  // "rtc: the other end sent more than the channel may hold"
// Mux and Channel: the channel closed, or the connection failed or closed,
// before the channel opened.
extern const base::Error kEndedBeforeOpen;  // "rtc: the connection ended before the data channel opened"

struct Config {
  // STUN URLs; std::nullopt means defaultSTUN, an empty list means none.
  std::optional<std::vector<std::string>> STUN;
  std::vector<TURNServer> TURN;
  // 0 means defaultGatherTimeout.
  base::Duration GatherTimeout{};
  // Handler for streams the other end opens; the client leaves it empty.
  mux::StreamHandler OnStream;
  // No multiplexer: the open channel is handed out bare through Channel().
  // Benchmarks measure the stack alone this way.
  bool RawChannel = false;
  // Bytes received and not yet read above which the channel is ended; 0
  // means kMaxInboundQueued.
  std::size_t InboundLimit = 0;
};

// The ICE server list for a configuration: one entry with every STUN URL
// (when there are any), then one entry per TURN server, in order.
std::vector<ICEServer> iceServers(const std::optional<std::vector<std::string>>& STUN,
                                  const std::vector<TURNServer>& TURN);

// True when TINDRELL_RTC_LOOPBACK_ONLY is set to a non-empty value.
bool loopbackOnly();

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view ConnectionStateText(ConnectionState s);

// The data channel without a multiplexer (Config::RawChannel).
struct RawChannel {
  std::shared_ptr<mux::MessageTransport> transport;
  mux::DrainFunc drain;
};

class PeerConn {
 public:
  virtual ~PeerConn() = default;

  // The offering role, with the data channel already created.
  static base::Result<std::shared_ptr<PeerConn>> NewOfferer(std::optional<std::vector<std::string>> STUN,
                                                            std::vector<TURNServer> TURN,
                                                            base::Duration GatherTimeout, mux::StreamHandler OnStream);
  // The answering role: takes the channel the offer announces.
  static base::Result<std::shared_ptr<PeerConn>> NewAnswerer(std::optional<std::vector<std::string>> STUN,
                                                             std::vector<TURNServer> TURN,
                                                             base::Duration GatherTimeout, mux::StreamHandler OnStream);
  static base::Result<std::shared_ptr<PeerConn>> New(Config cfg, bool isClient);

  // Offering role: makes the offer, sets it as the local description, waits
  // for gathering to complete (or the gather timeout, which is not an error)
  // and returns the local description's full text.
  virtual base::Result<std::string> CreateOffer(const base::Context& ctx) = 0;
  // Offering role: applies the other end's complete answer.
  virtual base::Error SetAnswer(const std::string& sdp) = 0;
  // Answering role: applies the offer, makes the answer, waits for
  // gathering as CreateOffer does, returns the answer's full text.
  virtual base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offer) = 0;

  // Waits until the data channel is open and its multiplexer running, or
  // fails with kEndedBeforeOpen as soon as the channel or the connection
  // ends before that. The multiplexer is handed over once: a second call
  // waits until ctx ends (or fails at once once the connection has ended).
  virtual base::Result<std::shared_ptr<mux::StreamMux>> Mux(const base::Context& ctx) = 0;
  // The same hand-over for a connection made with Config::RawChannel.
  virtual base::Result<RawChannel> Channel(const base::Context& ctx) = 0;

  // The handler runs on the stack's own thread: it must return quickly and
  // must not call back into this PeerConn or its multiplexer (Close from
  // there would wait on the very thread it runs on).
  virtual void OnConnectionStateChange(std::function<void(ConnectionState)> handler) = 0;

  // "host", "srflx", "prflx" or "relay" by the local candidate of the
  // selected pair; "unknown" for another type; empty without a selected pair.
  virtual std::string SelectedCandidatePair() const = 0;

  // Closes the peer connection and with it the data channel; the
  // multiplexer on it then ends. Later calls do nothing.
  virtual base::Error Close() = 0;
};

}  // namespace tindrell::rtc
