/*
 * Gathers what a dial needs to get relay servers: the saved settings, the account key, then the
 * cache, which mints when it has nothing fresh. The settings are read again on each dial, so a
 * saved change reaches the next one, whereas NewTurnCache reads the minter's addresses once.
 */
#include "turn/dial.hpp"

#include "base/log.hpp"

namespace tindrell::turn {

std::vector<TURNServer> turnServersForDial(const base::Context& ctx, state::Store& store, TurnCache& cache) {
  const TurnConfig cfg = loadTurnConfig(store.Dir());
  // Identity() would create an account where there is none; a dial must not.
  if (!store.HasIdentity()) {
    base::Log()->Debug("client: no account key for relay credentials",
                       {{"err", state::kNotFound}});
    return {};
  }
  auto id = store.Identity();
  if (!id) {
    base::Log()->Debug("client: no account key for relay credentials", {{"err", id.error()}});
    return {};
  }
  auto servers = cache.Servers(ctx, &*id, cfg);
  if (servers.empty()) base::Log()->Info("client: no relay credentials for this tunnel", {{"provider", cfg.Provider}});
  return servers;
}

std::function<std::vector<TURNServer>(const base::Context&)> TurnFuncFor(std::shared_ptr<state::Store> store,
                                                                          std::shared_ptr<TurnCache> cache) {
  // The returned function shares ownership of both objects, so they live at least as long as it
  // does.
  return [store = std::move(store), cache = std::move(cache)](const base::Context& ctx) {
    return turnServersForDial(ctx, *store, *cache);
  };
}

std::shared_ptr<TurnCache> NewTurnCache(const std::string& stateDir) {
  return std::make_shared<TurnCache>(MinterFromSettings(state::loadClientSettings(stateDir)));
}

}  // namespace tindrell::turn
