#include "client/session.hpp"
#include "client/resend.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/hex.hpp"
#include "base/timefmt.hpp"
#include "crypto/crypto.hpp"
#include "nostr/wrap.hpp"

namespace tindrell::client {

using base::Context;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t kListenerQueue = 256;
constexpr int kReceiveWorkers = 4;
constexpr std::size_t kSessionReplaySize = 16384;
}  // namespace

// Keeps `why` as the cause as well as quoting its text, so callers can still match on the
// underlying error.
Error UnreadableAnswer(const Error& why) {
  return Error::WithCause("client: the machine answered, but its answer could not be read: " + why.Text(), why);
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds only ASCII letters, so the result does not depend on the process locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::shared_ptr<Session>> Session::NewSession(nostr::IdentityPtr id, std::shared_ptr<nostr::Transport> tr,
                                                     std::shared_ptr<state::Store> st, std::shared_ptr<base::Logger> log,
                                                     base::NowFunc now, Duration request_timeout) {
  if (!id) return Error::New("client: session needs an identity");
  if (!tr) return Error::New("client: session needs a transport");
  std::shared_ptr<Session> s(new Session());
  s->id_ = std::move(id);
  s->tr_ = std::move(tr);
  s->st_ = std::move(st);
  s->log_ = log ? std::move(log) : base::Log();
  s->now_ = now ? std::move(now) : base::NowFunc(base::SystemNow);
  if (request_timeout > Duration::zero()) s->req_to_ = request_timeout;
  s->dedup_ = std::make_unique<nostr::ReplayCache>(kSessionReplaySize, nostr::kSessionReplayTTL, s->now_);
  std::tie(s->life_, s->end_life_) = base::WithCancel(Context::Background());
  return s;
}

Session::~Session() {
  // A first sending still out (a relay that never confirms) ends here
  // rather than at its publication limit. The relays have the event by now;
  // the pool's sends to its public relays go on under its own context and
  // still record each relay's health.
  end_life_();
  sendings_.Wait();
  std::lock_guard lk(workers_mu_);
  for (auto& t : workers_) {
    if (t.joinable()) t.detach();
  }
}

std::string Session::Npub() const {
  auto n = id_->Npub();
  return n.ok() ? *n : std::string();
}

Error Session::Start(const Context& ctx) {
  // Callable again after a failure (no relay within the wait): the transport
  // is started once and keeps reconnecting on its own meanwhile.
  {
    std::lock_guard lk(mu_);
    if (started_) return {};
  }
  if (!transport_started_.exchange(true)) {
    if (Error e = tr_->Start(ctx)) {
      transport_started_ = false;
      return Error::Wrap("client: transport start", e);
    }
  }
  // Wait for a first relay connection.
  const auto limit = std::chrono::steady_clock::now() + timings_.connect_wait;
  while (tr_->Connected() <= 0) {
    if (ctx.Done()) return ctx.Err();
    if (std::chrono::steady_clock::now() >= limit) {
      return Error::New("client: no relay connected within " + base::GoDuration(timings_.connect_wait));
    }
    ctx.WaitFor(timings_.connect_poll);
  }
  nostr::Filter f;
  f.kinds = {1059};
  f.tags["p"] = {id_->PublicKey()};
  f.since = nostr::FilterSince(now_(), std::chrono::seconds(300));
  auto sub = tr_->Subscribe(ctx, f);
  if (!sub.ok()) return Error::Wrap("client: subscribe", sub.error());
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  std::lock_guard lk(workers_mu_);
  for (int i = 0; i < kReceiveWorkers; ++i) {
    workers_.emplace_back([self = shared_from_this(), ctx, events = sub->events] { self->Worker(ctx, events); });
  }
  return {};
}

// Takes the threads out under the lock and joins them after releasing it. A second call finds an
// empty list and returns at once. It must not run on a worker, which would then join itself.
void Session::WaitStopped() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(workers_mu_);
    ts.swap(workers_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

// Several workers drain the same channel, so envelopes can reach a listener in a different order
// than they arrived. Run therefore reorders stream chunks by their sequence number.
void Session::Worker(Context ctx, std::shared_ptr<base::Channel<nostr::Event>> events) {
  for (;;) {
    auto ev = events->Recv(ctx);
    if (!ev.ok()) return;
    // Relays carry plenty of wraps that are not for us, stale or repeated:
    // all are dropped without a word.
    nostr::Unreadable unreadable;
    auto v = nostr::Unwrap(id_, *ev, &unreadable);
    if (!v.ok()) {
      // A sender we can name whose message names the request it answers:
      // offered to that request, so it can say an answer came rather than
      // wait for one. Everything else stays silent.
      if (!unreadable.Author.empty() && !unreadable.RID.empty()) {
        const auto now = now_();
        // The distance is taken in both directions, so a sender clock 30 s ahead counts the same
        // as one 30 s behind.
        const auto age = now > unreadable.CreatedAt ? now - unreadable.CreatedAt : unreadable.CreatedAt - now;
        if (age <= nostr::kFreshWindow) {
          Inbound in;
          in.env.RID = unreadable.RID;
          in.author = unreadable.Author;
          in.at = now;
          in.unreadable = unreadable.Why;
          deliverInbound(in);
        }
      }
      continue;
    }
    const auto now = now_();
    if (!v->Fresh(now)) continue;
    if (dedup_->Seen(v->Envelope.ID)) continue;
    // An envelope nobody took is forgotten again, so a later copy can still be delivered once a
    // listener exists or has room in its queue.
    if (!deliver(v->Envelope, v->Author, now)) dedup_->Forget(v->Envelope.ID);
  }
}

Subscription Session::listen(Predicate pred) {
  auto ch = std::make_shared<InboundQueue>(kListenerQueue);
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++next_id_;
    listeners_[id] = Listener{std::move(pred), ch};
  }
  return Subscription(weak_from_this(), id, std::move(ch));
}

void Session::unlisten(std::uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

Subscription::Subscription(Subscription&& o) noexcept
    : session_(std::move(o.session_)), id_(std::exchange(o.id_, 0)), ch_(std::move(o.ch_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Stop();
    session_ = std::move(o.session_);
    id_ = std::exchange(o.id_, 0);
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void Subscription::Stop() {
  if (id_ == 0) return;
  if (auto s = session_.lock()) s->unlisten(id_);
  id_ = 0;
}

bool Session::deliver(const proto::Envelope& env, const std::string& author, base::WallTime at) {
  return deliverInbound(Inbound{env, author, at, {}});
}

bool Session::deliverInbound(const Inbound& in) {
  const proto::Envelope& env = in.env;
  std::vector<std::shared_ptr<InboundQueue>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : listeners_) {
      // Predicates run with mu_ held, so they must be quick and must not call listen or an
      // unregister function, which would deadlock on the same mutex.
      if (l.pred(in)) targets.push_back(l.ch);
    }
  }
  bool taken = false;
  for (auto& ch : targets) {
    // Sent outside the lock and without blocking, so a slow reader cannot stall a worker. One
    // queue accepting is enough for true, even if another was full.
    if (ch->TrySend(in)) {
      taken = true;
    } else {
      log_->Warn("client: listener buffer full, dropping envelope", {{"type", env.Type}});
    }
  }
  return taken;
}

Result<nostr::Event> Session::seal(const std::string& recipient, const proto::Envelope& env) const {
  auto wrap = nostr::WrapPoW(Context::Background(), id_, recipient, 0, env, 0, base::FromUnixSeconds(env.TS));
  if (!wrap.ok()) return Error::Wrap("client: wrap " + env.Type, wrap.error());
  return std::move(*wrap);
}

Error Session::publish(const Context& ctx, const std::string& recipient, const proto::Envelope& env) {
  auto wrap = seal(recipient, env);
  if (!wrap.ok()) return wrap.error();
  return tr_->Publish(ctx, *wrap);
}

Result<Session::FirstSending> Session::publishAside(const Context& ctx, const std::string& recipient,
                                                   const proto::Envelope& env) {
  auto wrap = seal(recipient, env);
  if (!wrap.ok()) return wrap.error();
  FirstSending sending;
  base::CancelFunc woke;
  std::tie(sending.wake_, woke) = base::WithCancel(ctx);
  sending.outcome_ = std::make_shared<FirstSending::Outcome>();
  // Not the caller's context: it may end as soon as the answer is in, and a
  // relay whose send it cut short would count as failing. The task holds
  // no session, only what the publication needs.
  struct Job {
    std::shared_ptr<nostr::Transport> tr;
    nostr::Event ev;
    Context life;
    std::shared_ptr<FirstSending::Outcome> outcome;
    base::CancelFunc woke;
  };
  auto job = std::make_shared<Job>(Job{tr_, std::move(*wrap), life_, sending.outcome_, woke});
  sendings_.Go([job]() mutable {
    Error e = job->tr->Publish(job->life, job->ev);
    {
      std::lock_guard lk(job->outcome->mu);
      job->outcome->err = std::move(e);
    }
    job->woke();
    // Let go of the transport before the group counts this task out: the
    // last hold on it closes it, which must not happen once the session
    // that waited for this task has gone.
    job.reset();
  });
  return sending;
}

std::optional<Error> Session::FirstSending::Ended() const {
  std::lock_guard lk(outcome_->mu);
  return outcome_->err;
}

Error Session::republish(const Context& ctx, const std::string& recipient, proto::Envelope& env) {
  // Only the timestamp changes. The ID stays, so an answer to any of the copies still matches the
  // waiting listener's rid.
  env.TS = base::UnixSeconds(now_());
  return publish(ctx, recipient, env);
}

Error Session::publishEvent(const Context& ctx, const nostr::Event& ev) { return tr_->Publish(ctx, ev); }

Result<nostr::TransportSubscription> Session::subscribe(const Context& ctx, const nostr::Filter& f) {
  return tr_->Subscribe(ctx, f);
}

std::int64_t Session::replaceableSecond() {
  std::lock_guard lk(last_second_mu_);
  last_second_ = std::max(base::UnixSeconds(now_()), last_second_ + 1);
  return last_second_;
}

Result<proto::Envelope> Session::call(const Context& ctx, const std::string& recipient, proto::Envelope req,
                                      const AnswerCheck& check) {
  const std::string rid = req.ID;
  auto ch = listen([rid, recipient](const Inbound& in) {
    return in.env.RID == rid && (in.unreadable || proto::IsResponseType(in.env.Type)) &&
           SameKey(in.author, recipient);
  });

  auto sending = publishAside(ctx, recipient, req);
  if (!sending.ok()) return sending.error();
  // Re-sent only once the first sending has ended, an interval after it.
  std::optional<Resend> resend;
  for (;;) {
    std::optional<Inbound> in;
    if (!resend) {
      auto got = ch->Recv(sending->Wake());
      if (got.ok()) {
        in = std::move(*got);
      } else if (ctx.Done()) {
        return ctx.Err();
      } else if (auto sent = sending->Ended()) {
        if (*sent) return *sent;  // no answer came: the publication's failure is the call's
        resend.emplace(*this, recipient, req, "client: request retry publish failed");
        continue;
      }
    } else {
      in = ch->RecvFor(ctx, resend->Left());
    }
    if (!in) {
      if (ctx.Done()) return ctx.Err();
      if (resend) resend->IfDue(ctx);
      continue;
    }
    if (in->unreadable) return UnreadableAnswer(in->unreadable);
    if (in->env.Type == proto::kTypeError) {
      proto::Error pe;
      if (auto bad = in->env.DecodeBody(pe)) {
        return proto::AsError(proto::Error(proto::kEInternal, "undecodable error response: " + bad->Text()));
      }
      return proto::AsError(pe);
    }
    if (check) {
      if (auto bad = check(in->env)) return UnreadableAnswer(proto::AsError(*bad));
    }
    // Only an answer that could be used says the machine is there and sound.
    if (st_) (void)st_->TouchPeer(recipient, in->at);
    return std::move(in->env);
  }
}

// Run passes the last chunk of the unbroken sequence it has written: after chunks 0 to 7 it sends
// 7. Failures are only logged, since Run's ticks can acknowledge again.
void Session::sendAck(const std::string& agent, const std::string& rid, std::int64_t seq) {
  auto env = proto::NewEnvelope(proto::kTypeAck, proto::Ack{rid, seq});
  Error e = env.ok() ? Error() : env.error();
  if (!e) {
    env->RID = rid;
    e = publish(Context::Background(), agent, *env);
  }
  if (e) log_->Debug("client: ack publish failed", {{"err", e}});
}

void Session::sendCancel(const std::string& agent, const std::string& rid) {
  auto env = proto::NewEnvelope(proto::kTypeExecCancel, proto::ExecCancel{rid});
  Error e = env.ok() ? Error() : env.error();
  if (!e) {
    env->RID = rid;
    // Run cancels because its own context has ended, so the notice needs a background context to
    // go out at all.
    e = publish(Context::Background(), agent, *env);
  }
  if (e) log_->Debug("client: exec.cancel publish failed", {{"err", e}});
}

// ---- agent requests --------------------------------------------------------

template <class Resp, class Req>
Result<Resp> Session::Request(const Context& ctx, const std::string& agent, std::string_view type, const Req& body) {
  auto env = proto::NewEnvelope(type, body);
  if (!env.ok()) return env.error();
  Resp out;
  // Decoding doubles as the answer check: a body that does not decode ends the call as an
  // unreadable answer, and a good one has filled `out` by the time call returns. Capturing `out`
  // by reference works because call runs the check before returning.
  auto answer = call(ctx, agent, std::move(*env), [&out](const proto::Envelope& e) { return e.DecodeBody(out); });
  if (!answer.ok()) return answer.error();
  return out;
}

Result<std::chrono::nanoseconds> Session::Ping(const Context& ctx, const std::string& agent) {
  std::uint8_t raw[8];
  crypto::RandomFill(raw, sizeof raw);  // aborts the program if the OS source fails
  const std::string nonce = base::HexEncode(raw, sizeof raw);
  // Taken before the request is built, so the result includes wrapping, publishing and any re-send
  // interval that passed before the answer.
  const auto start = now_();
  auto pong = Request<proto::SysPong>(ctx, agent, proto::kTypeSysPing, proto::SysPing{nonce});
  if (!pong.ok()) return pong.error();
  if (pong->nonce != nonce) return proto::AsError(proto::Error(proto::kEInternal, "sys.pong nonce mismatch"));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start);
}

Result<proto::SysHelloOK> Session::Hello(const Context& ctx, const std::string& agent,
                                         const std::string& client_version) {
  proto::SysHello h;
  h.client_version = client_version;
  // Equal bounds offer protocol version 1 and nothing else.
  h.proto_min = 1;
  h.proto_max = 1;
  return Request<proto::SysHelloOK>(ctx, agent, proto::kTypeSysHello, h);
}

Result<proto::SysInfoOK> Session::Info(const Context& ctx, const std::string& agent) {
  return Request<proto::SysInfoOK>(ctx, agent, proto::kTypeSysInfo, proto::SysInfo{});
}

Result<proto::FsStatOK> Session::FsStat(const Context& ctx, const std::string& agent, const std::string& path) {
  proto::FsStat req;
  req.path = path;
  return Request<proto::FsStatOK>(ctx, agent, proto::kTypeFsStat, req);
}

Result<proto::FsReadOK> Session::ReadFile(const Context& ctx, const std::string& agent, const std::string& path,
                                          std::int64_t offset, std::int64_t max_bytes) {
  constexpr std::int64_t kMaxRead = 1048576;
  proto::FsRead req;
  req.path = path;
  req.offset = offset;
  // Out-of-range sizes become the maximum instead of an error: 4096 stays 4096, while 0, -1 and
  // 2000000 all become 1048576. Reading more takes further calls with a higher offset.
  req.max_bytes = (max_bytes >= 1 && max_bytes <= kMaxRead) ? max_bytes : kMaxRead;
  return Request<proto::FsReadOK>(ctx, agent, proto::kTypeFsRead, req);
}

Result<proto::FsWriteOK> Session::FsWrite(const Context& ctx, const std::string& agent, const std::string& path,
                                          const base::Bytes& data, const std::string& mode, bool atomic,
                                          bool append) {
  // While waiting, call may send this request several times under one envelope ID, which matters
  // most for an append.
  proto::FsWrite req;
  req.path = path;
  req.data = data;
  req.mode = mode;
  req.atomic = atomic;
  req.append = append;
  return Request<proto::FsWriteOK>(ctx, agent, proto::kTypeFsWrite, req);
}

Result<proto::SvcListOK> Session::Services(const Context& ctx, const std::string& agent, const std::string& filter) {
  proto::SvcList req;
  req.filter = filter;
  return Request<proto::SvcListOK>(ctx, agent, proto::kTypeSvcList, req);
}

Result<proto::SvcControlOK> Session::ServiceControl(const Context& ctx, const std::string& agent,
                                                    const std::string& name, const std::string& action) {
  proto::SvcControl req;
  req.name = name;
  req.action = action;
  return Request<proto::SvcControlOK>(ctx, agent, proto::kTypeSvcControl, req);
}

Result<boost::json::object> Session::AgentConfig(const Context& ctx, const std::string& agent,
                                                 const boost::json::object& patch) {
  proto::AgentConfig req;
  req.patch = patch;
  auto ok = Request<proto::AgentConfigOK>(ctx, agent, proto::kTypeAgentConfig, req);
  if (!ok.ok()) return ok.error();
  // Returns the configuration carried in the agent's answer, not the patch that was sent.
  return std::move(ok->config);
}

}  // namespace tindrell::client
