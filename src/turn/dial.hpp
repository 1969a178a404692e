// The relay servers each tunnel dial gets: the saved provider settings, the
// account key to sign with, and the application's one TurnCache. A dial
// never fails for want of relays: whatever goes wrong is logged and the dial
// goes on without them (the built-in provider is never put in their place).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "state/store.hpp"
#include "turn/minter.hpp"

namespace tindrell::turn {

// Called on the dialling task; blocks for at most one provider request.
std::vector<TURNServer> turnServersForDial(const base::Context& ctx, state::Store& store, TurnCache& cache);

// The function the tunnel registry calls before each dial (its TurnFunc).
// The store and the cache are shared with the Relay dialog, whose saves
// invalidate the cache.
std::function<std::vector<TURNServer>(const base::Context&)> TurnFuncFor(std::shared_ptr<state::Store> store,
                                                                          std::shared_ptr<TurnCache> cache);

// The application's cache: a minter whose addresses come from the settings.
std::shared_ptr<TurnCache> NewTurnCache(const std::string& stateDir);

}  // namespace tindrell::turn
