// Putting an imported account in place of the one on this PC. What comes
// along depends on where the import starts: at first run only the key and
// its machines (the settings of a fresh install stay, and the machine list
// setting decides whether the relays fill in the rest); from a running
// client everything the backup carries except its relay list.
#pragma once

#include "base/error.hpp"
#include "state/backup.hpp"
#include "state/store.hpp"

namespace tindrell::state {

enum class ImportScope {
  FirstRun,    // key; machines when the import carries any
  Everything,  // key, machines (an empty list too), settings, display name
};

// One Store::ReplaceAccount: all of it lands, or none of it.
base::Error applyImport(Store& store, const ImportResult& result, ImportScope scope, const ReplaceHook& hook = {});

}  // namespace tindrell::state
