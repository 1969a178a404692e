// What a window may use of the application. Every window and dialog gets a
// reference to one AppContext instead of the App itself; the App fills it
// at start-up and outlives every window.
//
// Threading: `post` may be called from any thread and queues a closure on
// the user-interface thread (closures run one at a time, in posting order);
// `go` starts a background task that shutdown waits for. `status`,
// `errorBox` and `owner` are for the user-interface thread only;
// `appendOutput` may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "activity/activity.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "client/session.hpp"
#include "state/store.hpp"
#include "turn/minter.hpp"

class QWidget;

namespace tindrell::tunnel {
class Registry;
class forwardStore;
class portPins;
}  // namespace tindrell::tunnel

namespace tindrell::app {

// Intervals and time limits the app uses; tests shorten some of them.
struct AppTimings {
  std::chrono::nanoseconds livenessEvery = std::chrono::seconds(300);
  std::chrono::nanoseconds focusEvery = std::chrono::seconds(20);
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(8);
  std::chrono::nanoseconds syncCoalesce{0};  // 0: the syncer's 3 s
  std::chrono::nanoseconds profileTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds connectWait{0};  // 0: the session's own wait for a first relay
  std::chrono::nanoseconds runTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds infoTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds filesTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds servicesTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds serviceControlTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds agentConfigTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds updateTimeout = std::chrono::seconds(900);
  std::chrono::nanoseconds beaconEvery{0};  // 0: the pairing run's 30 s between beacons
  std::chrono::nanoseconds codeShownValid{0};  // 0: the add-machine dialog's 20 minutes
  std::chrono::nanoseconds codeLifetime{0};    // 0: the pairing code's hour
  std::chrono::nanoseconds approvalTimeout = std::chrono::seconds(30);
};

struct AppContext {
  base::Context ctx;  // ends when the app shuts down
  std::shared_ptr<client::Session> session;
  std::shared_ptr<state::Store> store;
  std::string dir;  // the state directory
  std::shared_ptr<base::Logger> log;
  AppTimings timings;
  // The tunnels to machines (owned by the App, which outlives every window),
  // the operator's own forwards and the remembered local ports.
  tunnel::Registry* tunnels = nullptr;
  std::shared_ptr<tunnel::forwardStore> forwards;
  std::shared_ptr<tunnel::portPins> pins;
  // Relay credentials minted for tunnel dials; the Relay dialog empties it on save.
  std::shared_ptr<turn::TurnCache> turnCache;
  // What the operator did where (null: nothing is recorded).
  std::shared_ptr<activity::Log> activity;

  // Self-update: the program the installer replaces (empty: the running
  // one) and its restart (null: start the running program again). Tests
  // point both elsewhere.
  std::string selfExePath;
  std::function<base::Error()> relaunch;

  std::function<void(std::function<void()>)> post;
  std::function<void(std::function<void()>)> go;
  std::function<void(const std::string&)> status;        // the main window's status line
  std::function<void(const std::string&)> appendOutput;  // the console, after toCRLF
  QWidget* owner = nullptr;                               // the main window

  // Adds an entry to the activity log; any thread. A failure to write it is
  // logged and never stops the action it records.
  void record(activity::Entry e) const;
  // The same for an action on a machine.
  void record(std::string_view action, const state::PeerRecord& machine, std::string detail, std::string result,
              std::chrono::milliseconds took = {}) const;
  // The status line from any thread.
  void statusAsync(const std::string& text) const;
  // A critical message box owned by the main window.
  void errorBox(const std::string& title, const base::Error& err) const;
  // An information box owned by `parent` (the main window when null).
  void infoBox(const std::string& title, const std::string& text, QWidget* parent = nullptr) const;
};

// A child of the application context bounded by `limit`: the usual frame of a
// request made on behalf of a window.
inline std::pair<base::Context, base::CancelFunc> requestContext(const AppContext& app,
                                                                 std::chrono::nanoseconds limit) {
  return base::WithTimeout(app.ctx, std::chrono::duration_cast<base::Duration>(limit));
}

// The text of an error for a widget: control characters an agent or relay put
// into it are shown, never acted on.
std::string shownError(const base::Error& err);

}  // namespace tindrell::app
