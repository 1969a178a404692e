#include "tunnel/standby.hpp"

#include "base/log.hpp"
#include "launch/launch.hpp"
#include "net/splice.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

// Binds the port again for a listener that waits on it. The old listener
// lets go of the port once its serve function has seen the teardown, which
// happens on its own task. Another program may take the port meanwhile;
// that listener is then lost with the link (null).
std::shared_ptr<net::TCPListener> listenAgain(const Context& life, int port) {
  const auto until = std::chrono::steady_clock::now() + kStandbyBindWait;
  for (;;) {
    auto bound = net::ListenTCP("127.0.0.1:" + std::to_string(port));
    if (bound.ok()) return *bound;
    if (std::chrono::steady_clock::now() >= until || life.WaitFor(kListenPoll)) return nullptr;
  }
}


}  // namespace

std::vector<relisten> standby::listeners() const {
  std::vector<relisten> what;
  for (const auto& e : entries) what.push_back(e.what);
  return what;
}

void standbys::linkLost(const std::shared_ptr<Tunnel>& t, const Error& why) {
  std::vector<relisten> open = t->openListeners();
  // A tunnel dropped or replaced meanwhile is not ours to report: its
  // machine's states belong to whatever came next.
  if (reg_.find(t->agentPK) != t) return;
  base::Log()->Info("tunnel: link lost", {{"machine", t->agentPK}, {"err", why}});
  std::vector<std::string> names;
  for (const auto& l : open) {
    reg_.states_.set(t->agentPK, l.name, forwardFailed);
    names.push_back(l.name);
  }
  // The teardown releases the listeners' ports; the standby takes them back.
  reg_.evictTunnel(t);
  const bool waiting = !open.empty() && standBy(t->agentPK, std::move(open));
  if (!names.empty()) reg_.status(launch::linkLostStatus(names, why, waiting));
  if (!waiting) reg_.gone(t->agentPK);
}

bool standbys::standBy(const std::string& agentPK, std::vector<relisten> open) {
  auto sb = retakePorts(std::move(open));
  if (!sb) return false;
  if (!place(agentPK, sb)) return false;
  for (std::size_t i = 0; i < sb->entries.size(); ++i) {
    reg_.go([this, agentPK, sb, i] { awaitConnection(agentPK, sb, i); });
  }
  return true;
}

std::shared_ptr<standby> standbys::retakePorts(std::vector<relisten> open) {
  auto sb = std::make_shared<standby>();
  std::tie(sb->ctx, sb->stop) = base::WithCancel(reg_.life_);
  for (auto& l : open) {
    if (const int got = reg_.ports_.reserve(l.port); got != l.port) {
      if (got != 0) reg_.ports_.release(got);
      continue;
    }
    auto listener = listenAgain(reg_.life_, l.port);
    if (!listener) {
      reg_.ports_.release(l.port);
      continue;
    }
    sb->entries.push_back({std::move(l), std::move(listener)});
  }
  if (sb->entries.empty()) return nullptr;
  return sb;
}

bool standbys::place(const std::string& agentPK, const std::shared_ptr<standby>& sb) {
  std::shared_ptr<standby> old;
  std::shared_ptr<Tunnel> live;
  {
    std::lock_guard lk(reg_.mu_);
    auto it = reg_.tunnels_.find(agentPK);
    if (reg_.life_.Done()) {
      old = sb;
    } else if (it != reg_.tunnels_.end() && it->second->live_) {
      // A new tunnel came up while these took their ports back: they move
      // onto it at once.
      live = it->second;
    } else {
      // No tunnel, or one still dialling, which takes these over once it is
      // up.
      old = std::exchange(waiting_[agentPK], sb);
    }
  }
  if (live) {
    shut(sb);
    return !serveAgain(live, sb->listeners()).empty();
  }
  if (old) shut(old);
  return old != sb;
}

void standbys::awaitConnection(const std::string& agentPK, const std::shared_ptr<standby>& sb, std::size_t i) {
  auto conn = sb->entries[i].listener->Accept(sb->ctx);
  bool mine = false;
  if (conn.ok()) {
    std::lock_guard lk(reg_.mu_);
    if (auto it = waiting_.find(agentPK); it != waiting_.end() && it->second == sb) {
      waiting_.erase(it);
      mine = true;
    }
  }
  shut(sb);
  if (!mine) {
    if (conn.ok()) (void)(*conn)->Close();
    return;
  }
  redial(agentPK, sb, i, *conn);
}

void standbys::takeOver(const std::shared_ptr<Tunnel>& t) {
  std::shared_ptr<standby> sb;
  {
    std::lock_guard lk(reg_.mu_);
    auto it = reg_.tunnels_.find(t->agentPK);
    if (it == reg_.tunnels_.end() || it->second != t) return;  // dropped while dialling
    t->live_ = true;
    sb = takeFrom(waiting_, t->agentPK);
  }
  if (!sb) return;
  // Before the tunnel is ready: a waiter's own listener must not take a
  // port that one of these is about to get back.
  shut(sb);
  serveAgain(t, sb->listeners());
}

std::map<std::string, int> standbys::serveAgain(const std::shared_ptr<Tunnel>& t, const std::vector<relisten>& what) {
  std::map<std::string, int> served;
  for (const auto& w : what) {
    // Its old port, which the standby has only just let go of, is waited
    // for (at most kStandbyBindWait), so that it comes back there rather
    // than on the one after it.
    auto port = reg_.serveOn(t, w.name, w.port, w.fn, kStandbyBindWait);
    if (!port.ok()) {
      reg_.status(launch::redialFailedStatus(w.name, port.error()));
      continue;
    }
    served[w.name] = *port;
  }
  if (served.empty() && !what.empty()) reg_.gone(t->agentPK);
  return served;
}

void standbys::redial(const std::string& agentPK, const std::shared_ptr<standby>& sb, std::size_t hit,
                      const std::shared_ptr<net::TCPConn>& conn) {
  const std::vector<relisten> what = sb->listeners();
  auto t = reg_.ensureTunnel(agentPK);
  if (!t.ok()) {
    reg_.status(launch::redialFailedStatus(what[hit].name, t.error()));
    (void)conn->Close();
    reg_.gone(agentPK);
    return;
  }
  const auto served = serveAgain(*t, what);
  const auto it = served.find(what[hit].name);
  const int hitPort = it == served.end() ? 0 : it->second;
  if (hitPort == 0) {
    (void)conn->Close();
    return;
  }
  // The connection that asked for the new tunnel goes to its listener like
  // any other, over loopback; it lasts as long as the tunnel does.
  auto local = net::DialTCP((*t)->context(), "127.0.0.1", static_cast<std::uint16_t>(hitPort));
  if (!local.ok()) {
    (void)conn->Close();
    return;
  }
  net::joinConns((*t)->context(), conn, *local);
}

void standbys::shut(const std::shared_ptr<standby>& sb) {
  std::call_once(sb->shutOnce, [&] {
    sb->stop();
    for (const auto& e : sb->entries) {
      e.listener->Close();
      reg_.ports_.release(e.what.port);
    }
  });
}

void standbys::disarm(const std::string& agentPK) {
  std::shared_ptr<standby> sb;
  {
    std::lock_guard lk(reg_.mu_);
    sb = takeFrom(waiting_, agentPK);
  }
  if (sb) shut(sb);
}

void standbys::closeAll() {
  std::map<std::string, std::shared_ptr<standby>> all;
  {
    std::lock_guard lk(reg_.mu_);
    all.swap(waiting_);
  }
  for (const auto& [pk, sb] : all) shut(sb);
}

bool standbys::standingBy(const std::string& agentPK) const {
  std::lock_guard lk(reg_.mu_);
  return waiting_.count(agentPK) != 0;
}

}  // namespace tindrell::tunnel
