// StreamMux runs many independent, flow-controlled byte streams over one
// connection (in the product: the tunnel's data channel). Both ends run the
// same code; the offering end numbers its streams 1, 3, 5, ..., the answering
// end 2, 4, 6, .... One read loop per multiplexer dispatches frames in order;
// handlers for streams the other end opens run on threads of their own.
//
//   auto mux = StreamMux::New(conn, StreamMux::Role::Offering, nullptr, drain);
//   mux->Start();
//   auto st = mux->OpenStream(kindShell, {});
//   ...
//   mux->Close();
//
// The read loop keeps the multiplexer alive until it ends, so a multiplexer
// is released only after Close (or the connection ending).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "mux/conn.hpp"
#include "mux/frame.hpp"
#include "mux/stream.hpp"

namespace tindrell::mux {

extern const base::Error kMuxClosed;      // "rtc: mux closed"
extern const base::Error kTooManyStreams;  // "rtc: too many streams"

// Stream kinds: the first byte of an open frame's payload.
inline constexpr std::uint8_t kindForward = 1;
inline constexpr std::uint8_t kindShell = 2;
inline constexpr std::uint8_t kindProxyTCP = 3;
inline constexpr std::uint8_t kindProxyUDP = 4;

// Data writers wait while the channel holds more than this many bytes.
inline constexpr std::size_t drainHighWater = 1048576;

// Live streams one multiplexer keeps, in both directions together. The
// other end can make us hold up to one receive window (initialWindow) of
// unread bytes per live stream, so this figure is what bounds a tunnel's
// memory: 256 x 256 KiB = 64 MiB when every window is full and nothing local
// reads. 256 is well above real use: a browser keeps at most a few dozen
// connections open through one proxy (Chrome and Firefox allow 32 per
// proxy), and RDP, SSH and a shell take one or two streams each, so several
// browsers and every forward of a tunnel fit with room to spare. Beyond it,
// OpenStream fails and an open from the other end is reset.
inline constexpr std::size_t kMaxStreams = 256;
// Unread bytes all streams of one tunnel can hold at most.
inline constexpr std::size_t kMaxReceiveBuffered = kMaxStreams * initialWindow;

// Called with (kind, open payload, stream) for each stream the other end
// opens, on a thread of its own. Without a handler (the client's case: it
// serves nothing) every open from the other end is reset at once.
using StreamHandler = std::function<void(std::uint8_t kind, base::Bytes payload, std::shared_ptr<Stream> stream)>;

// Called before every data frame is written; blocks while the connection's
// outgoing buffer is too full. It must return (with an error) once ctx ends
// or `muxStop` is requested: the multiplexer requests it when it shuts down,
// so a writer waiting on a channel that died is woken and fails.
using DrainFunc = std::function<base::Error(const base::Context& ctx, std::stop_token muxStop)>;

class StreamMux final : public std::enable_shared_from_this<StreamMux> {
 public:
  enum class Role { Offering, Answering };

  static std::shared_ptr<StreamMux> New(std::shared_ptr<Conn> conn, Role role, StreamHandler onStream = nullptr,
                                        DrainFunc waitDrain = nullptr);
  ~StreamMux();
  StreamMux(const StreamMux&) = delete;
  StreamMux& operator=(const StreamMux&) = delete;

  // Runs the read loop on a thread of its own. Once only.
  void Start();
  // Instead of Start: runs the read loop on the calling thread and returns
  // when it has ended. For drivers that feed a whole conversation and then
  // look at the outcome in one thread (the fuzzer).
  void RunHere();

  // Opens a stream towards the other end. Errors: kMuxClosed after shutdown,
  // an open payload too long for one frame, or the open frame's write error.
  base::Result<std::shared_ptr<Stream>> OpenStream(std::uint8_t kind, std::span<const std::uint8_t> payload);

  // What the multiplexer holds right now: its live streams and the receive
  // buffer storage they keep (unread bytes and spare capacity).
  struct Usage {
    std::size_t streams = 0;
    std::size_t receiveBuffered = 0;
  };
  Usage CurrentUsage();

  // Sends a ping frame and waits for the other end's pong: the round trip
  // of the channel under the multiplexer. The tunnel's liveness watch pings
  // a tunnel that has gone quiet; benchmarks measure with it. Errors:
  // kMuxClosed, the frame's write error, or ctx's error when it ends first.
  base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx);

  // Frames received so far, of every type. A count that moved shows the
  // other end is alive without pinging it (the tunnel's liveness watch).
  std::uint64_t FramesReceived() const { return received.load(std::memory_order_relaxed); }

  // Ends when the read loop has ended, for any reason.
  base::Context Done() const { return done; }

  // Shuts down (every stream ends, nothing new is opened) and closes the
  // connection. When the multiplexer had already shut down it returns success
  // and leaves the connection alone.
  base::Error Close();

 private:
  friend class Stream;
  StreamMux(std::shared_ptr<Conn> conn, Role role, StreamHandler onStream, DrainFunc waitDrain);

  base::Error writeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                         std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload);
  base::Error writeCtlFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                            std::span<const std::uint8_t> payload);
  base::Error sendData(const base::Context& ctx, std::uint32_t id, std::span<const std::uint8_t> chunk);

  void readLoop();
  void dispatch(const Frame& f);
  std::shared_ptr<Stream> lookup(std::uint32_t id);
  void forget(std::uint32_t id, const Stream* st);
  bool shutdown();

  const std::shared_ptr<Conn> conn;
  messageReader* const msgReader;  // conn's message view, or null for byte mode
  const StreamHandler onStream;
  const DrainFunc waitDrain;
  const std::uint32_t localParity;  // 1 when ids we hand out are odd

  std::mutex wmu;
  // One whole frame (kReadBufferSize). Left uninitialised: every byte sent
  // is written first, and a multiplexer per fuzz input made zeroing it a
  // large share of the fuzzer's time.
  const std::unique_ptr<std::uint8_t[]> wbuf;
  std::uint8_t ctlbuf[kHeaderLen + 8] = {};

  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::uint32_t nextID;
  bool closed = false;

  // Ends at shutdown: stops the read loop's read and every drain wait.
  base::Context lifeCtx;
  base::CancelFunc lifeCancel;
  // Ends when the read loop has ended.
  base::Context done;
  base::CancelFunc doneCancel;

  // Pings waiting for their pong, and pongs not yet taken by their caller.
  // A pong for no waiting ping is dropped, so the other end cannot grow
  // these.
  std::mutex pmu;
  std::condition_variable_any pcond;
  std::uint64_t lastPing = 0;
  std::unordered_set<std::uint64_t> pingsWaiting, pongsArrived;

  std::atomic<std::uint64_t> received{0};

  std::once_flag startOnce;
  std::thread loop;
};

}  // namespace tindrell::mux
