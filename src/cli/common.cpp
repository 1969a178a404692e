#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "client/relays.hpp"
#include "nostr/identity.hpp"
#include "proto/unicode.hpp"

namespace tindrell::cli {

int Fail(const base::Error& e) { return Fail(e.Text()); }

int Fail(std::string_view text) {
  // Error texts carry what machines and relays said (an agent's error code
  // and message, a relay's rejection), so they are shown like any other
  // text from outside.
  const std::string shown = Printable(text);
  std::fprintf(stderr, "tindrell-cli: %s\n", shown.c_str());
  return kExitError;
}

std::string Printable(std::string_view s) { return proto::VisibleText(s); }

std::optional<Duration> ParseDuration(std::string_view text) {
  // Splits at the first character that is neither digit nor dot: "1.5s" gives "1.5" and "s". Only
  // one number and one unit are taken, so "1m30s" leaves the unit "m30s" and is rejected.
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const std::string number(text.substr(0, i));
  const std::string_view unit = text.substr(i);
  if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
  double scale;  // seconds per unit
  if (unit.empty() || unit == "s") {
    scale = 1;
  } else if (unit == "ms") {
    scale = 1e-3;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else {
    return std::nullopt;
  }
  const double secs = std::strtod(number.c_str(), nullptr) * scale;
  // A week is more than any command should be kept waiting for, and keeps
  // the arithmetic far from overflowing.
  if (!(secs > 0) || secs > 7 * 24 * 3600.0) return std::nullopt;
  const auto ns = std::chrono::nanoseconds(static_cast<long long>(std::llround(secs * 1e9)));
  // A positive value can still round to nothing: "0.0000001ms" is a tenth of a nanosecond, and a
  // zero limit is never returned.
  if (ns.count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(ns);
}

base::Result<Machine> ResolveMachine(const state::Store& store, std::string_view query) {
  auto stored = store.Peer(query);
  if (!stored.ok()) return stored.error();
  if (stored->has_value()) {
    const auto& r = **stored;
    Machine m{r.peer_pubkey, Printable(r.name)};
    if (m.label.empty()) m.label = nostr::EncodeNpub(r.peer_pubkey).value_or(r.peer_pubkey);
    return m;
  }
  if (auto pk = nostr::PubkeyFromNpub(query); pk.ok()) {
    return Machine{*pk, nostr::EncodeNpub(*pk).value_or(*pk)};
  }
  std::string lower(query);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t start = lower.find_first_not_of(" \t\r\n");
  if (lower.find("nsec1") != std::string::npos || (start != std::string::npos && lower.compare(start, 4, "sec1") == 0)) {
    // Somebody pasted an account secret; it must not be echoed anywhere.
    return base::Error::New("that is a secret key (nsec), not a machine; give a machine's name, or its public key as hex or npub");
  }
  return base::Error::New("no machine called " + base::Quote(Printable(query)) +
                          "; give a stored machine's name (see \"tindrell-cli ls\"), or its public key as hex or npub");
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const Options& o, std::shared_ptr<state::Store> store,
                                                           const base::Context& interrupt) {
  std::vector<std::string> urls = o.relays;
  bool allow_private = !urls.empty();
  if (urls.empty()) {
    auto env = client::RelaysFromEnv();
    if (!env.ok()) return env.error();
    urls = std::move(*env);
  }
  auto id = store->Identity();
  if (!id.ok()) return id.error();
  auto account = std::make_shared<const nostr::Identity>(std::move(*id));
  auto tr = nostr::NewPoolTransport(urls, "", allow_private, base::Log(), nostr::AccountAuthSigner(account), nostr::FetchRelayInfo);
  if (!tr.ok()) return tr.error();
  auto session =
      client::Session::NewSession(account, *tr, std::move(store), base::Log(), nullptr, Duration::zero());
  if (!session.ok()) {
    (*tr)->Close();
    return session.error();
  }
  std::unique_ptr<Connection> c(new Connection());
  c->transport_ = std::move(*tr);
  c->session_ = std::move(*session);
  // The relays and the session live until the connection is closed, not
  // until Ctrl-C: a command being stopped still needs them to tell the
  // machine. Only the wait for a first relay gives way to an interrupt.
  std::tie(c->ctx_, c->cancel_) = base::WithCancel(base::Context::Background());
  c->requests_ = interrupt;
  base::Error started;
  {
    const base::OnDone stop_starting(interrupt, [cancel = c->cancel_] { cancel(); });
    started = c->session_->Start(c->ctx_);
  }
  if (started) return started;  // the destructor closes what was started
  return c;
}

Connection::~Connection() {
  // Cancelling and closing come before the wait, since WaitStopped waits for the session that they
  // bring to an end.
  cancel_();
  if (transport_) transport_->Close();
  if (session_) session_->WaitStopped();
}

void Record(const state::Store& store, activity::Entry e) {
  activity::Log log(store.Dir());
  if (base::Error err = log.Append(std::move(e))) base::Log()->Warn("activity log", {{"err", err}});
}

int RequestFailed(const base::Error& e, const InterruptWatch& w, std::string_view on_deadline) {
  // Checked first because Ctrl-C itself makes the request fail; the resulting error would
  // otherwise be shown as if something had gone wrong.
  if (w.interrupted()) {
    std::fprintf(stderr, "Stopped.\n");
    return kExitInterrupted;
  }
  if (e.Is(base::kDeadlineExceeded)) return Fail(on_deadline);
  return Fail(e);
}

}  // namespace tindrell::cli
