// The machine's tunnel for the tunnel commands, opened through the same
// registry, dial, TURN lookup and state files as the desktop app's buttons.
#include "cli/tunnels.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/hostport.hpp"
#include "base/log.hpp"
#include "launch/launch.hpp"
#include "turn/dial.hpp"

namespace tindrell::cli {

namespace {

// Status lines come from the registry's tasks and carry texts of the
// machine's (errors), so they are printed whole and made harmless.
void PrintStatus(const std::string& line) {
  static std::mutex mu;
  const std::string shown = Printable(line);
  std::lock_guard lk(mu);
  std::fprintf(stderr, "%s\n", shown.c_str());
  std::fflush(stderr);
}

}  // namespace

base::Result<ForwardArg> ParseForwardArg(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return base::Error::New(base::Quote(Printable(text)) + " " + why);
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("is not [LOCAL_PORT:]HOST:PORT");
  ForwardArg arg;
  arg.port = base::ParsePort(text.substr(colon + 1)).value_or(0);
  if (arg.port == 0) return bad("does not end in a port from 1 to 65535");
  std::string_view front = text.substr(0, colon);
  std::string_view local;
  if (!front.empty() && front.back() == ']') {
    const std::size_t open = front.rfind('[');
    if (open == std::string_view::npos) return bad("has a \"]\" without its \"[\"");
    arg.host = std::string(front.substr(open + 1, front.size() - open - 2));
    std::string_view before = front.substr(0, open);
    if (!before.empty()) {
      if (before.back() != ':') return bad("is not [LOCAL_PORT:]HOST:PORT");
      local = before.substr(0, before.size() - 1);
      if (local.empty()) return bad("has an empty local port");
    }
  } else if (const std::size_t first = front.find(':'); first != std::string_view::npos) {
    local = front.substr(0, first);
    arg.host = std::string(front.substr(first + 1));
    if (arg.host.find(':') != std::string::npos) return bad("needs square brackets around an address with colons");
    if (local.empty()) return bad("has an empty local port");
  } else {
    arg.host = std::string(front);
  }
  if (!local.empty()) {
    arg.localPort = base::ParsePort(local).value_or(0);
    if (arg.localPort == 0) return bad("has a local port that is not a number from 1 to 65535");
  }
  if (arg.host.empty()) return bad("names no host");
  for (unsigned char c : arg.host) {
    // The host travels in the offer and is matched as text; a space or a
    // control character there is a typing mistake, never an address.
    if (c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '/') return bad("has a host that is no address");
  }
  return arg;
}

int BadArguments(std::string_view why, std::string_view synopsis) {
  std::fprintf(stderr, "tindrell-cli: %s\nusage: tindrell-cli %.*s\n", Printable(why).c_str(),
               static_cast<int>(synopsis.size()), synopsis.data());
  return kExitUsage;
}

std::unique_ptr<TunnelRun> TunnelRun::Start(const Options& o, std::string_view machine, const std::string& notice,
                                            int& code, std::string* login) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) {
    code = Fail(store.error());
    return nullptr;
  }
  auto m = ResolveMachine(**store, machine);
  if (!m && login != nullptr) {
    if (const std::size_t at = machine.rfind('@'); at != std::string_view::npos && at > 0) {
      if (auto rest = ResolveMachine(**store, machine.substr(at + 1))) {
        m = std::move(rest);
        *login = std::string(machine.substr(0, at));
      }
    }
  }
  if (!m) {
    code = Fail(m.error());
    return nullptr;
  }
  std::unique_ptr<TunnelRun> run(new TunnelRun());
  run->store_ = *store;
  run->machine_ = *m;
  // Before the relays' threads start, so that they all leave Ctrl-C to the
  // watch.
  run->watch_ = std::make_unique<InterruptWatch>(notice.empty() ? "Closing the tunnel to " + m->label + "…" : notice);
  auto conn = Connection::Open(o, run->store_, run->watch_->ctx());
  if (!conn) {
    code = RequestFailed(conn.error(), *run->watch_, "");
    return nullptr;
  }
  run->conn_ = std::move(*conn);
  const std::string dir = run->store_->Dir();
  run->forwards_ = tunnel::newForwardStore(dir);
  run->pins_ = tunnel::newPortPins(dir);
  for (const std::string* problem : {&run->forwards_->loadProblem(), &run->pins_->loadProblem()}) {
    if (!problem->empty()) PrintStatus(*problem);
  }
  return run;
}

void TunnelRun::MakeRegistry(bool usePins, std::optional<tunnel::customForward> extraTarget) {
  tunnel::Registry::Options ro;
  ro.appCtx = conn_->ctx();
  ro.dial = tunnel::dialWith(conn_->shared_session(), turn::TurnFuncFor(store_, turn::NewTurnCache(store_->Dir())),
                             forwards_, std::move(extraTarget));
  ro.status = PrintStatus;
  if (usePins) ro.pins = pins_;
  ro.listenersGone = [gone = gone_](const std::string&) {
    {
      std::lock_guard lk(gone->mu);
      gone->happened = true;
    }
    gone->cv.notify_all();
  };
  registry_ = std::make_unique<tunnel::Registry>(std::move(ro));
}

TunnelRun::~TunnelRun() = default;

void TunnelRun::Record(std::string_view action, const std::string& detail, const std::string& result) {
  activity::Entry e;
  e.action = std::string(action);
  e.machine = machine_.pubkey;
  e.name = machine_.label;
  e.detail = detail;
  e.result = result;
  cli::Record(*store_, std::move(e));
}

base::Result<std::shared_ptr<tunnel::Tunnel>> TunnelRun::Open(std::string_view action, const std::string& what) {
  auto t = registry_->ensureTunnel(machine_.pubkey);
  if (!t) Record(action, what, watch_->interrupted() ? "stopped" : t.error().Text());
  return t;
}

base::Result<int> TunnelRun::Serve(const std::shared_ptr<tunnel::Tunnel>& t, std::string_view action,
                                   const std::string& name, int defaultPort, const tunnel::ServeFunc& fn) {
  auto port = registry_->serve(t, name, defaultPort, fn);
  Record(action, name + (port ? " on 127.0.0.1:" + std::to_string(*port) : ""),
         port ? "ok" : (watch_->interrupted() ? "stopped" : port.error().Text()));
  return port;
}

std::string TunnelRun::PathOf(const std::shared_ptr<tunnel::Tunnel>& t) {
  return launch::pathLabel(t->session() ? t->session()->CandidatePair() : std::string());
}

// A dial that ran out of time says so in its own text.
int TunnelRun::Failed(const base::Error& e) { return RequestFailed(e, *watch_, e.Text()); }

int TunnelRun::WaitForEnd() {
  {
    // A lost link is not the end: the registry says so, keeps the listeners
    // on their ports and dials again for the next connection. Only when it
    // gives up on them (or at Ctrl-C) is there nothing left to wait for.
    const base::OnDone onStop(conn_->ctx(), [gone = gone_] {
      {
        std::lock_guard lk(gone->mu);
        gone->stopped = true;
      }
      gone->cv.notify_all();
    });
    std::unique_lock lk(gone_->mu);
    gone_->cv.wait(lk, [&] { return gone_->happened || gone_->stopped; });
  }
  if (watch_->interrupted()) {
    std::fprintf(stderr, "Stopped.\n");
    return kExitInterrupted;
  }
  return Fail("nothing listens for " + machine_.label + " any more.");
}

int TunnelRun::Ended(const std::shared_ptr<tunnel::Tunnel>& t) {
  if (watch_->interrupted()) {
    std::fprintf(stderr, "Stopped.\n");
    return kExitInterrupted;
  }
  if (t->session() && t->session()->Lost().Done()) {
    return Fail("the connection to " + machine_.label + " was lost (" + t->session()->Lost().Cause().Text() + ").");
  }
  return kExitOK;
}

}  // namespace tindrell::cli
