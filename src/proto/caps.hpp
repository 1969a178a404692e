// Capability names an agent reports (PairHello.caps, SysHelloOK.capabilities)
// and the capability group each belongs to. Features are offered by looking
// for individual names; an "exec.<shell>" name means exec.run accepts that
// shell.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::proto {

inline constexpr std::string_view kCapSysInfo = "sys.info";
inline constexpr std::string_view kCapFsRead = "fs.read";
inline constexpr std::string_view kCapFsWrite = "fs.write";
inline constexpr std::string_view kCapFsStat = "fs.stat";
inline constexpr std::string_view kCapSvcList = "svc.list";
inline constexpr std::string_view kCapSvcControl = "svc.control";
inline constexpr std::string_view kCapRTC = "rtc";
inline constexpr std::string_view kCapProxy = "proxy";
inline constexpr std::string_view kCapWisp = "wisp";
inline constexpr std::string_view kCapAgentConfig = "agent.config";
inline constexpr std::string_view kCapExecPowerShell = "exec.powershell";
inline constexpr std::string_view kCapExecPwsh = "exec.pwsh";
inline constexpr std::string_view kCapExecCmd = "exec.cmd";
inline constexpr std::string_view kCapExecBash = "exec.bash";
inline constexpr std::string_view kCapExecSh = "exec.sh";
inline constexpr std::string_view kCapExecRaw = "exec.raw";

inline constexpr std::string_view kGroupSysInfo = "sysinfo";
inline constexpr std::string_view kGroupFs = "fs";
inline constexpr std::string_view kGroupSvc = "svc";
inline constexpr std::string_view kGroupRTC = "rtc";
inline constexpr std::string_view kGroupProxy = "proxy";
inline constexpr std::string_view kGroupWisp = "wisp";
inline constexpr std::string_view kGroupConfig = "config";
inline constexpr std::string_view kGroupExec = "exec";

struct CapabilityName {
  std::string_view name;
  std::string_view group;
};

// Name -> group, the 16 names grouped in group order.
inline constexpr std::array<CapabilityName, 16> kCapabilityNames = {{
    {kCapSysInfo, kGroupSysInfo},
    {kCapFsRead, kGroupFs},
    {kCapFsWrite, kGroupFs},
    {kCapFsStat, kGroupFs},
    {kCapSvcList, kGroupSvc},
    {kCapSvcControl, kGroupSvc},
    {kCapRTC, kGroupRTC},
    {kCapProxy, kGroupProxy},
    {kCapWisp, kGroupWisp},
    {kCapAgentConfig, kGroupConfig},
    {kCapExecPowerShell, kGroupExec},
    {kCapExecPwsh, kGroupExec},
    {kCapExecCmd, kGroupExec},
    {kCapExecBash, kGroupExec},
    {kCapExecSh, kGroupExec},
    {kCapExecRaw, kGroupExec},
}};

struct CapabilityGroup {
  std::string_view group;
  std::span<const CapabilityName> names;  // a slice of kCapabilityNames
};

// Group -> names.
inline constexpr std::array<CapabilityGroup, 8> kCapabilityGroups = {{
    {kGroupSysInfo, std::span(kCapabilityNames).subspan(0, 1)},
    {kGroupFs, std::span(kCapabilityNames).subspan(1, 3)},
    {kGroupSvc, std::span(kCapabilityNames).subspan(4, 2)},
    {kGroupRTC, std::span(kCapabilityNames).subspan(6, 1)},
    {kGroupProxy, std::span(kCapabilityNames).subspan(7, 1)},
    {kGroupWisp, std::span(kCapabilityNames).subspan(8, 1)},
    {kGroupConfig, std::span(kCapabilityNames).subspan(9, 1)},
    {kGroupExec, std::span(kCapabilityNames).subspan(10, 6)},
}};

// The group of a capability name; nullopt for a name this client does not know.
std::optional<std::string_view> CapabilityGroupOf(std::string_view name);
// The names of a group (empty for an unknown group).
std::vector<std::string_view> CapabilityNamesOf(std::string_view group);
// Whether `caps` (a machine's reported list) holds `name` exactly.
bool HasCapability(const std::vector<std::string>& caps, std::string_view name);
// The capability name announcing support for `shell` ("exec." + shell).
std::string ExecCapability(std::string_view shell);

}  // namespace tindrell::proto
