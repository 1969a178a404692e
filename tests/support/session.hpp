// A client session over a pool transport to the test's relay, started.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"
#include "client/session.hpp"
#include "nostr/pool.hpp"

namespace tindrell::testsupport {

struct RelaySession {
  std::shared_ptr<nostr::Transport> transport;
  std::shared_ptr<client::Session> session;
};

// The pool logs to `poolLog` (the default logger when null).
// `requestInterval` is the session's re-send interval; `timings`, when
// given, are set before the start.
inline base::Result<RelaySession> StartRelaySession(const base::Context& ctx, const std::string& relayURL,
                                                    const nostr::IdentityPtr& account,
                                                    client::Duration requestInterval,
                                                    std::shared_ptr<base::Logger> poolLog = nullptr,
                                                    std::optional<client::SessionTimings> timings = std::nullopt) {
  auto tr = nostr::NewPoolTransport({relayURL}, "", false, std::move(poolLog), nostr::AccountAuthSigner(account));
  if (!tr.ok()) return tr.error();
  auto s = client::Session::NewSession(account, *tr, nullptr, nullptr, nullptr, requestInterval);
  if (!s.ok()) return s.error();
  if (timings) (*s)->SetTimings(*timings);
  if (base::Error e = (*s)->Start(ctx)) return e;
  return RelaySession{*tr, *s};
}

// A logger that passes warnings and errors to standard error.
inline std::shared_ptr<base::Logger> WarningsToStderr() {
  return std::make_shared<base::Logger>(base::Level::Warn, [](std::string_view l) {
    std::fwrite(l.data(), 1, l.size(), stderr);
  });
}

}  // namespace tindrell::testsupport
