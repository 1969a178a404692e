#include "nostr/relay.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/detached.hpp"
#include "base/log.hpp"
#include "nostr/identity.hpp"
#include "nostr/relayinfo.hpp"

namespace tindrell::nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using base::Context;
using base::Error;
using base::Result;

// Kinds {1}, a tag p with value k and limit 10 give {"kinds":[1],"#p":["k"],"limit":10}.
std::string Filter::ToJSON() const {
  json::object o;
  auto strings = [&](const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    o[key] = std::move(a);
  };
  strings("ids", ids);
  strings("authors", authors);
  if (!kinds.empty()) {
    json::array a;
    for (int k : kinds) a.emplace_back(k);
    o["kinds"] = std::move(a);
  }
  for (const auto& [letter, values] : tags) strings(("#" + letter).c_str(), values);
  // These test presence, not value, so a limit or timestamp of 0 is still written.
  if (since) o["since"] = *since;
  if (until) o["until"] = *until;
  if (limit) o["limit"] = *limit;
  return json::serialize(o);
}

namespace {

// Relay messages are read in pieces of this size.
constexpr std::size_t kReadPiece = 64 * 1024;

// A one-shot result that a caller waits for with a Context.
struct Waiter {
  std::mutex mu;
  // The _any variant is needed because its wait accepts the context's stop token.
  std::condition_variable_any cv;
  bool done = false;
  Error err;

  // The first result wins. A relay's OK and the end of the connection can both reach the same
  // waiter, and the later one is dropped.
  void Set(Error e) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  // Returns the result, or ctx.Err() when the context ends first.
  Error Wait(const Context& ctx) {
    std::unique_lock lk(mu);
    // wait returns the predicate's final value, so a result that is already set wins over a
    // context that has ended as well.
    if (!cv.wait(lk, ctx.Token(), [&] { return done; })) return ctx.Err();
    return err;
  }
};

struct Target {
  bool tls = false;
  std::string host;         // for resolving and SNI (no brackets)
  std::string host_header;  // as it goes in the Host header
  std::string port;
  std::string path;
};

// `secure` and `plain` are the two schemes taken: wss and ws for the relay
// itself, https and http for its information document.
Result<Target> ParseTarget(const std::string& url, std::string_view secure = "wss", std::string_view plain = "ws") {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New("nostrx: relay url " + base::Quote(url) + " is not parseable: " + u.error().message());
  Target t;
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return Error::New("nostrx: relay url scheme " + base::Quote(scheme) + " is not " + std::string(plain) + " or " +
                      std::string(secure));
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = u->host_address();
  } else {
    t.host = u->host();
  }
  if (t.host.empty()) return Error::New("nostrx: relay url " + base::Quote(url) + " has no host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// How long a finished relay-information request waits for its I/O thread.
constexpr auto kIoThreadEndWait = std::chrono::milliseconds(250);

ssl::context& TlsContext() {
  // Built once, on first use, and never deleted, so detached I/O threads can still use it while
  // the process exits.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    // An untrusted certificate chain fails the handshake. Whether the certificate fits the host is
    // checked separately in ConnImpl::Open.
    c->set_verify_mode(ssl::verify_peer);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return c;
  }();
  return *ctx;
}

// Names the server for a handshake over TlsContext() and checks that its
// certificate is for that name; false when the name cannot be sent.
template <class SslStream>
bool ExpectServer(SslStream& s, const std::string& host) {
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) return false;
  s.set_verify_callback(ssl::host_name_verification(host));
  return true;
}

// The I/O thread and its io_context. The thread owns it too, so a
// connection attempt stuck in name resolution can be abandoned: the thread
// finishes it in the background and frees everything afterwards. Each
// connection core owns it as well: its WebSocket stream unregisters from a
// service of the io_context when destroyed, and the core's last owner may
// be a subscription ending on another thread after the I/O thread is gone.
struct IoHost {
  // Declared before guard, which is built from it. The guard keeps run() from returning while
  // there is no work yet.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};

  // Work posted once the thread has finished would stay queued forever,
  // and with it the core that owns this host: it is dropped instead.
  template <class F>
  void Post(F&& f) {
    std::lock_guard lk(mu);
    if (!finished) asio::post(ioc, std::forward<F>(f));
  }

  void Run() {
    ioc.run();
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    // What was posted between run() returning and the flag.
    ioc.restart();
    ioc.poll();
  }

 private:
  std::mutex mu;
  bool finished = false;
};

class ConnCore;

class Sub : public RelaySubscription {
 public:
  Sub(std::weak_ptr<ConnCore> conn, std::string id, std::size_t buffer) : conn_(std::move(conn)), id_(std::move(id)), ch_(buffer) {}
  base::Channel<Event>& Events() override { return ch_; }
  void Unsub(std::string_view reason) override;
  const std::string& id() const { return id_; }
  // Closes the queue without telling the relay. Whoever calls it through the connection has
  // already taken the subscription out of the map.
  void End() { ch_.Close(); }

  std::optional<base::OnDone> on_done;
  // Under the connection's lock: the REQ as sent, and the sign-in state of a
  // REQ the relay closed with "auth-required:".
  std::string req;
  std::string retried_for;  // the challenge it was sent again for
  bool await_auth = false;  // to be sent again once signed in

 private:
  std::weak_ptr<ConnCore> conn_;
  std::string id_;
  base::Channel<Event> ch_;
};

// Everything that runs on the connection's I/O thread. Callers reach it by
// posting to the strand-free single-threaded io_context.
class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<IoHost> host, std::string url) : host_(std::move(host)), ioc_(host_->ioc), url_(std::move(url)) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    done_ = ctx;
    end_ = cancel;
  }
  virtual ~ConnCore() = default;

  // The steps that touch the socket are virtual, which lets the bookkeeping in this class serve
  // plain and TLS streams alike.
  virtual asio::awaitable<Error> Open(Target t) = 0;
  virtual asio::awaitable<void> ReadLoop() = 0;
  virtual asio::awaitable<void> WriteLoop() = 0;
  virtual void HardClose() = 0;
  virtual void GracefulClose(std::string reason) = 0;

  Context Done() const { return done_; }
  asio::io_context::executor_type Executor() { return ioc_.get_executor(); }

  // Called from any thread.
  void Send(std::string text) {
    host_->Post([self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->ended_) return;
      self->outq_.push_back(std::move(text));
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->ioc_, self->WriteLoop(), asio::detached);
      }
    });
  }

  // Set before the connection reads anything.
  void SetAuth(AuthSigner auth) { auth_ = std::move(auth); }

  std::string Refusal() {
    std::lock_guard lk(mu_);
    return refusal_;
  }

  Error Publish(const Context& ctx, const Event& ev) {
    auto w = std::make_shared<Waiter>();
    std::string msg = "[\"EVENT\"," + ev.ToJSON() + "]";
    {
      std::lock_guard lk(mu_);
      if (done_.Done()) return Error::WithCause(url_ + ": connection closed: " + done_.Cause().Text(), done_.Cause());
      if (!refusal_.empty()) return Error::New("msg: " + refusal_);
      Pending& p = pending_[ev.id];
      p = Pending();
      p.w = w;
      p.msg = msg;
    }
    Send(std::move(msg));
    // The connection ending wakes the waiter through Fail().
    Error e = w->Wait(ctx);
    std::lock_guard lk(mu_);
    auto it = pending_.find(ev.id);
    if (it != pending_.end() && it->second.w == w) pending_.erase(it);
    return e;
  }

  Result<std::shared_ptr<RelaySubscription>> Subscribe(const Context& ctx, const Filter& f, std::size_t buffer) {
    std::shared_ptr<Sub> sub;
    std::string msg;
    {
      std::lock_guard lk(mu_);
      if (done_.Done()) return Error::WithCause(url_ + ": connection closed: " + done_.Cause().Text(), done_.Cause());
      if (!refusal_.empty()) return Error::New("msg: " + refusal_);
      sub = std::make_shared<Sub>(weak_from_this(), "t" + std::to_string(++next_sub_), buffer == 0 ? 1 : buffer);
      sub->req = "[\"REQ\"," + json::serialize(json::value(sub->id())) + "," + f.ToJSON() + "]";
      msg = sub->req;
      subs_[sub->id()] = sub;
    }
    Send(std::move(msg));
    std::weak_ptr<Sub> weak = sub;
    sub->on_done.emplace(ctx, [weak] {
      if (auto s = weak.lock()) s->Unsub("context done");
    });
    return std::shared_ptr<RelaySubscription>(sub);
  }

  void Unsub(const std::string& id) {
    std::shared_ptr<Sub> sub;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sub = it->second;
      // Erasing first means a repeated call returns early and sends no second CLOSE, and events
      // still under way no longer find the subscription.
      subs_.erase(it);
    }
    if (!done_.Done()) Send("[\"CLOSE\"," + json::serialize(json::value(id)) + "]");
    sub->End();
  }

  // Ends the connection: wakes publishers, closes subscription queues.
  void Fail(const Error& cause) {
    std::map<std::string, std::shared_ptr<Sub>> subs;
    std::map<std::string, Pending> pending;
    {
      std::lock_guard lk(mu_);
      end_(cause);
      subs.swap(subs_);
      pending.swap(pending_);
    }
    for (auto& [id, p] : pending) p.w->Set(Error::WithCause(url_ + ": connection closed: " + cause.Text(), cause));
    for (auto& [id, s] : subs) s->End();
  }

 protected:
  // Handles one text frame. Returns the subscription and event to deliver, if any.
  std::pair<std::shared_ptr<Sub>, std::optional<Event>> Handle(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_array()) return {};
    const auto& a = v.get_array();
    if (a.empty() || !a[0].is_string()) return {};
    const auto& type = a[0].get_string();
    if (type == "EVENT" && a.size() >= 3 && a[1].is_string()) {
      auto ev = EventFromJSON(a[2]);
      if (!ev.ok() || !VerifyEvent(*ev)) return {};  // forged or malformed: dropped
      std::lock_guard lk(mu_);
      auto it = subs_.find(std::string(a[1].get_string()));
      if (it == subs_.end()) return {};
      return {it->second, std::move(*ev)};
    }
    if (type == "AUTH" && a.size() >= 2 && a[1].is_string()) {
      OnChallenge(std::string(a[1].get_string()));
      return {};
    }
    if (type == "OK" && a.size() >= 3 && a[1].is_string() && a[2].is_bool()) {
      const std::string msg = a.size() >= 4 && a[3].is_string() ? std::string(a[3].get_string()) : "";
      OnOK(std::string(a[1].get_string()), a[2].get_bool(), msg);
      return {};
    }
    if (type == "CLOSED" && a.size() >= 2 && a[1].is_string()) {
      const std::string reason = a.size() >= 3 && a[2].is_string() ? std::string(a[2].get_string()) : "";
      OnClosed(std::string(a[1].get_string()), reason);
      return {};
    }
    if (type == "NOTICE" && a.size() >= 2 && a[1].is_string()) {
      base::Log()->Debug("relay notice", {{"relay", url_}, {"msg", std::string(a[1].get_string())}});
    }
    return {};
  }

  static bool HasPrefix(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

  // Whether a REQ or EVENT refused with "auth-required:" goes again: once
  // per challenge, and only with a key to sign in with. Before we are signed
  // in it waits for the sign-in's answer; a relay may send its challenge
  // only with (or after) its first refusal. Under mu_.
  bool MayRetry(const std::string& retried_for) const {
    return auth_ && !(signed_in_ && retried_for == challenge_);
  }

  // A relay's NIP-42 challenge: answered at once, replacing any earlier one.
  void OnChallenge(const std::string& challenge) {
    if (!auth_) return;
    auto ev = auth_(url_, challenge);
    if (!ev.ok()) {
      base::Log()->Warn("relay sign-in not signed", {{"relay", url_}, {"err", ev.error()}});
      return;
    }
    {
      std::lock_guard lk(mu_);
      challenge_ = challenge;
      auth_id_ = ev->id;
      signed_in_ = false;
    }
    Send("[\"AUTH\"," + ev->ToJSON() + "]");
  }

  void OnOK(const std::string& id, bool ok, const std::string& msg) {
    std::vector<std::string> again;
    std::vector<std::pair<std::shared_ptr<Waiter>, Error>> verdicts;
    std::vector<std::shared_ptr<Sub>> ended;
    {
      std::lock_guard lk(mu_);
      if (!auth_id_.empty() && id == auth_id_) {
        // The answer to our sign-in: what waited for it goes again, or (when
        // the relay refused it) ends with the refusal it first had.
        signed_in_ = ok;
        if (!ok) base::Log()->Debug("relay refused sign-in", {{"relay", url_}, {"msg", msg}});
        for (auto& [sid, sub] : subs_) {
          if (!sub->await_auth) continue;
          sub->await_auth = false;
          if (ok) {
            sub->retried_for = challenge_;
            again.push_back(sub->req);
          } else {
            ended.push_back(sub);
          }
        }
        for (auto& sub : ended) subs_.erase(sub->id());
        for (auto& [eid, p] : pending_) {
          if (!p.await_auth) continue;
          p.await_auth = false;
          if (ok) {
            p.retried_for = challenge_;
            again.push_back(p.msg);
          } else {
            verdicts.emplace_back(p.w, Error::New("msg: " + p.refused));
          }
        }
      } else {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        Pending& p = it->second;
        if (!ok && HasPrefix(msg, "auth-required:") && MayRetry(p.retried_for)) {
          p.refused = msg;
          if (signed_in_) {
            p.retried_for = challenge_;
            again.push_back(p.msg);
          } else {
            p.await_auth = true;
          }
        } else {
          if (!ok && signed_in_ && HasPrefix(msg, "restricted:")) refusal_ = msg;
          verdicts.emplace_back(p.w, ok ? Error() : Error::New("msg: " + msg));
        }
      }
    }
    for (auto& m : again) Send(std::move(m));
    for (auto& [w, e] : verdicts) w->Set(std::move(e));
    for (auto& sub : ended) sub->End();
  }

  void OnClosed(const std::string& id, const std::string& reason) {
    std::shared_ptr<Sub> sub;
    std::string again;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sub = it->second;
      if (HasPrefix(reason, "auth-required:") && MayRetry(sub->retried_for)) {
        if (signed_in_) {
          sub->retried_for = challenge_;
          again = sub->req;
        } else {
          sub->await_auth = true;
        }
        sub.reset();
      } else {
        if (signed_in_ && HasPrefix(reason, "restricted:")) refusal_ = reason;
        subs_.erase(it);
      }
    }
    if (!again.empty()) Send(std::move(again));
    if (sub) {
      base::Log()->Debug("relay closed subscription", {{"relay", url_}, {"reason", reason}});
      sub->End();
    }
  }

  // Hands an event to its subscription, pausing the reader (not the I/O
  // thread) while the queue is full so a slow consumer slows the relay.
  asio::awaitable<void> Deliver(std::shared_ptr<Sub> sub, Event ev) {
    asio::steady_timer t(ioc_);
    // Retries every 2 ms. Writes and posted work run between tries, but no further frame is read,
    // so OK replies and events for other subscriptions wait too.
    while (!sub->Events().TrySend(ev)) {
      // Unsub closes the queue and GracefulClose sets ended_. Without this check the reader would
      // keep retrying after either.
      if (sub->Events().Closed() || ended_) co_return;
      t.expires_after(std::chrono::milliseconds(2));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<IoHost> host_;
  asio::io_context& ioc_;
  std::string url_;
  std::deque<std::string> outq_;  // I/O thread only
  bool writing_ = false;          // I/O thread only
  bool ended_ = false;            // I/O thread only

 private:
  // A publication waiting for its OK.
  struct Pending {
    std::shared_ptr<Waiter> w;
    std::string msg;          // the EVENT as sent
    std::string retried_for;  // the challenge it was sent again for
    std::string refused;      // the "auth-required:" answer it had
    bool await_auth = false;  // to be sent again once signed in
  };

  AuthSigner auth_;  // set before reading starts, read on the I/O thread
  std::mutex mu_;
  Context done_;
  base::CancelFunc end_;
  std::map<std::string, std::shared_ptr<Sub>> subs_;
  std::map<std::string, Pending> pending_;
  std::uint64_t next_sub_ = 0;
  std::string challenge_;  // the relay's latest challenge we signed for
  std::string auth_id_;    // our AUTH event for it
  bool signed_in_ = false;
  std::string refusal_;    // a "restricted:" answer once signed in
};

void Sub::Unsub(std::string_view) {
  // If the connection object is gone there is no one to send CLOSE to, so only the queue is
  // closed. The reason is not used.
  if (auto c = conn_.lock()) {
    c->Unsub(id_);
  } else {
    End();
  }
}

template <class WS>
class ConnImpl : public ConnCore {
 public:
  template <class... Args>
  ConnImpl(std::shared_ptr<IoHost> host, std::string url, Args&&... args)
      : ConnCore(std::move(host), std::move(url)), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<Error> Open(Target t) override {
    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    // The caller may give up at any step (its context ended) and cut the
    // socket; a step that had not started yet would open it again, so each
    // one looks first. A connection left half-open to a stalling relay would
    // otherwise stay until the process ends.
    auto abandoned = [this] { return Done().Done(); };
    auto results = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New("dial " + url_ + ": resolve: " + ec.message());
    if (abandoned()) co_return Error::New("dial " + url_ + ": given up");
    auto& sock = beast::get_lowest_layer(ws_);
    co_await sock.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New("dial " + url_ + ": connect: " + ec.message());
    if (abandoned()) co_return Error::New("dial " + url_ + ": given up");
    sock.socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      if (!ExpectServer(ws_.next_layer(), t.host)) co_return Error::New("dial " + url_ + ": tls: cannot set server name");
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::New("dial " + url_ + ": tls: " + ec.message());
      if (abandoned()) co_return Error::New("dial " + url_ + ": given up");
    }
    // The websocket layer takes over time-outs from here on (and sends pings).
    sock.expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tindrell-client"); }));
    // No limit in the stream itself: it would close the connection (1009)
    // on one oversized message, and a relay hands out the same stored event
    // again after every reconnection. ReadLoop skips such messages instead.
    ws_.read_message_max(0);
    co_await ws_.async_handshake(t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New("dial " + url_ + ": websocket: " + ec.message());
    ws_.text(true);
    co_return Error();
  }

  // Reads a message piece by piece so that one larger than kMaxRelayMessage
  // (anyone can address a huge event to the account) is read past and
  // dropped without ever being held whole, and the connection stays up.
  asio::awaitable<void> ReadLoop() override {
    // The loop is spawned detached, so this reference keeps the stream alive while a read is
    // outstanding.
    auto self = shared_from_this();
    std::vector<char> piece(kReadPiece);
    std::string text;
    std::uint64_t skipped = 0;  // bytes of an oversized message read past so far
    bool skipping = false;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await ws_.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // ended_ comes first so that no queued message is written any more. Closing the socket
        // then aborts a write still in progress.
        ended_ = true;
        Fail(Error::New(url_ + ": read: " + ec.message()));
        HardClose();
        co_return;
      }
      // A message of exactly 4194304 bytes is kept. With 4190208 bytes held and a piece of 8192,
      // the sum 4198400 exceeds the limit, so skipped starts at 4190208 and becomes 4198400 below.
      if (!skipping && text.size() + n > kMaxRelayMessage) {
        skipping = true;
        skipped = text.size();
        // Swapping with a temporary frees the memory, whereas clear() would keep the capacity.
        std::string().swap(text);
      }
      if (skipping) {
        skipped += n;
      } else {
        text.append(piece.data(), n);
      }
      if (!ws_.is_message_done()) continue;
      if (skipping) {
        base::Log()->Warn("relay message too large, skipped",
                          {{"relay", url_}, {"bytes", static_cast<std::int64_t>(skipped)},
                           {"max", static_cast<std::int64_t>(kMaxRelayMessage)}});
        skipping = false;
        skipped = 0;
        continue;
      }
      auto [sub, ev] = Handle(text);
      text.clear();
      if (text.capacity() > kReadPiece * 4) std::string().swap(text);  // do not keep a large buffer around
      // Awaiting here holds back the next read until the event is queued or dropped.
      if (sub && ev) co_await Deliver(std::move(sub), std::move(*ev));
    }
  }

  asio::awaitable<void> WriteLoop() override {
    auto self = shared_from_this();
    while (!outq_.empty() && !ended_) {
      boost::system::error_code ec;
      // The buffer points into the front element, which therefore stays queued until the write
      // completes. Appending to a deque doesn't move it.
      co_await ws_.async_write(asio::buffer(outq_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ended_ = true;
        Fail(Error::New(url_ + ": write: " + ec.message()));
        HardClose();
        break;
      }
      outq_.pop_front();
    }
    // Nothing suspends between the last queue check and this line, so a Send can't slip in
    // unnoticed and the next one starts a new loop.
    writing_ = false;
  }

  void HardClose() override {
    // Drops the connection without a close frame. Pending operations finish with an error, and ec
    // absorbs the result of closing twice. Runs on the I/O thread only.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void GracefulClose(std::string reason) override {
    this->host_->Post([self = std::static_pointer_cast<ConnImpl>(shared_from_this()), reason]() {
      if (self->ended_) return;
      self->ended_ = true;
      // Before the opening handshake has finished (the caller gave up on a
      // relay that stalls in it) there is nothing to close politely, and the
      // handshake's own read or write may still be pending on the socket: a
      // closing handshake beside it would be a second reader or writer,
      // which the WebSocket stream does not allow. Cut the socket; the
      // pending operation then ends with an error.
      if (!self->ws_.is_open()) {
        self->HardClose();
        return;
      }
      // Give the close handshake a moment, then cut the socket regardless.
      auto timer = std::make_shared<asio::steady_timer>(self->ioc_, std::chrono::seconds(2));
      timer->async_wait([self, timer](boost::system::error_code) { self->HardClose(); });
      websocket::close_reason cr(websocket::close_code::normal);
      cr.reason = reason.substr(0, 120);
      self->ws_.async_close(cr, [self, timer](boost::system::error_code) {
        timer->cancel();
        self->HardClose();
      });
    });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<WS, websocket::stream<beast::tcp_stream>>;
  WS ws_;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The handle the pool holds.
class Connection : public RelayConnection {
 public:
  Connection() : host_(std::make_shared<IoHost>()) {
    base::StartDetached([host = host_] { host->Run(); });
  }
  ~Connection() override {
    if (core_) Close("connection released");
    asio::post(host_->ioc, [host = host_] { host->guard.reset(); });
  }

  Error Open(const Context& ctx, const std::string& url, AuthSigner auth) {
    auto target = ParseTarget(url);
    if (!target.ok()) return target.error();
    if (target->tls) {
      core_ = std::make_shared<ConnImpl<TlsWS>>(host_, url, host_->ioc, TlsContext());
    } else {
      core_ = std::make_shared<ConnImpl<PlainWS>>(host_, url, host_->ioc);
    }
    core_->SetAuth(std::move(auth));
    auto w = std::make_shared<Waiter>();
    asio::co_spawn(
        host_->ioc,
        [core = core_, t = *target, w]() -> asio::awaitable<void> {
          Error e = co_await core->Open(t);
          if (!e) {
            if (core->Done().Done()) {
              core->HardClose();  // the caller gave up meanwhile
            } else {
              asio::co_spawn(core->Executor(), core->ReadLoop(), asio::detached);
            }
          }
          w->Set(e);
        },
        asio::detached);
    Error e = w->Wait(ctx);
    if (e) {
      host_->Post([core = core_] { core->HardClose(); });
      core_->Fail(e);
    }
    return e;
  }

  Context Done() const override { return core_->Done(); }
  Error Publish(const Context& ctx, const Event& ev) override { return core_->Publish(ctx, ev); }
  Result<std::shared_ptr<RelaySubscription>> Subscribe(const Context& ctx, const Filter& f,
                                                       std::size_t buffer) override {
    return core_->Subscribe(ctx, f, buffer);
  }
  void Close(std::string_view reason) override {
    core_->Fail(Error::New(std::string(reason)));
    core_->GracefulClose(std::string(reason));
  }
  std::string Refusal() const override { return core_->Refusal(); }

 private:
  // Declared before core_ so that it is destroyed after it: the stream needs its io_context until
  // the end.
  std::shared_ptr<IoHost> host_;
  std::shared_ptr<ConnCore> core_;
};


// One GET of a relay's information document on a thread of its own, over
// the same TLS settings and checks as the relay connection. The thread owns
// everything it touches, so a caller whose context ends (a relay stalling in
// name resolution) leaves at once and the thread finishes behind it.
template <class Stream>
class InfoGet : public std::enable_shared_from_this<InfoGet<Stream>> {
 public:
  template <class... Args>
  explicit InfoGet(std::shared_ptr<IoHost> host, Args&&... args)
      : host_(std::move(host)), stream_(host_->ioc, std::forward<Args>(args)...) {}

  Result<std::string> Run(const Context& ctx, Target t) {
    auto self = this->shared_from_this();
    asio::co_spawn(
        host_->ioc,
        [self, t = std::move(t)]() -> asio::awaitable<void> {
          Error e = co_await self->Get(t);
          self->w_.Set(std::move(e));
        },
        asio::detached);
    Error e = w_.Wait(ctx);
    if (e) {
      given_up_ = true;
      asio::post(host_->ioc, [self] { self->Cut(); });
      return e;
    }
    return std::move(body_);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void Cut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  asio::awaitable<Error> Get(const Target& t) {
    namespace http = beast::http;
    boost::system::error_code ec;
    auto redirect = asio::redirect_error(asio::use_awaitable, ec);
    tcp::resolver resolver(host_->ioc);
    auto results = co_await resolver.async_resolve(t.host, t.port, redirect);
    if (ec) co_return Error::New("relay information: resolve: " + ec.message());
    if (given_up_) co_return Error::New("relay information: given up");
    auto& sock = beast::get_lowest_layer(stream_);
    co_await sock.async_connect(results, redirect);
    if (ec) co_return Error::New("relay information: connect: " + ec.message());
    if (given_up_) co_return Error::New("relay information: given up");
    if constexpr (kTls) {
      if (!ExpectServer(stream_, t.host)) co_return Error::New("relay information: tls: cannot set server name");
      co_await stream_.async_handshake(ssl::stream_base::client, redirect);
      if (ec) co_return Error::New("relay information: tls: " + ec.message());
      if (given_up_) co_return Error::New("relay information: given up");
    }
    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.host_header);
    req.set(http::field::accept, "application/nostr+json");
    req.set(http::field::user_agent, "tindrell-client");
    req.set(http::field::connection, "close");
    co_await http::async_write(stream_, req, redirect);
    if (ec) co_return Error::New("relay information: write: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kRelayInfoMax);
    co_await http::async_read(stream_, buf, parser, redirect);
    if (ec == http::error::body_limit) {
      co_return Error::New("relay information: document larger than " + std::to_string(kRelayInfoMax / 1024) + " KiB");
    }
    if (ec) co_return Error::New("relay information: read: " + ec.message());
    const auto status = parser.get().result_int();
    if (status != 200) co_return Error::New("relay information: HTTP " + std::to_string(status));
    body_ = std::move(parser.get().body());
    Cut();
    co_return Error();
  }

  std::shared_ptr<IoHost> host_;
  Stream stream_;
  Waiter w_;
  std::string body_;                    // written before w_ is set
  std::atomic<bool> given_up_ = false;  // the caller has left
};
}  // namespace

Event NewAuthEvent(const std::string& url, const std::string& challenge, std::int64_t created_at) {
  Event ev;
  ev.kind = 22242;
  ev.created_at = created_at;
  ev.tags = {{"relay", url}, {"challenge", challenge}};
  return ev;
}

AuthSigner AccountAuthSigner(std::shared_ptr<const Identity> account) {
  return [account = std::move(account)](const std::string& url, const std::string& challenge) -> Result<Event> {
    Event ev = NewAuthEvent(url, challenge, base::UnixSeconds(base::SystemNow()));
    if (Error e = Sign(ev, account->Secret())) return e;
    return ev;
  };
}

Result<std::string> FetchRelayInfo(const Context& ctx, const std::string& httpURL) {
  auto target = ParseTarget(httpURL, "https", "http");
  if (!target.ok()) return target.error();
  // Not a structured binding: the lambda below refers to the context, and
  // clang 14 (the sanitizer builds) cannot capture a binding.
  const auto timed = base::WithTimeout(ctx, kRelayInfoTime);
  const Context& tctx = timed.first;
  auto host = std::make_shared<IoHost>();
  auto ended = std::make_shared<std::promise<void>>();
  auto threadEnded = ended->get_future();
  std::thread io([host, ended]() mutable {
    host->Run();
    host.reset();
    ended->set_value();
  });
  // Without the guard the thread ends as soon as the request does.
  auto run = [&](auto get) {
    auto out = get->Run(tctx, *target);
    asio::post(host->ioc, [host] { host->guard.reset(); });
    return out;
  };
  auto out = target->tls ? run(std::make_shared<InfoGet<beast::ssl_stream<beast::tcp_stream>>>(host, TlsContext()))
                         : run(std::make_shared<InfoGet<beast::tcp_stream>>(host));
  timed.second();
  // The thread is joined when it ends at once, as it does unless a name
  // lookup holds it, so nothing of the request (its TLS state, the thread's
  // own) outlives the call: a program that exits right after would leave it
  // half freed. Only a lookup the resolver cannot abandon is left to finish
  // in the background.
  host.reset();
  if (threadEnded.wait_for(kIoThreadEndWait) == std::future_status::ready) {
    io.join();
  } else {
    io.detach();
  }
  return out;
}

Result<std::shared_ptr<RelayConnection>> DialRelay(const Context& ctx, const std::string& url, AuthSigner auth) {
  auto c = std::make_shared<Connection>();
  if (Error e = c->Open(ctx, url, std::move(auth))) return e;
  return std::shared_ptr<RelayConnection>(c);
}

}  // namespace tindrell::nostr
