// The client's conversation with every agent at once over the relay
// transport: one subscription for gift wraps addressed to the account, four
// receive workers that open, check and de-duplicate them, listeners that
// waiting operations register, and request/response with re-sending. Remote
// execution and the agent requests are built on these.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/taskgroup.hpp"
#include "state/store.hpp"
#include "nostr/identity.hpp"
#include "nostr/pool.hpp"
#include "nostr/replay.hpp"
#include "proto/bodies.hpp"
#include "proto/proto.hpp"

namespace tindrell::client {

using Duration = std::chrono::steady_clock::duration;

// What a listener receives.
struct Inbound {
  proto::Envelope env;
  std::string author;  // the seal signer
  base::WallTime at;   // session clock when routed
  // Set when the sender's message could not be read (its seal verified, its
  // rumor did not give a usable envelope); env then holds only the rid found
  // in it, and no type. Listeners that match on a type never see these.
  base::Error unreadable;
};

using InboundQueue = base::Channel<Inbound>;
using Predicate = std::function<bool(const Inbound&)>;

// Intervals the protocol fixes; tests shorten them.
struct SessionTimings {
  Duration connect_wait = std::chrono::seconds(15);
  Duration connect_poll = std::chrono::milliseconds(50);
  Duration ack_tick = std::chrono::milliseconds(750);
  Duration repair = std::chrono::seconds(15);
  Duration grace = std::chrono::seconds(10);
  // How far ahead of the next chunk to write a run keeps chunks that came
  // early; later ones are dropped (a bound on memory, not a timing).
  std::int64_t max_pending_chunks = 1024;
};

class Session;

// A listener's registration and its queue. The registration ends with the
// object (or at Stop), on every way out of the code that listens; the queue
// stays readable. Move-only.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Stop(); }

  InboundQueue* operator->() const { return ch_.get(); }
  const std::shared_ptr<InboundQueue>& Queue() const { return ch_; }
  // Unregisters now; later calls do nothing.
  void Stop();

 private:
  friend class Session;
  Subscription(std::weak_ptr<Session> s, std::uint64_t id, std::shared_ptr<InboundQueue> ch)
      : session_(std::move(s)), id_(id), ch_(std::move(ch)) {}

  std::weak_ptr<Session> session_;
  std::uint64_t id_ = 0;
  std::shared_ptr<InboundQueue> ch_;
};

// Output sink of a remote command; write errors are the sink's business.
using OutputSink = std::function<void(std::string_view)>;

struct RunOptions {
  proto::Shell Shell;
  std::string Command;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  Duration Timeout{0};
  base::Bytes Stdin;
  bool Elevate = false;
  OutputSink Stdout;
  OutputSink Stderr;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // store, logger and clock may be null; a request timeout <= 0 means 20 s.
  static base::Result<std::shared_ptr<Session>> NewSession(nostr::IdentityPtr id,
                                                           std::shared_ptr<nostr::Transport> tr,
                                                           std::shared_ptr<state::Store> st,
                                                           std::shared_ptr<base::Logger> log, base::NowFunc now,
                                                           Duration request_timeout);
  ~Session();

  void SetTimings(const SessionTimings& t) { timings_ = t; }

  // Connects and starts receiving; ctx bounds the receive workers' life.
  // After a failure (no relay within the wait) it may be called again, by
  // one caller at a time; once started it returns at once.
  base::Error Start(const base::Context& ctx);

  const std::string& PublicKey() const { return id_->PublicKey(); }
  std::string Npub() const;
  std::vector<nostr::RelayHealth> Health() const { return tr_->Health(); }
  int Connected() const { return tr_->Connected(); }
  const nostr::IdentityPtr& Identity() const { return id_; }
  const std::shared_ptr<state::Store>& store() const { return st_; }
  const std::shared_ptr<base::Logger>& logger() const { return log_; }
  // How long a request waits for its answer before it is sent again.
  Duration RequestInterval() const { return req_to_; }
  // The session clock.
  base::WallTime Now() const { return now_(); }

  // ---- primitives ----
  // Registers a listener with a 256-entry queue, until the subscription ends
  // (the queue is never closed).
  Subscription listen(Predicate pred);
  base::Error publish(const base::Context& ctx, const std::string& recipient, const proto::Envelope& env);
  // Sets ts to now, then publish.
  base::Error republish(const base::Context& ctx, const std::string& recipient, proto::Envelope& env);
  // A request's first sending, made by a task of the session while the
  // caller already waits for the answer: relays may pass an event on long
  // before they confirm it, or never confirm it at all, and an answer that
  // is here is taken at once. The task is bounded by the transport (its
  // publication limit) and by the session's end; nobody waits for it once
  // an answer has come.
  class FirstSending {
   public:
    // Ends with the caller's context or when the sending has ended.
    const base::Context& Wake() const { return wake_; }
    // The sending's result once it has ended.
    std::optional<base::Error> Ended() const;

   private:
    friend class Session;
    struct Outcome {
      std::mutex mu;
      std::optional<base::Error> err;
    };
    base::Context wake_;
    std::shared_ptr<Outcome> outcome_;
  };
  // Seals env for recipient (a sealing failure is returned as publish
  // returns it) and hands it to the transport on a task of the session's.
  base::Result<FirstSending> publishAside(const base::Context& ctx, const std::string& recipient,
                                          const proto::Envelope& env);
  // Reads an answer's body; an error means the answer cannot be used.
  using AnswerCheck = std::function<std::optional<proto::Error>(const proto::Envelope&)>;
  // Publishes a request and waits for its answer, re-sending every request
  // interval until the context ends. An `error` answer becomes the error. An
  // answer that came but cannot be read (no envelope, or `check` rejects its
  // body) ends the wait with "client: the machine answered, but its answer
  // could not be read: <why>", and does not count as the machine being seen.
  base::Result<proto::Envelope> call(const base::Context& ctx, const std::string& recipient, proto::Envelope req,
                                     const AnswerCheck& check = nullptr);
  // Routes one envelope to the listeners that want it; true when one took it.
  bool deliver(const proto::Envelope& env, const std::string& author, base::WallTime at);

  // ---- remote execution ----
  // The result and the error side by side: a run whose output stayed
  // incomplete returns both.
  struct RunOutcome {
    proto::ExecResult result;
    base::Error err;
  };
  RunOutcome Run(const base::Context& ctx, const std::string& agent, const RunOptions& opts);

  // ---- agent requests ----
  base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx, const std::string& agent);
  base::Result<proto::SysHelloOK> Hello(const base::Context& ctx, const std::string& agent,
                                        const std::string& client_version);
  base::Result<proto::SysInfoOK> Info(const base::Context& ctx, const std::string& agent);
  base::Result<proto::FsStatOK> FsStat(const base::Context& ctx, const std::string& agent, const std::string& path);
  base::Result<proto::FsReadOK> ReadFile(const base::Context& ctx, const std::string& agent, const std::string& path,
                                         std::int64_t offset, std::int64_t max_bytes);
  base::Result<proto::FsReadOK> FsRead(const base::Context& ctx, const std::string& agent, const std::string& path,
                                       std::int64_t offset, std::int64_t max_bytes) {
    return ReadFile(ctx, agent, path, offset, max_bytes);
  }
  base::Result<proto::FsWriteOK> FsWrite(const base::Context& ctx, const std::string& agent, const std::string& path,
                                         const base::Bytes& data, const std::string& mode, bool atomic,
                                         bool append);
  base::Result<proto::SvcListOK> Services(const base::Context& ctx, const std::string& agent,
                                          const std::string& filter);
  base::Result<proto::SvcControlOK> ServiceControl(const base::Context& ctx, const std::string& agent,
                                                   const std::string& name, const std::string& action);
  base::Result<boost::json::object> AgentConfig(const base::Context& ctx, const std::string& agent,
                                                const boost::json::object& patch);

  // ---- the account's own events on the relays (machinelist.*, profile.*) ----
  // Publishes an event the account signed, as it is.
  base::Error publishEvent(const base::Context& ctx, const nostr::Event& ev);
  base::Result<nostr::TransportSubscription> subscribe(const base::Context& ctx, const nostr::Filter& f);
  // The second to date a replaceable event at: the session clock's, or one
  // past the one it gave before when the clock has not moved past that.
  std::int64_t replaceableSecond();

  // Blocks until the receive workers have ended (after the Start context
  // ends or the transport closes).
  void WaitStopped();

  // Each relay's state as the operator is shown it (a snapshot; never blocks).
  std::vector<nostr::RelayStatus> RelayStatus() const { return tr_->Status(); }

 private:
  friend class Subscription;
  Session() = default;
  void unlisten(std::uint64_t id);
  void Worker(base::Context ctx, std::shared_ptr<base::Channel<nostr::Event>> events);
  bool deliverInbound(const Inbound& in);
  // env sealed as a gift wrap for recipient, dated by its ts.
  base::Result<nostr::Event> seal(const std::string& recipient, const proto::Envelope& env) const;
  void sendAck(const std::string& agent, const std::string& rid, std::int64_t seq);
  void sendCancel(const std::string& agent, const std::string& rid);
  template <class Resp, class Req>
  base::Result<Resp> Request(const base::Context& ctx, const std::string& agent, std::string_view type,
                             const Req& body);

  struct Listener {
    Predicate pred;
    std::shared_ptr<InboundQueue> ch;
  };

  nostr::IdentityPtr id_;
  std::shared_ptr<nostr::Transport> tr_;
  std::shared_ptr<state::Store> st_;
  std::shared_ptr<base::Logger> log_;
  base::NowFunc now_;
  Duration req_to_{std::chrono::seconds(20)};
  SessionTimings timings_;
  std::unique_ptr<nostr::ReplayCache> dedup_;
  // The last second replaceableSecond gave.
  std::mutex last_second_mu_;
  std::int64_t last_second_ = 0;

  std::mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
  std::atomic<bool> transport_started_{false};

  std::mutex workers_mu_;
  std::vector<std::thread> workers_;

  // First sendings still out: they publish under life_, which ends with the
  // session, and the session waits for them before it goes.
  base::Context life_;
  base::CancelFunc end_life_;
  base::TaskGroup sendings_;
};

// The error for an answer that arrived but could not be read ("client: the
// machine answered, but its answer could not be read: <why>"); `why` stays
// in the chain, so a protocol E_BAD_REQUEST still matches with Is.
base::Error UnreadableAnswer(const base::Error& why);

// True when two public keys are the same ignoring the case of A to Z.
bool SameKey(std::string_view a, std::string_view b);

}  // namespace tindrell::client
