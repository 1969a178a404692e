// The account's Nostr profile (kind 0): the display name the operator chose,
// published so that other Nostr software shows the account by that name.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "client/session.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"

namespace tindrell::client {

inline constexpr int kProfileKind = 0;

// {"name":...,"display_name":...}, compact, both holding the name.
std::string ProfileContent(std::string_view name);

// The signed kind-0 event with no tags and created_at taken from `at`.
base::Result<nostr::Event> SignedProfileEvent(std::string_view name, const nostr::IdentityPtr& id,
                                              base::WallTime at);

// Publishes the kind-0 profile carrying the display name.
base::Error PublishProfile(Session& s, const base::Context& ctx, const std::string& name);

}  // namespace tindrell::client
