#include "nostr/pool.hpp"

#include <random>

#include "crypto/crypto.hpp"
#include "nostr/url.hpp"
#include "proto/errors.hpp"

namespace tindrell::nostr {

using base::Context;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {
// Far past the doubling that reaches any MaxBackoff; keeps the counter from
// overflowing on a relay that fails for years.
constexpr int kMaxAttempt = 1 << 16;
}  // namespace

const std::vector<std::string>& DefaultRelays() {
  // A build setting (TINDRELL_DEFAULT_RELAYS in CMake): comma-separated.
  static const std::vector<std::string> relays = [] {
    std::vector<std::string> out;
    std::string_view list = TINDRELL_DEFAULT_RELAYS;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (!one.empty()) out.emplace_back(one);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }();
  return relays;
}

struct Pool::RelayState {
  std::string url;
  bool priv = false;
  mutable std::mutex mu;
  std::shared_ptr<RelayConnection> conn;
  bool connected = false;
  bool degraded = false;
  std::int64_t last_event = 0;
  std::string last_err;
  std::int64_t ok_millis = -1;  // the last accepted publication's wait for its OK
  bool info_asked = false;
  std::optional<RelayInfo> info;  // its stated limits, once read
  bool info_settled = false;      // the read has ended, with or without a document

  // Returns a shared copy, so the caller can go on using the connection after the lock is
  // released, even if the connection task drops it meanwhile.
  std::shared_ptr<RelayConnection> Conn() const {
    std::lock_guard lk(mu);
    return connected ? conn : nullptr;
  }
};

// One caller's subscription across all relays. It outlives single connections: active holds the
// current relay subscription for each relay url and is refilled as relays reconnect.
struct Pool::Sub {
  std::uint64_t id = 0;
  Filter filter;
  std::shared_ptr<base::Channel<Event>> out;
  Context ctx;
  base::CancelFunc cancel;
  // Both EndSub and Close want to close the queue; the flag lets just one of them do it.
  std::once_flag closed;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RelaySubscription>> active;
};

Pool::Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}

Result<std::shared_ptr<Pool>> Pool::NewPool(PoolConfig cfg) {
  if (cfg.MinBackoff <= 0ns) cfg.MinBackoff = 1s;
  if (cfg.MaxBackoff <= 0ns) cfg.MaxBackoff = 60s;
  if (cfg.MaxBackoff < cfg.MinBackoff) cfg.MaxBackoff = cfg.MinBackoff;
  if (cfg.PublishTimeout <= 0ns) cfg.PublishTimeout = 10s;
  if (cfg.DialTimeout <= 0ns) cfg.DialTimeout = 15s;
  if (cfg.EventBuffer <= 0) cfg.EventBuffer = 256;
  if (!cfg.Clock) cfg.Clock = base::SystemNow;
  if (!cfg.Logger) cfg.Logger = base::Log();
  if (!cfg.Dedup) cfg.Dedup = std::make_shared<ReplayCache>(16384, std::chrono::hours(48), cfg.Clock);
  if (!cfg.dial) {
    cfg.dial = [auth = cfg.Auth](const Context& ctx, const std::string& url) { return DialRelay(ctx, url, auth); };
  }

  std::shared_ptr<Pool> p(new Pool(cfg));
  p->log_ = cfg.Logger;
  p->clock_ = cfg.Clock;
  p->dedup_ = cfg.Dedup;
  if (!cfg.PrivateURL.empty()) {
    if (Error e = p->AddURL(cfg.PrivateURL, true)) return e;
  }
  for (const auto& u : cfg.URLs) {
    if (Error e = p->AddURL(u, false)) return e;
  }
  if (p->relays_.empty()) return Error::New("nostrx: pool needs at least one relay url");
  return p;
}

Error Pool::AddURL(const std::string& url, bool priv) {
  if (Error e = ValidateRelayURL(url, cfg_.AllowPrivateAddrs)) return e;
  // Duplicates are found by the normalised form, so two spellings that normalise alike share one
  // connection. A repeat can turn a public entry private but not the other way round.
  const std::string norm = NormalizeRelayURL(url);
  for (auto& r : relays_) {
    if (r->url == norm) {
      if (priv) r->priv = true;
      return {};
    }
  }
  auto r = std::make_shared<RelayState>();
  r->url = norm;
  r->priv = priv;
  relays_.push_back(std::move(r));
  return {};
}

namespace {
// The pool whose task runs on this thread, if any.
thread_local const Pool* tCurrentTaskOf = nullptr;
}  // namespace

// Running tasks hold a shared_ptr to the pool, so a started pool is not destroyed just because its
// users let go of it. Its tasks have to end first, through Close or the context given to Start.
Pool::~Pool() { Close(); }

bool Pool::Spawn(std::function<void()> fn) {
  // Tasks that have ended are joined here, so that a relay that keeps
  // dropping (each reconnection starts a pump per subscription) or a stream
  // of short subscriptions does not pile up finished threads and their
  // stacks until Close.
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(tasks_mu_);
    // A caller that passed its own closed check before Close began (an
    // outside Subscribe) would otherwise add a thread after Close's last
    // join, and the pool's destruction with it still joinable aborts.
    if (joining_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                            tCurrentTaskOf = this;
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // cannot happen (it has ended), but never join oneself
    } else {
      t.join();
    }
  }
  return true;
}

// Doubles MinBackoff once for each attempt after the first. With 1 s and 60 s, attempt 4 gives 8
// s, and attempt 7 reaches 64 s and is cut to 60 s.
std::chrono::nanoseconds Pool::BackoffBound(int attempt) const {
  if (attempt < 1) attempt = 1;
  auto d = cfg_.MinBackoff;
  for (int i = 1; i < attempt && d < cfg_.MaxBackoff; ++i) {
    // Doubling past half the range would overflow the signed count, so the cap is returned
    // instead.
    if (d > std::chrono::nanoseconds::max() / 2) return cfg_.MaxBackoff;
    d *= 2;
  }
  return std::min(d, cfg_.MaxBackoff);
}

// Picks a delay from 1 ns up to and including the bound, so relays lost at the same moment are not
// all redialled together. The generator is per thread and needs no lock.
std::chrono::nanoseconds Pool::Jitter(std::chrono::nanoseconds bound) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = static_cast<std::uint64_t>(bound.count());
  if (n == 0) return 1ns;
  return std::chrono::nanoseconds(1 + static_cast<std::int64_t>(rng() % n));
}

Error Pool::Start(const Context& ctx) {
  Context run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::New("nostrx: pool is closed");
    // ctx_ is never reset, so a pool can be started only once.
    if (ctx_) return Error::New("nostrx: pool already started");
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    run = c;
  }
  for (auto& r : relays_) {
    // Spawned after ctx_ is set, because ConnectionTask dereferences it straight away.
    Spawn([self = shared_from_this(), r] { self->ConnectionTask(r); });
  }
  return {};
}

void Pool::ConnectionTask(std::shared_ptr<RelayState> r) {
  Context ctx;
  {
    std::lock_guard lk(mu_);
    ctx = *ctx_;
  }
  int attempt = 0;
  // A connection that ends before it has lived this long counts as one more
  // failed attempt: a relay that accepts and then drops us every time (one
  // that chokes on something it sends, say) gets the full back-off instead of
  // being redialled every second.
  const auto stable_after = std::max<std::chrono::nanoseconds>(cfg_.MaxBackoff, cfg_.MinBackoff);
  while (!ctx.Done()) {
    auto [dctx, dcancel] = base::WithTimeout(ctx, cfg_.DialTimeout);
    auto conn = cfg_.dial(dctx, r->url);
    dcancel();
    if (!conn.ok()) {
      {
        std::lock_guard lk(r->mu);
        r->conn.reset();
        r->connected = false;
        r->last_err = conn.error().Text();
      }
      log_->Debug("relay connect failed", {{"relay", r->url}, {"attempt", attempt}, {"err", conn.error()}});
      attempt = std::min(attempt + 1, kMaxAttempt);
      base::Sleep(ctx, Jitter(BackoffBound(attempt)));
      continue;
    }
    std::shared_ptr<RelayConnection> c = *conn;
    {
      std::lock_guard lk(r->mu);
      r->conn = c;
      r->connected = true;
      r->last_err.clear();
    }
    log_->Info("relay connected", {{"relay", r->url}});
    LearnLimits(r);
    const auto connected_at = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Sub>> subs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, s] : subs_) subs.push_back(s);
    }
    for (auto& s : subs) {
      if (!s->ctx.Done()) Fire(s, r);
    }
    // Wait for whichever ends first: the pool or this connection.
    {
      std::mutex m;
      std::condition_variable_any cv;
      base::OnDone wake(c->Done(), [&] {
        std::lock_guard lk(m);
        cv.notify_all();
      });
      std::unique_lock lk(m);
      cv.wait(lk, ctx.Token(), [&] { return c->Done().Done(); });
    }
    if (ctx.Done()) {
      c->Close("Close() called");
      std::lock_guard lk(r->mu);
      r->conn.reset();
      r->connected = false;
      break;
    }
    {
      std::lock_guard lk(r->mu);
      r->conn.reset();
      r->connected = false;
      if (Error cause = c->Done().Cause()) r->last_err = cause.Text();
    }
    c->Close("Close() called");
    attempt = std::chrono::steady_clock::now() - connected_at >= stable_after ? 1 : std::min(attempt + 1, kMaxAttempt);
    const auto bound = BackoffBound(attempt);
    log_->Warn("relay disconnected",
               {{"relay", r->url},
                {"attempt", attempt},
                {"backoff_ms", static_cast<std::int64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())}});
    base::Sleep(ctx, Jitter(bound));
  }
}

Error Pool::Publish(const Context& ctx, const Event& ev) {
  if (ev.sig.empty() || ev.id.empty()) {
    return proto::AsError(proto::Error(proto::kEInternal, "refusing to publish an unsigned event"));
  }
  return PublishOnce(ctx, ev);
}

namespace {
// ["EVENT", <event>] as the relay client writes it.
std::size_t MessageSize(const Event& ev) { return ev.ToJSON().size() + 11; }
}  // namespace

void Pool::LearnLimits(std::shared_ptr<RelayState> r) {
  {
    std::lock_guard lk(r->mu);
    if (!cfg_.FetchInfo || r->info_asked) return;
    r->info_asked = true;
  }
  Context pool_ctx;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !ctx_) return;
    pool_ctx = *ctx_;
  }
  Spawn([self = shared_from_this(), r, pool_ctx] {
    auto [ctx, cancel] = base::WithTimeout(pool_ctx, std::chrono::seconds(5));
    auto doc = self->cfg_.FetchInfo(ctx, RelayInfoURL(r->url));
    cancel();
    // A relay without a document (or with a broken one) states no limits.
    std::optional<RelayInfo> read;
    if (!doc.ok()) {
      self->log_->Debug("relay information not read", {{"relay", r->url}, {"err", doc.error()}});
    } else if (auto info = ParseRelayInfo(*doc); !info.ok()) {
      self->log_->Debug("relay information not read", {{"relay", r->url}, {"err", info.error()}});
    } else {
      read = *info;
    }
    std::lock_guard lk(r->mu);
    if (read) r->info = *read;
    r->info_settled = true;
  });
}

Error Pool::PublishTo(const Context& ctx, RelayState& r, const Event& ev) {
  auto c = r.Conn();
  if (!c) return Error::New(r.url + ": not connected");
  {
    // An event over the relay's stated limit would only be refused (or met
    // with a NOTICE and no OK): counted as its refusal without sending.
    std::lock_guard lk(r.mu);
    std::optional<std::int64_t> limit;
    if (r.info && r.info->maxMessageLength && static_cast<std::int64_t>(MessageSize(ev)) > *r.info->maxMessageLength) {
      limit = r.info->maxMessageLength;
    } else if (r.info && r.info->maxContentLength &&
               static_cast<std::int64_t>(ev.content.size()) > *r.info->maxContentLength) {
      limit = r.info->maxContentLength;
    }
    if (limit) {
      Error e = Error::New(std::string(kEventTooLarge) + ": its limit is " + std::to_string(*limit) + " bytes");
      r.degraded = true;
      r.last_err = e.Text();
      log_->Debug("relay rejected event", {{"relay", r.url}, {"event", ev.id}, {"err", e}});
      return Error::Wrap(r.url, e);
    }
  }
  auto [pctx, pcancel] = base::WithTimeout(ctx, cfg_.PublishTimeout);
  const auto sent = std::chrono::steady_clock::now();
  Error e = c->Publish(pctx, ev);
  const auto waited = std::chrono::steady_clock::now() - sent;
  pcancel();
  std::lock_guard lk(r.mu);
  if (e) {
    r.degraded = true;
    r.last_err = e.Text();
    log_->Debug("relay rejected event", {{"relay", r.url}, {"event", ev.id}, {"err", e}});
    return Error::Wrap(r.url, e);
  }
  r.degraded = false;
  r.last_err.clear();
  r.ok_millis = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return {};
}

Error Pool::PublishOnce(const Context& ctx, const Event& ev) {
  std::vector<std::shared_ptr<RelayState>> priv, pub;
  for (auto& r : relays_) {
    if (!r->Conn()) continue;
    (r->priv ? priv : pub).push_back(r);
  }
  if (priv.empty() && pub.empty()) {
    return proto::AsError(proto::Error(proto::kEIO, "no relay is connected", true));
  }
  std::vector<Error> errs;
  for (auto& r : priv) {
    Error e = PublishTo(ctx, *r, ev);
    if (!e) return {};
    errs.push_back(e);
  }
  if (!pub.empty()) {
    // Every public relay gets the event at once, and the first acceptance
    // answers the caller: a relay that is slow to say OK, or never does,
    // must not hold a request whose answer may already be here. The other
    // sends go on as pool tasks, bounded by PublishTimeout under the pool's
    // own context (the caller's may end as soon as we return), and still
    // set their relay's health when they end.
    struct Outcome {
      Error err;
    };
    auto results = std::make_shared<base::Channel<Outcome>>(pub.size());
    {
      std::lock_guard lk(mu_);
      // Checked under the lock Close takes first, so every send spawned here
      // is one Close joins.
      if (closed_ || !ctx_) return Error::New("nostrx: pool is closed");
      const Context pool_ctx = *ctx_;
      for (auto& r : pub) {
        const bool started = Spawn([self = shared_from_this(), r, ev, results, pool_ctx] {
          results->TrySend(Outcome{self->PublishTo(pool_ctx, *r, ev)});
        });
        if (!started) results->TrySend(Outcome{Error::New("nostrx: pool is closed")});
      }
    }
    for (std::size_t i = 0; i < pub.size(); ++i) {
      auto got = results->Recv(ctx);
      if (!got.ok()) return ctx.Err() ? ctx.Err() : got.error();
      if (!got->err) return {};
      errs.push_back(got->err);
    }
  }
  proto::Error pe(proto::kEIO, "publish failed on every relay", true);
  if (!errs.empty()) pe = pe.WithDetail("last_error", boost::json::value(errs.back().Text()));
  return proto::AsError(pe);
}

Result<TransportSubscription> Pool::Subscribe(const Context& ctx, const Filter& f) {
  auto s = std::make_shared<Sub>();
  Context pool_ctx;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::New("nostrx: pool is closed");
    if (!ctx_) return Error::New("nostrx: pool not started");
    s->id = ++next_id_;
    pool_ctx = *ctx_;
    s->filter = f;
    s->out = std::make_shared<base::Channel<Event>>(static_cast<std::size_t>(cfg_.EventBuffer));
    auto [sctx, scancel] = base::WithCancel(ctx);
    s->ctx = sctx;
    s->cancel = scancel;
    // Registered before the relays are fired below, so one that connects in between finds the
    // subscription in subs_.
    subs_[s->id] = s;
  }
  // This watcher does the whole teardown. The stop function handed to the caller only cancels the
  // context, so the queue closes a little later, on this thread.
  Spawn([self = shared_from_this(), s, pool_ctx] {
    {
      // The subscription ends with its own context or with the pool's.
      base::OnDone link(pool_ctx, [s] { s->cancel(); });
      s->ctx.Wait();
    }
    self->EndSub(s);
  });
  for (auto& r : relays_) {
    if (r->Conn()) Fire(s, r);
  }
  auto cancel = s->cancel;
  return TransportSubscription{s->out, [cancel] { cancel(); }};
}

// Leaves subs_ first, so later reconnections do not pick the subscription up, then ends the relay
// subscriptions and finally closes the queue. The locks are taken one after another, never nested.
void Pool::EndSub(const std::shared_ptr<Sub>& s) {
  {
    std::lock_guard lk(mu_);
    subs_.erase(s->id);
  }
  std::map<std::string, std::shared_ptr<RelaySubscription>> active;
  {
    std::lock_guard lk(s->mu);
    active.swap(s->active);
  }
  for (auto& [url, rs] : active) rs->Unsub("Unsub() called");
  std::call_once(s->closed, [&] { s->out->Close(); });
}

void Pool::Fire(const std::shared_ptr<Sub>& s, const std::shared_ptr<RelayState>& r) {
  auto c = r->Conn();
  if (!c) return;
  // The filter goes out unchanged on each reconnection, so a relay may send stored events again;
  // the replay cache in Pump drops those already seen.
  auto rs = c->Subscribe(s->ctx, s->filter, static_cast<std::size_t>(cfg_.EventBuffer));
  if (!rs.ok()) {
    log_->Debug("subscribe failed", {{"relay", r->url}, {"err", rs.error()}});
    std::lock_guard lk(r->mu);
    r->last_err = rs.error().Text();
    return;
  }
  {
    std::lock_guard lk(s->mu);
    auto it = s->active.find(r->url);
    // A subscription left from an earlier connection, or from a simultaneous Fire, is ended before
    // its entry is replaced, leaving one per relay.
    if (it != s->active.end()) it->second->Unsub("Unsub() called");
    s->active[r->url] = *rs;
  }
  std::string kinds;
  for (int k : s->filter.kinds) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
  log_->Debug("relay subscription fired",
              {{"relay", r->url}, {"kinds", kinds}, {"since", s->filter.since.value_or(0)}});
  Spawn([self = shared_from_this(), s, r, sub = *rs] { self->Pump(s, r, sub); });
}

// Runs on its own thread until the relay subscription or the Sub's context ends. A reconnection
// starts a new pump rather than reviving this one.
void Pool::Pump(std::shared_ptr<Sub> s, std::shared_ptr<RelayState> r, std::shared_ptr<RelaySubscription> rs) {
  for (;;) {
    auto ev = rs->Events().Recv(s->ctx);
    if (!ev.ok()) return;
    log_->Debug("event received", {{"relay", r->url}, {"id", ev->id}, {"kind", ev->kind}});
    {
      std::lock_guard lk(r->mu);
      // Updated before the duplicate check, so a relay that delivers only repeats still shows
      // recent activity.
      r->last_event = base::UnixSeconds(clock_());
    }
    // Keyed by subscription too: one subscription's copies are repeats of
    // each other, but a later subscription (a second machine-list fetch, say)
    // must still see an event an earlier one already had.
    if (dedup_->Seen(std::to_string(s->id) + ":" + ev->id)) {
      log_->Debug("event deduped", {{"relay", r->url}, {"id", ev->id}});
      continue;
    }
    if (s->out->Send(s->ctx, std::move(*ev))) return;
  }
}

std::vector<RelayHealth> Pool::Health() const {
  std::vector<RelayHealth> out;
  out.reserve(relays_.size());
  for (auto& r : relays_) {
    std::lock_guard lk(r->mu);
    RelayHealth h;
    h.URL = r->url;
    h.Connected = r->connected && r->conn != nullptr;
    h.Degraded = r->degraded;
    h.LastEvent = r->last_event;
    h.Error = r->last_err;
    // A relay that refuses this account's subscriptions says so only on
    // its connection: that is its last failure while nothing newer failed.
    if (h.Error.empty() && h.Connected) {
      if (auto refusal = r->conn->Refusal(); !refusal.empty()) h.Error = r->url + ": msg: " + refusal;
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<RelayStatus> Pool::Status() const {
  std::vector<RelayStatus> out;
  auto health = Health();
  out.reserve(health.size());
  for (std::size_t i = 0; i < health.size(); ++i) {
    RelayStatus s;
    s.health = std::move(health[i]);
    std::lock_guard lk(relays_[i]->mu);
    s.lastOKMillis = relays_[i]->ok_millis;
    if (relays_[i]->info) s.maxMessageLength = relays_[i]->info->maxMessageLength;
    s.info = relays_[i]->info;
    // A pool that reads no documents has nothing more to wait for.
    s.infoSettled = relays_[i]->info_settled || !cfg_.FetchInfo;
    out.push_back(std::move(s));
  }
  return out;
}

int Pool::Connected() const {
  int n = 0;
  for (auto& r : relays_) {
    if (r->Conn()) ++n;
  }
  return n;
}

void Pool::Close() {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      // Another thread is closing: a Close that returns means no task of the
      // pool runs any more, so wait for it, unless this is one of those
      // tasks, which the other thread is waiting to join.
      if (tCurrentTaskOf != this) close_cv_.wait(lk, [&] { return close_done_; });
      return;
    }
    closed_ = true;
    for (auto& [id, s] : subs_) subs.push_back(s);
  }
  cancel_();
  {
    std::lock_guard lk(tasks_mu_);
    joining_ = true;
  }
  for (;;) {
    std::vector<Task> ts;
    {
      std::lock_guard lk(tasks_mu_);
      ts.swap(tasks_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
  for (auto& s : subs) std::call_once(s->closed, [&] { s->out->Close(); });
  {
    std::lock_guard lk(mu_);
    close_done_ = true;
  }
  close_cv_.notify_all();
}

Result<std::shared_ptr<Transport>> NewPoolTransport(const std::vector<std::string>& urls,
                                                    const std::string& private_url, bool allow_private,
                                                    std::shared_ptr<base::Logger> logger, AuthSigner auth,
                                                    InfoFunc fetchInfo) {
  PoolConfig cfg;
  cfg.Auth = std::move(auth);
  cfg.FetchInfo = std::move(fetchInfo);
  cfg.URLs = urls;
  cfg.PrivateURL = private_url;
  cfg.AllowPrivateAddrs = allow_private;
  cfg.Logger = std::move(logger);
  if (cfg.URLs.empty() && cfg.PrivateURL.empty()) cfg.URLs = DefaultRelays();
  auto p = Pool::NewPool(std::move(cfg));
  if (!p.ok()) return p.error();
  return std::shared_ptr<Transport>(*p);
}

}  // namespace tindrell::nostr
