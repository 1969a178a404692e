// The relay client: one WebSocket connection to one Nostr relay speaking
// NIP-01. The pool drives connections only through RelayConnection, so tests
// can replace the network with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event.hpp"

namespace tindrell::nostr {

// A NIP-01 subscription filter. Empty lists and absent values are left out.
struct Filter {
  std::vector<std::string> ids;
  std::vector<std::string> authors;
  std::vector<int> kinds;
  // Tag queries keyed by the tag letter ("p" becomes "#p").
  std::map<std::string, std::vector<std::string>> tags;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<int> limit;

  std::string ToJSON() const;
};

// One relay-level subscription. Its queue closes when the subscription, its
// context or the connection ends.
class RelaySubscription {
 public:
  virtual ~RelaySubscription() = default;
  virtual base::Channel<Event>& Events() = 0;
  virtual void Unsub(std::string_view reason) = 0;
};

class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // Ends, with the cause, when the connection is lost or closed.
  virtual base::Context Done() const = 0;
  // Sends the event and waits for the relay's OK. A rejection is an error
  // carrying the relay's message.
  virtual base::Error Publish(const base::Context& ctx, const Event& ev) = 0;
  // Events arriving for it have had their id and signature checked; others
  // are dropped before they get here.
  virtual base::Result<std::shared_ptr<RelaySubscription>> Subscribe(const base::Context& ctx, const Filter& f,
                                                                     std::size_t buffer) = 0;
  virtual void Close(std::string_view reason) = 0;
  // The relay's "restricted:" answer once signed in, which it keeps to for
  // the rest of the connection; empty while it has given none.
  virtual std::string Refusal() const { return {}; }
};

// The largest relay message (an EVENT with its event, an OK, a NOTICE) a
// connection reads; anything larger is skipped and the connection stays up.
// The largest gift wrap of ours is far below it.
inline constexpr std::size_t kMaxRelayMessage = 4 * 1024 * 1024;

using DialFunc =
    std::function<base::Result<std::shared_ptr<RelayConnection>>(const base::Context& ctx, const std::string& url)>;

// Signs the NIP-42 answer to a relay's challenge: a kind 22242 event whose
// tags name the relay (`url`, as connected) and the challenge. Only the
// account's key signs it (AccountAuthSigner), and only for the URL of the
// connection that was challenged.
using AuthSigner = std::function<base::Result<Event>(const std::string& url, const std::string& challenge)>;

// The unsigned NIP-42 event for `url` and `challenge` at `created_at`.
Event NewAuthEvent(const std::string& url, const std::string& challenge, std::int64_t created_at);

class Identity;
// Signs with the account's key, created_at now.
AuthSigner AccountAuthSigner(std::shared_ptr<const Identity> account);

// Connects over ws:// or wss:// (TLS with SNI, certificate and host-name
// verification). The context bounds the connection attempt only.
//
// With `auth`, the connection answers every ["AUTH", challenge] (a later
// challenge replaces an earlier one); a REQ closed with "auth-required:" is
// sent again once signed in, and so is an EVENT refused that way, each once
// per challenge. A "restricted:" answer once signed in is a refusal: every
// later Publish and Subscribe on that connection fails with it at once.
// Without `auth` those answers end the subscription or fail the publication
// as any other refusal does.
base::Result<std::shared_ptr<RelayConnection>> DialRelay(const base::Context& ctx, const std::string& url,
                                                         AuthSigner auth = {});

// The longest a relay's information document may take to arrive.
inline constexpr std::chrono::seconds kRelayInfoTime{5};

// GETs a relay's information document (NIP-11) from its http:// or https://
// address with "Accept: application/nostr+json", over the relay client's own
// TLS and its checks rather than the general HTTP client, so that connecting
// to relays loads nothing more. At most kRelayInfoMax bytes and
// kRelayInfoTime; no redirect is followed and anything but a 200 is an
// error.
base::Result<std::string> FetchRelayInfo(const base::Context& ctx, const std::string& httpURL);

}  // namespace tindrell::nostr
