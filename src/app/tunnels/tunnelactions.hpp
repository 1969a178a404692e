// The main window's four tunnel buttons (RDP, SSH, the SOCKS5 proxy, the
// browser exit): open the machine's tunnel and the button's listener, then
// start the program that uses it. Also the login-name cache the RDP and SSH
// launchers read.
//
// Threading: press() runs on the user-interface thread and returns at once;
// the tunnel, listener and login-name work runs on one background task per
// press, and the status line and the launcher run back on the user-interface
// thread. The login-name cache has its own lock, held only to read or change
// it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "state/store.hpp"
#include "launch/launch.hpp"

namespace tindrell::app {

class TunnelActions {
 public:
  // `status` shows a line with its tooltip in the main window.
  using Status = std::function<void(const std::string& text, const std::string& tooltip)>;
  TunnelActions(const AppContext& app, QWidget* owner, Status status);

  // One of the four buttons for the selected machine (none: a box asks for
  // one). `name` is a preset name.
  void press(std::string_view name, const std::optional<state::PeerRecord>& machine);

  // The login name to use on the machine: cached, else asked of the machine
  // (an answer that failed is not cached). Blocks; background tasks only.
  std::string agentUser(const std::string& agentPK);

  // This computer's launch environment with the app's clipboard, boxes and
  // status line; user-interface thread only.
  launch::LaunchEnv env();

 private:
  const AppContext& app;
  QWidget* owner;
  Status status;
  std::mutex mu;
  std::map<std::string, std::string> sshUsers;
};

}  // namespace tindrell::app
