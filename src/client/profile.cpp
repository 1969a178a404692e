#include "client/profile.hpp"

#include "client/session.hpp"
#include "proto/json.hpp"

namespace tindrell::client {

using base::Error;
using base::Result;

std::string ProfileContent(std::string_view name) {
  proto::json::Writer w;
  w.out += "{\"name\":";
  w.String(name);
  w.out += ",\"display_name\":";
  w.String(name);
  w.out.push_back('}');
  // A writer error discards the partial text, and the caller gets an empty object with no failure
  // to check.
  if (!w.err.empty()) return "{}";
  return std::move(w.out);
}

Result<nostr::Event> SignedProfileEvent(std::string_view name, const nostr::IdentityPtr& id, base::WallTime at) {
  if (!id) return Error::New("client: sign profile: nil identity");
  nostr::Event ev;
  ev.pubkey = id->PublicKey();
  ev.created_at = base::UnixSeconds(at);
  ev.kind = kProfileKind;
  ev.content = ProfileContent(name);
  // Signing comes last because a Nostr signature covers the fields set above; changing one
  // afterwards would invalidate it.
  if (Error e = nostr::Sign(ev, id->Secret())) return Error::Wrap("client: sign profile", e);
  return ev;
}

Error PublishProfile(Session& s, const base::Context& ctx, const std::string& name) {
  auto ev = SignedProfileEvent(name, s.Identity(), s.Now());
  if (!ev.ok()) return ev.error();
  return s.publishEvent(ctx, *ev);
}

}  // namespace tindrell::client
