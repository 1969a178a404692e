// The relay pool: one connection per relay kept alive with randomised
// exponential back-off, publication to a preferred relay first or to every
// public relay at once, subscriptions re-fired after every reconnection and
// merged into one de-duplicated queue each, and per-relay health.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "nostr/event.hpp"
#include "nostr/relay.hpp"
#include "nostr/relayinfo.hpp"
#include "nostr/relaystatus.hpp"
#include "nostr/replay.hpp"
#include "proto/bodies.hpp"

namespace tindrell::nostr {

using RelayHealth = proto::RelayHealth;

// What one Subscribe returns: the merged queue (closed when the
// subscription ends) and the function that ends it.
struct TransportSubscription {
  std::shared_ptr<base::Channel<Event>> events;
  std::function<void()> stop;
};

// The relay transport as the session sees it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Publish(const base::Context& ctx, const Event& ev) = 0;
  virtual base::Result<TransportSubscription> Subscribe(const base::Context& ctx, const Filter& f) = 0;
  virtual std::vector<RelayHealth> Health() const = 0;
  // Health with what the operator is shown beside it; a transport that
  // keeps no timings reports none.
  virtual std::vector<RelayStatus> Status() const {
    std::vector<RelayStatus> out;
    for (auto& h : Health()) {
      RelayStatus s;
      s.health = std::move(h);
      out.push_back(std::move(s));
    }
    return out;
  }
  virtual int Connected() const = 0;
  virtual void Close() = 0;
};

// Reads a relay's information document from its HTTP address (NIP-11),
// within the context, at most kRelayInfoMax bytes.
using InfoFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& httpURL)>;

struct PoolConfig {
  std::vector<std::string> URLs;
  std::string PrivateURL;
  bool AllowPrivateAddrs = false;
  std::shared_ptr<ReplayCache> Dedup;  // default: 16384 entries, 48 hours, on Clock
  std::shared_ptr<base::Logger> Logger;
  base::NowFunc Clock;
  std::chrono::nanoseconds MinBackoff{0};      // default 1 s
  std::chrono::nanoseconds MaxBackoff{0};      // default 60 s, at least MinBackoff
  std::chrono::nanoseconds PublishTimeout{0};  // default 10 s
  std::chrono::nanoseconds DialTimeout{0};     // default 15 s
  int EventBuffer = 0;                         // default 256
  AuthSigner Auth;                             // answers NIP-42 challenges; none: never signs in
  InfoFunc FetchInfo;                          // reads each relay's limits once connected; none: no limits known
  DialFunc dial;                               // default DialRelay with Auth
};

// The seven public relays used when none are configured.
const std::vector<std::string>& DefaultRelays();

class Pool : public Transport, public std::enable_shared_from_this<Pool> {
 public:
  static base::Result<std::shared_ptr<Pool>> NewPool(PoolConfig cfg);
  ~Pool() override;

  base::Error Start(const base::Context& ctx) override;
  base::Error Publish(const base::Context& ctx, const Event& ev) override;
  base::Result<TransportSubscription> Subscribe(const base::Context& ctx, const Filter& f) override;
  std::vector<RelayHealth> Health() const override;
  std::vector<RelayStatus> Status() const override;
  int Connected() const override;
  void Close() override;

  // The random-sleep bound after `attempt` failures (exposed for tests).
  std::chrono::nanoseconds BackoffBound(int attempt) const;

 private:
  struct RelayState;
  struct Sub;

  explicit Pool(PoolConfig cfg);
  base::Error AddURL(const std::string& url, bool priv);
  void ConnectionTask(std::shared_ptr<RelayState> r);
  void Fire(const std::shared_ptr<Sub>& s, const std::shared_ptr<RelayState>& r);
  void Pump(std::shared_ptr<Sub> s, std::shared_ptr<RelayState> r, std::shared_ptr<RelaySubscription> rs);
  void Watch(std::shared_ptr<Sub> s);
  void EndSub(const std::shared_ptr<Sub>& s);
  base::Error PublishOnce(const base::Context& ctx, const Event& ev);
  base::Error PublishTo(const base::Context& ctx, RelayState& r, const Event& ev);
  void LearnLimits(std::shared_ptr<RelayState> r);
  // Starts `fn` as a task; false (and `fn` never runs) once Close has begun
  // joining the tasks, so none is left unjoined when the pool goes.
  bool Spawn(std::function<void()> fn);
  std::chrono::nanoseconds Jitter(std::chrono::nanoseconds bound);

  PoolConfig cfg_;
  std::shared_ptr<base::Logger> log_;
  base::NowFunc clock_;
  std::shared_ptr<ReplayCache> dedup_;
  std::vector<std::shared_ptr<RelayState>> relays_;

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Sub>> subs_;
  std::uint64_t next_id_ = 0;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  bool closed_ = false;
  // Set (under mu_) when the Close that began first has joined every task;
  // a Close that finds one under way waits for it on close_cv_.
  bool close_done_ = false;
  std::condition_variable close_cv_;

  // Every background task (connection tasks, subscription watchers, pumps);
  // `done` is set as its function returns, and Spawn joins those.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  bool joining_ = false;  // under tasks_mu_: Close has begun joining
};

// The client's transport: the given relays (or the default list when both
// are empty) with every other setting at its default; `auth` signs in to
// relays that ask (AccountAuthSigner of the account).
base::Result<std::shared_ptr<Transport>> NewPoolTransport(const std::vector<std::string>& urls,
                                                          const std::string& private_url, bool allow_private,
                                                          std::shared_ptr<base::Logger> logger,
                                                          AuthSigner auth = {}, InfoFunc fetchInfo = {});

}  // namespace tindrell::nostr
