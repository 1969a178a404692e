// Whether this build can open tunnels at all. A build without a WebRTC stack
// (the Windows build, until it has one) says so at the first press of a
// tunnel button instead of sending the machine an offer it cannot make.
#pragma once

#include <string_view>

namespace tindrell::app {

#ifdef TINDRELL_APP_TUNNELS
inline constexpr bool kBuildHasTunnels = true;
#else
inline constexpr bool kBuildHasTunnels = false;
#endif

inline constexpr std::string_view kNoTunnelsTitle = "No tunnels in this build";
inline constexpr std::string_view kNoTunnelsText =
    "This build of Tindrell has no tunnels: Remote Desktop, SSH, the SOCKS5 proxy, the browser exit, "
    "your own forwards and the shell need a peer-to-peer link, which this build cannot open. "
    "Commands, files, services, pairing and approvals work as usual.";

}  // namespace tindrell::app
