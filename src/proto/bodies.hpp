// The body record of every message type. Members carry the wire key names;
// Fields() lists them in wire order with their omission rule (see json.hpp).
// Unsigned members are used where the wire value is unsigned.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "proto/json.hpp"

namespace tindrell::proto {

// A shell name for exec.run. Any text is kept; Valid() is true for the six
// names below, spelled exactly (case matters).
class Shell {
 public:
  // A default Shell holds empty text, so Valid() is false until a name is assigned.
  Shell() = default;
  // The converting constructors are implicit so that a plain string can be assigned, as in
  // `req.shell = "bash"`. They check nothing; call Valid() where an unknown name matters.
  Shell(std::string v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Shell(std::string_view v) : v_(v) {}          // NOLINT(google-explicit-constructor)
  // v must not be null: building a std::string from a null pointer is undefined.
  Shell(const char* v) : v_(v) {}               // NOLINT(google-explicit-constructor)
  const std::string& str() const { return v_; }
  bool Valid() const;
  // Compares v_ byte for byte, which is why "Bash" is not equal to kShellBash.
  friend bool operator==(const Shell&, const Shell&) = default;

 private:
  std::string v_;
};

// These constants and the table inside Valid() must change together: a name added only here would
// still be reported as invalid. Being inline, each is one object across the program, so the
// addresses in that table are the same everywhere.
inline const Shell kShellPowerShell{"powershell"};
inline const Shell kShellPwsh{"pwsh"};
inline const Shell kShellCmd{"cmd"};
inline const Shell kShellBash{"bash"};
inline const Shell kShellSh{"sh"};
inline const Shell kShellRaw{"raw"};

// ---- system ------------------------------------------------------------------

struct SysHello {
  std::string client_version;
  // The two ends of a range, where SysHelloOK carries a single number in proto. Neither has an
  // omission rule, so a 0 is written too.
  std::int64_t proto_min = 0;
  std::int64_t proto_max = 0;
  // Passes each key with a modifiable reference to its member, so one list can serve a visitor
  // that writes and one that reads. The call order is the wire order, and a member not listed here
  // never reaches the visitor.
  template <class F>
  void Fields(F&& f) {
    f("client_version", client_version);
    f("proto_min", proto_min);
    f("proto_max", proto_max);
  }
};

struct SysHelloOK {
  std::string agent_version;
  std::int64_t proto = 0;
  // HasCapability() can search this list. It has no omission rule, so an agent with no
  // capabilities sends an empty list, not a missing key.
  std::vector<std::string> capabilities;
  std::string hostname;
  std::string os;
  std::string arch;
  // Written when false as well, so "not elevated" differs from "not reported".
  bool elevated = false;
  std::int64_t boot_time = 0;
  std::int64_t agent_started = 0;
  template <class F>
  void Fields(F&& f) {
    f("agent_version", agent_version);
    f("proto", proto);
    f("capabilities", capabilities);
    f("hostname", hostname);
    f("os", os);
    f("arch", arch);
    f("elevated", elevated);
    f("boot_time", boot_time);
    f("agent_started", agent_started);
  }
};

struct SysPing {
  std::string nonce;
  template <class F>
  void Fields(F&& f) {
    f("nonce", nonce);
  }
};

struct SysPong {
  std::string nonce;
  std::int64_t agent_ts = 0;
  template <class F>
  void Fields(F&& f) {
    f("nonce", nonce);
    f("agent_ts", agent_ts);
  }
};

// A request without parameters. Fields() never calls its visitor, but must exist so that the type
// can be handled like the other bodies.
struct SysInfo {
  template <class F>
  void Fields(F&&) {}
};

// Both byte counts are written even at 0, so a full disk shows free_bytes 0 and does not lose the
// key. Only fs is dropped when empty.
struct DiskInfo {
  std::string mount;
  std::string fs;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  template <class F>
  void Fields(F&& f) {
    f("mount", mount);
    f("fs", fs, Omit::Empty);
    f("total_bytes", total_bytes);
    f("free_bytes", free_bytes);
  }
};

// An interface without mac and addrs shrinks to name and up; a reader must accept the two missing
// keys.
struct NetInterface {
  std::string name;
  std::string mac;
  std::vector<std::string> addrs;
  bool up = false;
  template <class F>
  void Fields(F&& f) {
    f("name", name);
    f("mac", mac, Omit::Empty);
    f("addrs", addrs, Omit::Empty);
    f("up", up);
  }
};

// One relay's state as the relay pool reports it (also carried in sys.info.ok).
struct RelayHealth {
  // The keys come from the literals in Fields(), not from these capitalised members, so renaming a
  // member leaves the wire format alone. A relay with no event and no error sends just url,
  // connected and degraded.
  std::string URL;
  bool Connected = false;
  bool Degraded = false;
  std::int64_t LastEvent = 0;  // Unix seconds, 0 when none
  std::string Error;
  template <class F>
  void Fields(F&& f) {
    f("url", URL);
    f("connected", Connected);
    f("degraded", Degraded);
    f("last_event", LastEvent, Omit::Empty);
    f("error", Error, Omit::Empty);
  }
};

// Keys marked Omit::Empty disappear when blank or zero, so their absence cannot be told from a
// real zero. The unmarked ones are written whatever they hold: cpu_cores appears at 0 while
// cpu_mhz does not.
struct SysInfoOK {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string os_version;
  std::string os_build;
  std::string edition;
  std::int64_t installed_on = 0;
  std::string device_id;
  std::string kernel;
  std::string cpu_model;
  std::int64_t cpu_mhz = 0;
  std::int64_t cpu_cores = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_free_bytes = 0;
  // Each element is a record with its own Fields(). An empty list is dropped as a whole, not
  // written as [].
  std::vector<DiskInfo> disks;
  std::vector<NetInterface> interfaces;
  std::vector<std::string> users;
  std::string agent_user;
  std::string availability;
  std::int64_t uptime_sec = 0;
  std::int64_t boot_time = 0;
  bool pending_reboot = false;
  bool elevated = false;
  std::string agent_version;
  std::int64_t agent_started = 0;
  std::vector<RelayHealth> relays;
  template <class F>
  void Fields(F&& f) {
    f("hostname", hostname);
    f("os", os);
    f("arch", arch);
    f("os_version", os_version);
    f("os_build", os_build, Omit::Empty);
    f("edition", edition, Omit::Empty);
    f("installed_on", installed_on, Omit::Empty);
    f("device_id", device_id, Omit::Empty);
    f("kernel", kernel, Omit::Empty);
    f("cpu_model", cpu_model, Omit::Empty);
    f("cpu_mhz", cpu_mhz, Omit::Empty);
    f("cpu_cores", cpu_cores);
    f("mem_total_bytes", mem_total_bytes);
    f("mem_free_bytes", mem_free_bytes);
    f("disks", disks, Omit::Empty);
    f("interfaces", interfaces, Omit::Empty);
    f("users", users, Omit::Empty);
    f("agent_user", agent_user, Omit::Empty);
    f("availability", availability, Omit::Empty);
    f("uptime_sec", uptime_sec);
    f("boot_time", boot_time);
    f("pending_reboot", pending_reboot);
    f("elevated", elevated);
    f("agent_version", agent_version);
    f("agent_started", agent_started);
    f("relays", relays, Omit::Empty);
  }
};

// ---- files -------------------------------------------------------------------

struct FsStat {
  std::string path;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
  }
};

// Check exists before the rest: size, is_dir and mod_time are written in either case, so size 0
// alone does not separate an empty file from a missing one.
struct FsStatOK {
  std::string path;
  bool exists = false;
  std::int64_t size = 0;
  std::string mode;
  bool is_dir = false;
  std::int64_t mod_time = 0;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
    f("exists", exists);
    f("size", size);
    f("mode", mode, Omit::Empty);
    f("is_dir", is_dir);
    f("mod_time", mod_time);
  }
};

struct FsRead {
  std::string path;
  // With offset and max_bytes both 0 the request holds only path. A receiver therefore cannot tell
  // an explicit 0 from an unset value.
  std::int64_t offset = 0;
  std::int64_t max_bytes = 0;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
    f("offset", offset, Omit::Empty);
    f("max_bytes", max_bytes, Omit::Empty);
  }
};

struct FsReadOK {
  std::string path;
  // Travels as base64 text, which json::ReadBytes decodes. The key stays when there are no bytes,
  // so an empty read is still explicit.
  base::Bytes data;
  std::int64_t size = 0;
  // Sent only when true; a missing key means false.
  bool truncated = false;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
    f("data", data);
    f("size", size);
    f("truncated", truncated, Omit::Empty);
  }
};

// data has no omission rule, so a request to write zero bytes is still complete. atomic and append
// are independent flags, each sent only when true.
struct FsWrite {
  std::string path;
  base::Bytes data;
  std::string mode;
  bool atomic = false;
  bool append = false;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
    f("data", data);
    f("mode", mode, Omit::Empty);
    f("atomic", atomic, Omit::Empty);
    f("append", append, Omit::Empty);
  }
};

struct FsWriteOK {
  std::string path;
  std::int64_t bytes_written = 0;
  template <class F>
  void Fields(F&& f) {
    f("path", path);
    f("bytes_written", bytes_written);
  }
};

// ---- services ----------------------------------------------------------------

struct SvcList {
  // An empty filter drops the key, which leaves an empty body.
  std::string filter;
  template <class F>
  void Fields(F&& f) {
    f("filter", filter, Omit::Empty);
  }
};

struct ServiceInfo {
  std::string name;
  std::string display_name;
  std::string status;
  std::string start_type;
  // 0 stands for no pid and is left out.
  std::int64_t pid = 0;
  template <class F>
  void Fields(F&& f) {
    f("name", name);
    f("display_name", display_name, Omit::Empty);
    f("status", status);
    f("start_type", start_type, Omit::Empty);
    f("pid", pid, Omit::Empty);
  }
};

// services is written even when empty, so "nothing found" arrives as an empty list, unlike the
// optional lists in SysInfoOK.
struct SvcListOK {
  std::vector<ServiceInfo> services;
  template <class F>
  void Fields(F&& f) {
    f("services", services);
  }
};

// action is free text at this level; the record neither checks it nor limits it to a set of verbs.
struct SvcControl {
  std::string name;
  std::string action;
  template <class F>
  void Fields(F&& f) {
    f("name", name);
    f("action", action);
  }
};

struct SvcControlOK {
  std::string name;
  std::string status;
  template <class F>
  void Fields(F&& f) {
    f("name", name);
    f("status", status);
  }
};

// ---- agent settings ----------------------------------------------------------

struct AgentConfig {
  // A free-form object whose keys are not checked here. An empty patch is left out, whereas the
  // config in AgentConfigOK is written even when empty.
  boost::json::object patch;
  template <class F>
  void Fields(F&& f) {
    f("patch", patch, Omit::Empty);
  }
};

struct AgentConfigOK {
  boost::json::object config;
  template <class F>
  void Fields(F&& f) {
    f("config", config);
  }
};

// ---- remote execution --------------------------------------------------------

struct ExecRequest {
  // Always written, even if empty or unknown, since Fields() does not call Valid().
  Shell shell;
  // command and argv are separate members, each left out when empty; the record does not enforce a
  // choice between them.
  std::string command;
  std::vector<std::string> argv;
  std::string cwd;
  // A std::map keeps one value per name and iterates in key order, so the order of insertion does
  // not show.
  std::map<std::string, std::string> env;
  // At 0 this and max_output_bytes are left out, so the request states no limit of its own.
  std::int64_t timeout_ms = 0;
  std::int64_t max_output_bytes = 0;
  bool elevate = false;
  // Wire key "stdin"; the member cannot be called that because C runtimes
  // define stdin as a macro.
  base::Bytes stdin_data;
  template <class F>
  void Fields(F&& f) {
    f("shell", shell);
    f("command", command, Omit::Empty);
    f("argv", argv, Omit::Empty);
    f("cwd", cwd, Omit::Empty);
    f("env", env, Omit::Empty);
    f("timeout_ms", timeout_ms, Omit::Empty);
    f("max_output_bytes", max_output_bytes, Omit::Empty);
    f("elevate", elevate, Omit::Empty);
    f("stdin", stdin_data, Omit::Empty);
  }
};

// data is written even without bytes, while truncated appears only when true.
struct StreamChunk {
  std::string fd;  // "stdout" or "stderr"
  base::Bytes data;
  bool truncated = false;
  template <class F>
  void Fields(F&& f) {
    f("fd", fd);
    f("data", data);
    f("truncated", truncated, Omit::Empty);
  }
};

// No key is ever omitted: exit_code 0 and both false flags are stated outright. timed_out is
// separate from exit_code, so look at both before calling a run successful.
struct ExecResult {
  std::int64_t exit_code = 0;
  std::optional<std::string> signal;  // written as null when absent
  std::int64_t duration_ms = 0;
  std::int64_t stdout_bytes = 0;
  std::int64_t stderr_bytes = 0;
  bool truncated = false;
  bool timed_out = false;
  template <class F>
  void Fields(F&& f) {
    f("exit_code", exit_code);
    f("signal", signal);
    f("duration_ms", duration_ms);
    f("stdout_bytes", stdout_bytes);
    f("stderr_bytes", stderr_bytes);
    f("truncated", truncated);
    f("timed_out", timed_out);
  }
};

// seq is written at 0 too, so an acknowledgement of number 0 is not mistaken for one without a
// number.
struct Ack {
  std::string rid;
  std::int64_t seq = 0;
  template <class F>
  void Fields(F&& f) {
    f("rid", rid);
    f("seq", seq);
  }
};

struct ExecCancel {
  std::string rid;
  template <class F>
  void Fields(F&& f) {
    f("rid", rid);
  }
};

// ---- pairing -----------------------------------------------------------------

struct PairBeacon {
  // All five keys are written, blank or not, so an empty auth_c shows up as empty text and not as
  // a missing key.
  std::string client_pk;
  std::string client_name;
  std::string nonce_c;
  std::int64_t proto_v = 0;
  std::string auth_c;
  template <class F>
  void Fields(F&& f) {
    f("client_pk", client_pk);
    f("client_name", client_name);
    f("nonce_c", nonce_c);
    f("proto_v", proto_v);
    f("auth_c", auth_c);
  }
};

// nonce_c and auth_d are left out when empty, but nonce_d is always present. caps is written even
// as an empty list.
struct PairHello {
  std::string device_pk;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::vector<std::string> caps;
  std::string nonce_c;
  std::string nonce_d;
  std::string auth_d;
  std::int64_t proto_v = 0;
  template <class F>
  void Fields(F&& f) {
    f("device_pk", device_pk);
    f("hostname", hostname);
    f("os", os);
    f("arch", arch);
    f("agent_version", agent_version);
    f("caps", caps);
    f("nonce_c", nonce_c, Omit::Empty);
    f("nonce_d", nonce_d);
    f("auth_d", auth_d, Omit::Empty);
    f("proto_v", proto_v);
  }
};

// A default record means refusal, because accepted starts as false. skip_sas is sent only when
// true, so its absence means false.
struct PairConfirm {
  bool accepted = false;
  std::string client_name;
  bool skip_sas = false;
  template <class F>
  void Fields(F&& f) {
    f("accepted", accepted);
    f("client_name", client_name);
    f("skip_sas", skip_sas, Omit::Empty);
  }
};

// A default record reduces to accepted false alone, since the other three keys are dropped when
// blank or zero.
struct PairAck {
  bool accepted = false;
  std::string name;
  std::int64_t paired_at = 0;
  std::int64_t proto_v = 0;
  template <class F>
  void Fields(F&& f) {
    f("accepted", accepted);
    f("name", name, Omit::Empty);
    f("paired_at", paired_at, Omit::Empty);
    f("proto_v", proto_v, Omit::Empty);
  }
};

// ---- tunnel signalling -------------------------------------------------------

struct Forward {
  // Unsigned 32-bit, so ids run from 0 to 4294967295, and id 0 is written like the others.
  std::uint32_t id = 0;
  std::string remote_host;
  std::int64_t remote_port = 0;
  template <class F>
  void Fields(F&& f) {
    f("id", id);
    f("remote_host", remote_host);
    f("remote_port", remote_port);
  }
};

// With no forwards and shell false, the offer has the same three keys as RTCAnswer. session is the
// key that offer, answer and close have in common.
struct RTCOffer {
  std::string session;
  std::string sdp;
  std::int64_t ice_ttl = 0;
  std::vector<Forward> forwards;
  // A flag here, not a shell name as in ExecRequest.
  bool shell = false;
  template <class F>
  void Fields(F&& f) {
    f("session", session);
    f("sdp", sdp);
    f("ice_ttl", ice_ttl);
    f("forwards", forwards, Omit::Empty);
    f("shell", shell, Omit::Empty);
  }
};

struct RTCAnswer {
  std::string session;
  std::string sdp;
  std::int64_t ice_ttl = 0;
  template <class F>
  void Fields(F&& f) {
    f("session", session);
    f("sdp", sdp);
    f("ice_ttl", ice_ttl);
  }
};

// session is always written; reason only when there is text.
struct RTCClose {
  std::string session;
  std::string reason;
  template <class F>
  void Fields(F&& f) {
    f("session", session);
    f("reason", reason, Omit::Empty);
  }
};

}  // namespace tindrell::proto
