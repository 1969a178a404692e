// PeerConn on tg_owt (Debian's libtgowt, a WebRTC fork): a modular peer
// connection factory with its own network and worker threads and no media
// engine, so the only thing it carries is the SCTP data channel.
//
// The network thread is the signaling thread too. With a thread of each, a
// data-channel message crossed between them twice: every send was a blocking
// hop from the signaling thread to the network thread, where SCTP packs it,
// and every message received was posted back from there; two wake-ups per
// message that halved what one forwarded connection carried. The stack runs
// such calls directly when both are one thread.
//
// Two rules keep this file out of trouble with the stack's threading:
//  - every observer callback arrives on the signaling thread and must not
//    block: callbacks only record state and wake waiters;
//  - a call into the stack from another thread blocks until the signaling
//    (and network) thread has run it, so no lock that a callback takes is
//    ever held across such a call.
//
// The stack's debug checks change its classes' layouts, so this file is
// built with the library's choice: Debian's libtgowt has them on (this file
// gets DCHECK_ALWAYS_ON), the data-channel build of cmake/tgowt says in its
// config which it took (src/CMakeLists.txt reads it).
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "p2p/base/port.h"
#include "rtc_base/ip_address.h"  // INADDR_LOOPBACK, from the OS's socket headers
#include "rtc_base/logging.h"
#include "rtc_base/network.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "rtc/peerconn.hpp"

namespace tindrell::rtc {
namespace {

const base::Error kChannelClosed = base::Error::Sentinel("rtc: data channel closed");

base::Error stackError(const webrtc::RTCError& e) {
  std::string text = e.message();
  if (text.empty()) text = webrtc::ToString(e.type());
  return base::Error::New(std::move(text));
}

// The stack logs to standard error at INFO by default, a line per packet
// event. Its warnings and errors go to our log instead, at debug level: most
// are routine (an abort at close, an unreachable STUN server) and only help
// while detailed logging is on.
//
// While any sink is registered the stack formats every message of every
// level (the SCTP layer writes several per packet) before the sinks' levels
// filter them: about an eighth of a busy channel's network thread. So the
// sink is registered only once detailed logging is on, by the first peer
// connection made after that; it is never removed, as the stack may log from
// its threads until the process ends.
class stackLogSink final : public ::rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    auto log = base::Log();
    if (!log->Enabled(base::Level::Debug)) return;
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    log->Debug("rtc: webrtc", {{"detail", text}});
  }
};

void initStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::LogTimestamps(false);
    ::rtc::InitializeSSL();
  });
  if (!base::Log()->Enabled(base::Level::Debug)) return;
  static std::once_flag sinkOnce;
  std::call_once(sinkOnce, [] { ::rtc::LogMessage::AddLogToStream(new stackLogSink, ::rtc::LS_WARNING); });
}

// One result handed from a stack callback to the thread waiting for it.
template <class T>
class pending {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    if (!value_) value_.emplace(std::move(v));
    cv_.notify_all();
  }
  // std::nullopt when ctx ended first.
  std::optional<T> wait(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.Token(), [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

using descResult = std::pair<std::unique_ptr<webrtc::SessionDescriptionInterface>, base::Error>;

class createObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::shared_ptr<pending<descResult>> result = std::make_shared<pending<descResult>>();
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    result->set(descResult(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc), base::Error{}));
  }
  void OnFailure(webrtc::RTCError error) override { result->set(descResult(nullptr, stackError(error))); }
};

class setLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::shared_ptr<pending<base::Error>> result = std::make_shared<pending<base::Error>>();
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    result->set(error.ok() ? base::Error{} : stackError(error));
  }
};

class setRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::shared_ptr<pending<base::Error>> result = std::make_shared<pending<base::Error>>();
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    result->set(error.ok() ? base::Error{} : stackError(error));
  }
};

// Lists 127.0.0.1 as the only network. It is marked as Ethernet because the
// port allocator skips networks of the loopback type.
class loopbackNetworkManager final : public ::rtc::NetworkManagerBase {
 public:
  ~loopbackNetworkManager() override {
    // The stack destroys its network manager on another thread than the
    // one our posted task runs on; the task checks this under the lock.
    std::lock_guard lk(life_->mu);
    life_->self = nullptr;
  }

  void StartUpdating() override {
    // Like the stack's own managers: the first start publishes the list
    // asynchronously, later starts re-announce it once it is there.
    if (starts_++ == 0 || published_) {
      ::rtc::Thread::Current()->PostTask([life = life_] {
        std::lock_guard lk(life->mu);
        if (life->self) life->self->publish();
      });
    }
  }
  void StopUpdating() override {
    if (starts_ > 0) --starts_;
  }

 private:
  void publish() {
    if (!published_) {
      std::vector<std::unique_ptr<::rtc::Network>> list;
      auto net = std::make_unique<::rtc::Network>("lo", "loopback", ::rtc::IPAddress(INADDR_LOOPBACK), 8,
                                                  ::rtc::ADAPTER_TYPE_ETHERNET);
      net->AddIP(::rtc::IPAddress(INADDR_LOOPBACK));
      list.push_back(std::move(net));
      bool changed = false;
      MergeNetworkList(std::move(list), &changed);
      published_ = true;
    }
    SignalNetworksChanged();
  }

  struct lifeline {
    explicit lifeline(loopbackNetworkManager* s) : self(s) {}
    std::mutex mu;
    loopbackNetworkManager* self;
  };
  std::shared_ptr<lifeline> life_ = std::make_shared<lifeline>(this);
  int starts_ = 0;
  bool published_ = false;
};

// The kernel's default UDP receive buffer (208 KiB on Linux, 64 KiB on
// Windows) holds a few milliseconds of a busy channel. Whenever the network
// thread falls behind a burst, datagrams are dropped, and SCTP takes every
// drop for congestion: at a 50 ms round trip a bare channel lost a few
// hundred datagrams per 32 MiB and carried 35 Mbit/s; with 4 MiB it lost
// none and carried 130. So every UDP socket of the stack (direct paths and
// the one to a TURN server) asks for 4 MiB; the system caps the request at
// its own limit (net.core.rmem_max on Linux).
constexpr int kUDPReceiveBuffer = 4 << 20;

class largeBufferSocketServer final : public ::rtc::PhysicalSocketServer {
 public:
  ::rtc::Socket* CreateSocket(int family, int type) override {
    ::rtc::Socket* s = PhysicalSocketServer::CreateSocket(family, type);
    if (s != nullptr && type == SOCK_DGRAM) s->SetOption(::rtc::Socket::OPT_RCVBUF, kUDPReceiveBuffer);
    return s;
  }
};

// The data channel as a message transport: OnMessage feeds a queue that Recv
// takes one whole message from, and the buffered amount the stack reports
// drives the multiplexer's drain wait (the stack has no low-threshold event,
// so every decrease to drainLowWater or below bumps a generation counter
// that waiting writers watch).
class dcChannel final : public mux::MessageTransport, public webrtc::DataChannelObserver {
 public:
  dcChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc, ::rtc::Thread* signaling, std::size_t limit,
            std::function<void(std::shared_ptr<dcChannel>)> onOpen, std::function<void()> onClosedUnopened)
      : dc_(std::move(dc)),
        signaling_(signaling),
        onOpen_(std::move(onOpen)),
        onClosedUnopened_(std::move(onClosedUnopened)),
        limit_(limit) {}

  // Registers for the channel's events. On the signaling thread the stack's
  // calls run directly; elsewhere they block until it has run them.
  void attach(std::shared_ptr<dcChannel> self) {
    self_ = self;
    flushDc_ = dc_;
    dc_->RegisterObserver(this);
  }

  // Queues the message and returns: a blocking hop to the stack's thread per
  // message, where SCTP packs and encrypts it, kept the writer (and the
  // multiplexer's write lock) waiting about as long as the message took to
  // go out, so nothing was read from the local socket meanwhile and credit
  // grants queued behind data. Messages sent while a flush is pending go in that flush. The stack
  // refusing one (the channel closed, or its own queue full, after which it
  // closes the channel) fails every later Send.
  base::Error Send(const std::uint8_t* p, std::size_t n) override {
    std::shared_lock life(life_);
    if (!dc_) return kChannelClosed;
    bool post = false;
    {
      std::lock_guard lk(outMu_);
      if (sendErr_) return sendErr_;
      outbox_.emplace_back(p, n);
      outBytes_.fetch_add(n);
      post = !flushPosted_;
      flushPosted_ = true;
    }
    // Posted while `life_` is held shared, so never after detach(), which
    // runs before the signaling thread stops.
    if (post) {
      signaling_->PostTask([weak = self_] {
        if (auto self = weak.lock()) self->flush();
      });
    }
    return {};
  }

  mux::IoResult Recv(const base::Context& ctx, std::uint8_t* p, std::size_t n) override {
    std::unique_lock lk(mu_);
    readable_.wait(lk, ctx.Token(), [&] { return !queue_.empty() || ended_; });
    if (overflowed_) return {0, kInboundOverflow};
    if (queue_.empty()) return {0, ended_ ? mux::kEOF : ctx.Err()};
    ::rtc::CopyOnWriteBuffer m = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= m.size();
    lk.unlock();
    if (m.size() > n) {
      return {0, base::Error::New("rtc: data channel message of " + std::to_string(m.size()) +
                                  " bytes exceeds buffer of " + std::to_string(n))};
    }
    std::memcpy(p, m.cdata(), m.size());
    return {m.size(), {}};
  }

  base::Error Close() override {
    end();
    std::shared_lock life(life_);
    if (dc_) dc_->Close();
    return {};
  }

  // Drops the stack's channel. Called after the peer connection has closed
  // and before its threads stop; nothing reaches the stack afterwards.
  void detach() {
    {
      std::unique_lock life(life_);
      if (dc_) {
        // On the signaling thread, after every flush posted so far; the
        // proxy's calls run directly there.
        signaling_->BlockingCall([this] {
          dc_->UnregisterObserver();
          flushDc_ = nullptr;
        });
        dc_ = nullptr;
      }
    }
    end();
    self_.reset();
  }

  mux::DrainFunc drain() {
    std::weak_ptr<dcChannel> weak = self_;
    return [weak](const base::Context& ctx, std::stop_token stop) -> base::Error {
      auto self = weak.lock();
      if (!self) return kChannelClosed;
      return self->waitDrain(ctx, stop);
    };
  }

  // DataChannelObserver, on the signaling thread.
  void OnStateChange() override {
    switch (dc_->state()) {
      case webrtc::DataChannelInterface::kOpen:
        if (!opened_) {
          opened_ = true;
          if (auto self = self_.lock()) onOpen_(self);
        }
        break;
      case webrtc::DataChannelInterface::kClosed:
        end();
        if (!opened_ && onClosedUnopened_) onClosedUnopened_();
        break;
      default:
        break;
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::lock_guard lk(mu_);
    if (ended_) return;
    if (queued_ + buffer.data.size() > limit_) {
      // What is queued goes too: the reader learns at once, and the
      // multiplexer's shutdown closes the channel (not from here, on the
      // stack's own thread).
      overflowed_ = true;
      ended_ = true;
      queue_.clear();
      queued_ = 0;
      readable_.notify_all();
      drained_.notify_all();
      return;
    }
    queued_ += buffer.data.size();
    queue_.push_back(buffer.data);
    readable_.notify_one();
  }

  void OnBufferedAmountChange(uint64_t) override {
    const std::uint64_t amount = dc_->buffered_amount();
    buffered_.store(amount);
    if (amount + outBytes_.load() > drainLowWater) return;
    std::lock_guard lk(mu_);
    ++generation_;
    drained_.notify_all();
  }

 private:
  void end() {
    {
      std::lock_guard lk(outMu_);
      if (!sendErr_) sendErr_ = kChannelClosed;
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    readable_.notify_all();
    drained_.notify_all();
  }

  // On the signaling thread: hands the stack what was queued by Send.
  void flush() {
    std::deque<::rtc::CopyOnWriteBuffer> batch;
    {
      std::lock_guard lk(outMu_);
      batch.swap(outbox_);
      flushPosted_ = false;
    }
    std::size_t bytes = 0;
    base::Error failed;
    for (const ::rtc::CopyOnWriteBuffer& m : batch) {
      bytes += m.size();
      if (failed) continue;  // dropped: the channel is closing
      if (!flushDc_) {
        failed = kChannelClosed;
      } else if (!flushDc_->Send(webrtc::DataBuffer(m, true))) {
        failed = flushDc_->state() == webrtc::DataChannelInterface::kOpen
                     ? base::Error::New("rtc: data channel send queue is full")
                     : kChannelClosed;
      }
    }
    if (failed) {
      std::lock_guard lk(outMu_);
      if (!sendErr_) sendErr_ = failed;
    }
    if (flushDc_) buffered_.store(flushDc_->buffered_amount());
    const std::uint64_t queued = outBytes_.fetch_sub(bytes) - bytes;
    if (failed || queued + buffered_.load() <= drainLowWater) {
      std::lock_guard lk(mu_);
      ++generation_;
      drained_.notify_all();
    }
  }

  base::Error waitDrain(const base::Context& ctx, std::stop_token stop) {
    for (;;) {
      std::uint64_t gen = 0;
      {
        std::lock_guard lk(mu_);
        if (ended_) return kChannelClosed;
        gen = generation_;
      }
      if (buffered_.load() + outBytes_.load() <= mux::drainHighWater) return {};
      // Registered before the wait: it runs at once on this thread when the
      // multiplexer has already stopped.
      std::stop_callback wake(stop, [this] {
        std::lock_guard lk(mu_);
        drained_.notify_all();
      });
      std::unique_lock lk(mu_);
      const bool woken =
          drained_.wait(lk, ctx.Token(), [&] { return generation_ != gen || ended_ || stop.stop_requested(); });
      if (ended_) return kChannelClosed;
      if (stop.stop_requested()) return base::kCanceled;
      if (!woken) return ctx.Err();
    }
  }

  // Held shared by every call into the stack from outside, exclusively by
  // detach; never taken by a callback.
  std::shared_mutex life_;
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  ::rtc::Thread* const signaling_;
  const std::function<void(std::shared_ptr<dcChannel>)> onOpen_;
  const std::function<void()> onClosedUnopened_;
  std::weak_ptr<dcChannel> self_;
  bool opened_ = false;  // signaling thread only

  std::mutex mu_;
  std::condition_variable_any readable_;
  std::condition_variable_any drained_;
  const std::size_t limit_;
  std::deque<::rtc::CopyOnWriteBuffer> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  bool overflowed_ = false;
  bool ended_ = false;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> buffered_{0};  // the stack's own queue, as last read

  // Messages Send queued for the next flush. The drain wait counts them
  // beside the stack's queue, since they are on their way into it.
  std::mutex outMu_;
  std::deque<::rtc::CopyOnWriteBuffer> outbox_;
  bool flushPosted_ = false;
  base::Error sendErr_;
  std::atomic<std::uint64_t> outBytes_{0};  // queued in outbox_ or being flushed
  // The channel as flush sees it: set before the first Send, cleared on the
  // signaling thread by detach().
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> flushDc_;
};

std::string candidateKind(const std::string& type) {
  if (type == cricket::LOCAL_PORT_TYPE) return "host";
  if (type == cricket::STUN_PORT_TYPE) return "srflx";
  if (type == cricket::PRFLX_PORT_TYPE) return "prflx";
  if (type == cricket::RELAY_PORT_TYPE) return "relay";
  return "unknown";
}

ConnectionState fromStack(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return ConnectionState::New;
    case S::kConnecting:
      return ConnectionState::Connecting;
    case S::kConnected:
      return ConnectionState::Connected;
    case S::kDisconnected:
      return ConnectionState::Disconnected;
    case S::kFailed:
      return ConnectionState::Failed;
    case S::kClosed:
      return ConnectionState::Closed;
  }
  return ConnectionState::Failed;
}

class tgPeerConn final : public PeerConn, public webrtc::PeerConnectionObserver {
 public:
  tgPeerConn(Config cfg, bool isClient)
      : cfg(std::move(cfg)),
        isClient(isClient),
        gatherTimeout(this->cfg.GatherTimeout > base::Duration::zero() ? this->cfg.GatherTimeout
                                                                        : defaultGatherTimeout) {}

  ~tgPeerConn() override { Close(); }

  base::Error init() {
    network = std::make_unique<::rtc::Thread>(std::make_unique<largeBufferSocketServer>());
    worker = ::rtc::Thread::Create();
    network->SetName("rtc-network", nullptr);
    worker->SetName("rtc-worker", nullptr);
    signaling = network.get();
    if (!network->Start() || !worker->Start()) {
      return base::Error::New("rtc: new peer connection: cannot start the WebRTC threads");
    }

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network.get();
    deps.worker_thread = worker.get();
    deps.signaling_thread = signaling;
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    if (loopbackOnly()) deps.network_manager = std::make_unique<loopbackNetworkManager>();
    factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory) return base::Error::New("rtc: new peer connection: cannot create the peer connection factory");

    webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const ICEServer& s : iceServers(cfg.STUN, cfg.TURN)) {
      webrtc::PeerConnectionInterface::IceServer is;
      is.urls = s.URLs;
      is.username = s.Username;
      is.password = s.Password;
      rc.servers.push_back(std::move(is));
    }
    auto created = factory->CreatePeerConnectionOrError(rc, webrtc::PeerConnectionDependencies(this));
    if (!created.ok()) return base::Error::Wrap("rtc: new peer connection", stackError(created.error()));
    pc = created.MoveValue();

    if (isClient) {
      webrtc::DataChannelInit init;
      init.ordered = true;
      auto dc = pc->CreateDataChannelOrError(std::string(dataChannelLabel), &init);
      if (!dc.ok()) return base::Error::Wrap("rtc: create data channel", stackError(dc.error()));
      wire(dc.MoveValue());
    }
    return {};
  }

  base::Result<std::string> CreateOffer(const base::Context& ctx) override {
    if (!isClient) return base::Error::New("rtc: create offer: not the offering end");
    auto obs = ::rtc::make_ref_counted<createObserver>();
    auto result = obs->result;
    pc->CreateOffer(obs.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    auto desc = result->wait(ctx);
    if (!desc) return ctx.Err();
    if (desc->second) return base::Error::Wrap("rtc: create offer", desc->second);
    return localWithCandidates(ctx, std::move(desc->first));
  }

  base::Error SetAnswer(const std::string& sdp) override {
    if (!isClient) return base::Error::New("rtc: set remote answer: not the offering end");
    return setRemote(base::Context::Background(), webrtc::SdpType::kAnswer, sdp, "rtc: set remote answer");
  }

  base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offer) override {
    if (isClient) return base::Error::New("rtc: set remote offer: not the answering end");
    if (base::Error err = setRemote(ctx, webrtc::SdpType::kOffer, offer, "rtc: set remote offer")) return err;
    auto obs = ::rtc::make_ref_counted<createObserver>();
    auto result = obs->result;
    pc->CreateAnswer(obs.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    auto desc = result->wait(ctx);
    if (!desc) return ctx.Err();
    if (desc->second) return base::Error::Wrap("rtc: create answer", desc->second);
    return localWithCandidates(ctx, std::move(desc->first));
  }

  base::Result<std::shared_ptr<mux::StreamMux>> Mux(const base::Context& ctx) override {
    auto got = muxCh.Recv(ctx);
    if (!got.ok() && got.error().Is(base::kChannelClosed)) return kEndedBeforeOpen;
    return got;
  }
  base::Result<RawChannel> Channel(const base::Context& ctx) override {
    auto got = rawCh.Recv(ctx);
    if (!got.ok() && got.error().Is(base::kChannelClosed)) return kEndedBeforeOpen;
    return got;
  }

  void OnConnectionStateChange(std::function<void(ConnectionState)> handler) override {
    std::lock_guard lk(stateMu);
    stateHandler = std::move(handler);
  }

  std::string SelectedCandidatePair() const override {
    std::lock_guard lk(stateMu);
    return pairKind;
  }

  base::Error Close() override {
    std::call_once(closeOnce, [this] {
      // Closing fires the channel's and the connection's last callbacks; the
      // channel then ends, and with it the multiplexer's read loop.
      if (pc) pc->Close();
      std::shared_ptr<dcChannel> ch;
      {
        std::lock_guard lk(chMu);
        ch = channel;
      }
      if (ch) ch->detach();
      pc = nullptr;
      factory = nullptr;
      {
        std::lock_guard lk(stateMu);
        pairKind.clear();
        stateHandler = nullptr;
      }
      if (worker) worker->Stop();
      if (network) network->Stop();
    });
    return {};
  }

  // PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}

  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    // The answering end takes the first "pk0" the other end announces; no
    // second channel is ever used.
    if (isClient || dc->label() != dataChannelLabel) return;
    {
      std::lock_guard lk(chMu);
      if (channel) return;
    }
    wire(std::move(dc));
  }

  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard lk(gatherMu);
    gathered = true;
    gatherCv.notify_all();
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    // A connection that failed or closed never opens its channel: whoever
    // waits for it learns now, not at the end of their own time limit.
    // What was handed over already is still delivered.
    if (const ConnectionState s = fromStack(state); s == ConnectionState::Failed || s == ConnectionState::Closed) {
      endHandOver();
    }
    std::function<void(ConnectionState)> h;
    {
      std::lock_guard lk(stateMu);
      h = stateHandler;
    }
    if (h) h(fromStack(state));
  }

  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    std::string kind = candidateKind(event.selected_candidate_pair.local_candidate().type());
    std::lock_guard lk(stateMu);
    pairKind = std::move(kind);
  }

 private:
  void wire(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
    auto ch = std::make_shared<dcChannel>(dc, signaling, cfg.InboundLimit > 0 ? cfg.InboundLimit : kMaxInboundQueued,
                                          [this](std::shared_ptr<dcChannel> open) { opened(open); },
                                          [this] { endHandOver(); });
    {
      std::lock_guard lk(chMu);
      channel = ch;
    }
    ch->attach(ch);
    // A channel announced by the other end may already be open when it is
    // handed to us; its open event has then been and gone.
    if (signaling->IsCurrent() && dc->state() == webrtc::DataChannelInterface::kOpen) ch->OnStateChange();
  }

  // Mux and Channel fail from now on, unless their value was handed over.
  void endHandOver() {
    muxCh.Close();
    rawCh.Close();
  }

  // On the signaling thread, once: build the multiplexer (its read loop runs
  // on a thread of its own) and hand it over.
  void opened(const std::shared_ptr<dcChannel>& ch) {
    if (cfg.RawChannel) {
      rawCh.TrySend(RawChannel{ch, ch->drain()});
      return;
    }
    auto made = mux::StreamMux::New(std::make_shared<mux::msgStream>(ch),
                                    isClient ? mux::StreamMux::Role::Offering : mux::StreamMux::Role::Answering,
                                    cfg.OnStream, ch->drain());
    made->Start();
    muxCh.TrySend(std::move(made));
  }

  base::Error setRemote(const base::Context& ctx, webrtc::SdpType type, const std::string& sdp,
                        std::string_view prefix) {
    webrtc::SdpParseError perr;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &perr);
    if (!desc) {
      std::string text = "invalid session description";
      if (!perr.description.empty()) text += ": " + perr.description;
      return base::Error::Wrap(prefix, base::Error::New(std::move(text)));
    }
    auto obs = ::rtc::make_ref_counted<setRemoteObserver>();
    auto result = obs->result;
    pc->SetRemoteDescription(std::move(desc), obs);
    auto err = result->wait(ctx);
    if (!err) return ctx.Err();
    if (*err) return base::Error::Wrap(prefix, *err);
    return {};
  }

  base::Result<std::string> localWithCandidates(const base::Context& ctx,
                                                std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    // Gathering starts with the local description; its completion is
    // recorded by OnIceGatheringChange whenever it comes.
    auto obs = ::rtc::make_ref_counted<setLocalObserver>();
    auto result = obs->result;
    pc->SetLocalDescription(std::move(desc), obs);
    auto err = result->wait(ctx);
    if (!err) return ctx.Err();
    if (*err) return base::Error::Wrap("rtc: set local description", *err);

    {
      std::unique_lock lk(gatherMu);
      gatherCv.wait_until(lk, ctx.Token(), std::chrono::steady_clock::now() + gatherTimeout,
                          [&] { return gathered; });
      // A gather timeout is not an error: the description goes out with the
      // candidates found so far.
      if (!gathered && ctx.Done()) return ctx.Err();
    }

    // The description is the stack's object; read it where it lives.
    std::string sdp;
    bool have = false;
    signaling->BlockingCall([&] {
      if (const webrtc::SessionDescriptionInterface* d = pc->local_description()) {
        have = d->ToString(&sdp);
      }
    });
    if (!have) return base::Error::New("rtc: no local description after gathering");
    return sdp;
  }

  const Config cfg;
  const bool isClient;
  const base::Duration gatherTimeout;

  std::unique_ptr<::rtc::Thread> network;
  std::unique_ptr<::rtc::Thread> worker;
  // The network thread (see the top of this file).
  ::rtc::Thread* signaling = nullptr;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  std::mutex chMu;
  std::shared_ptr<dcChannel> channel;

  base::Channel<std::shared_ptr<mux::StreamMux>> muxCh{1};
  base::Channel<RawChannel> rawCh{1};

  std::mutex gatherMu;
  std::condition_variable_any gatherCv;
  bool gathered = false;

  mutable std::mutex stateMu;
  std::string pairKind;
  std::function<void(ConnectionState)> stateHandler;

  std::once_flag closeOnce;
};

}  // namespace

base::Result<std::shared_ptr<PeerConn>> PeerConn::New(Config cfg, bool isClient) {
  initStack();
  auto pc = std::make_shared<tgPeerConn>(std::move(cfg), isClient);
  if (base::Error err = pc->init()) {
    pc->Close();
    return err;
  }
  return std::shared_ptr<PeerConn>(std::move(pc));
}

}  // namespace tindrell::rtc
