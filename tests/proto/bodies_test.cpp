/*
 * Checks how message body records become JSON text and are read back, and that the capability
 * tables agree with each other. Written text is compared exactly, which fixes field order, omitted
 * fields and the difference between null and empty. Reading is looser about key case, unknown keys
 * and nulls, but strict about value types, number ranges and base64. Most tests go through Encode
 * and Decode, which report a failure themselves; the error tests call Unmarshal directly, where a
 * filled optional means failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/bodies.hpp"
#include "proto/caps.hpp"
#include "proto/proto.hpp"

using namespace tindrell;
namespace json = tindrell::proto::json;

namespace {

// A failure is recorded without stopping the test, and the empty string returned then makes the
// caller's comparison fail instead of reading a missing result.
template <class T>
std::string Encode(const T& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// Starts from a value-initialised record, so a field missing from the text keeps its default.
// After an error the record is returned as far as it was filled.
template <class T>
T Decode(const std::string& text) {
  T out{};
  auto err = json::Unmarshal(text, out);
  EXPECT_FALSE(err.has_value()) << text << ": " << err.value_or("");
  return out;
}

TEST(Bodies, OmissionRules) {
  EXPECT_EQ(Encode(proto::SysInfo{}), "{}");
  // Omission is decided per field: accepted is written even when false, while skip_sas disappears
  // when false.
  EXPECT_EQ(Encode(proto::PairConfirm{false, "desk", false}), R"({"accepted":false,"client_name":"desk"})");
  EXPECT_EQ(Encode(proto::PairConfirm{true, "desk", true}),
            R"({"accepted":true,"client_name":"desk","skip_sas":true})");
  // A missing signal is written as null and zero counters stay, so a reader finds the same keys
  // for every result.
  EXPECT_EQ(Encode(proto::ExecResult{}),
            R"({"exit_code":0,"signal":null,"duration_ms":0,"stdout_bytes":0,"stderr_bytes":0,)"
            R"("truncated":false,"timed_out":false})");
  proto::ExecResult killed;
  killed.exit_code = -1;
  killed.signal = "SIGKILL";
  EXPECT_EQ(Encode(killed), R"({"exit_code":-1,"signal":"SIGKILL","duration_ms":0,"stdout_bytes":0,)"
                            R"("stderr_bytes":0,"truncated":false,"timed_out":false})");

  proto::FsWrite w;
  w.path = "/tmp/a";
  // Four bytes give eight base64 characters: "hi!" becomes aGkh and the lone "?" becomes Pw==.
  w.data = base::ToBytes("hi!?");
  EXPECT_EQ(Encode(w), R"({"path":"/tmp/a","data":"aGkhPw=="})");
  // Empty bytes are written as an empty string, unlike the empty lists below, which become null.
  w.data.clear();
  EXPECT_EQ(Encode(w), R"({"path":"/tmp/a","data":""})");

  // Lists absent on the sending side are null unless omitted when empty.
  EXPECT_EQ(Encode(proto::SvcListOK{}), R"({"services":null})");
  EXPECT_EQ(Encode(proto::AgentConfigOK{}), R"({"config":null})");
  EXPECT_EQ(Encode(proto::AgentConfig{}), "{}");
  EXPECT_EQ(Encode(proto::SysHelloOK{}),
            R"({"agent_version":"","proto":0,"capabilities":null,"hostname":"","os":"","arch":"",)"
            R"("elevated":false,"boot_time":0,"agent_started":0})");
  EXPECT_EQ(Encode(proto::PairAck{true, "", 0, 0}), R"({"accepted":true})");
  EXPECT_EQ(Encode(proto::SvcList{}), "{}");
  EXPECT_EQ(Encode(proto::RTCClose{"s1", ""}), R"({"session":"s1"})");
}

TEST(Bodies, ExecRequestOrderAndMaps) {
  proto::ExecRequest r;
  r.shell = proto::kShellPwsh;
  EXPECT_EQ(Encode(r), R"({"shell":"pwsh"})");
  r.command = "Get-Date";
  r.argv = {"-a", "b"};
  r.cwd = "C:\\";
  r.env = {{"Z", "1"}, {"A", "<&>"}};
  r.timeout_ms = 5000;
  r.elevate = true;
  r.stdin_data = base::ToBytes("x");
  EXPECT_EQ(Encode(r), R"({"shell":"pwsh","command":"Get-Date","argv":["-a","b"],"cwd":"C:\\",)"
                       R"("env":{"A":"\u003c\u0026\u003e","Z":"1"},"timeout_ms":5000,"elevate":true,"stdin":"eA=="})");
  const auto back = Decode<proto::ExecRequest>(Encode(r));
  EXPECT_EQ(back.shell, proto::kShellPwsh);
  EXPECT_EQ(back.argv, r.argv);
  EXPECT_EQ(back.env, r.env);
  EXPECT_EQ(back.stdin_data, r.stdin_data);
  EXPECT_TRUE(back.elevate);
}

TEST(Bodies, RoundTripNestedRecords) {
  proto::SysInfoOK info;
  info.hostname = "web1";
  info.os = "windows";
  info.cpu_cores = 8;
  // The largest unsigned 64-bit value; it survives only if no step passes through a signed integer
  // or a double.
  info.mem_total_bytes = 18'446'744'073'709'551'615ull;
  info.disks = {{"C:", "NTFS", 100, 50}, {"D:", "", 1, 0}};
  info.interfaces = {{"eth0", "", {"10.0.0.2/24"}, true}};
  info.relays = {{"wss://r.example", true, false, 1'700'000'000, ""}};
  const std::string text = Encode(info);
  // The second disk has an empty fs, which is left out, while its free_bytes of 0 is still
  // written.
  EXPECT_NE(text.find(R"("disks":[{"mount":"C:","fs":"NTFS","total_bytes":100,"free_bytes":50},)"
                      R"({"mount":"D:","total_bytes":1,"free_bytes":0}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("relays":[{"url":"wss://r.example","connected":true,"degraded":false,"last_event":1700000000}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("users"), std::string::npos);
  const auto back = Decode<proto::SysInfoOK>(text);
  EXPECT_EQ(back.mem_total_bytes, info.mem_total_bytes);
  ASSERT_EQ(back.disks.size(), 2u);
  EXPECT_EQ(back.disks[0].fs, "NTFS");
  ASSERT_EQ(back.relays.size(), 1u);
  EXPECT_EQ(back.relays[0].LastEvent, 1'700'000'000);
  EXPECT_EQ(back.interfaces[0].addrs, info.interfaces[0].addrs);

  // The id is the largest 32-bit unsigned value, 2^32 - 1. ReadingErrors checks that one more is
  // refused.
  proto::RTCOffer offer{"sess", "v=0", 600, {{4'294'967'295u, "127.0.0.1", 3389}}, true};
  EXPECT_EQ(Encode(offer), R"({"session":"sess","sdp":"v=0","ice_ttl":600,)"
                           R"("forwards":[{"id":4294967295,"remote_host":"127.0.0.1","remote_port":3389}],"shell":true})");
  const auto o = Decode<proto::RTCOffer>(Encode(offer));
  ASSERT_EQ(o.forwards.size(), 1u);
  EXPECT_EQ(o.forwards[0].id, 4'294'967'295u);

  proto::AgentConfig patch;
  // The keys are added as relays, debug, ratio but written in sorted order: debug, ratio, relays.
  patch.patch["relays"] = boost::json::array{"wss://a", "wss://b"};
  patch.patch["debug"] = true;
  patch.patch["ratio"] = 0.5;
  EXPECT_EQ(Encode(patch), R"({"patch":{"debug":true,"ratio":0.5,"relays":["wss://a","wss://b"]}})");
  EXPECT_EQ(Decode<proto::AgentConfig>(Encode(patch)).patch, patch.patch);
}

TEST(Bodies, ReadingIsLenient) {
  // Key case, unknown keys and nulls.
  const auto hello = Decode<proto::PairHello>(
      R"({"Device_PK":"ab","HOSTNAME":"h","caps":null,"nonce_d":null,"proto_v":1,"future":{"a":[1,2]}})");
  EXPECT_EQ(hello.device_pk, "ab");
  EXPECT_EQ(hello.hostname, "h");
  // A null for a list leaves it empty and is not an error.
  EXPECT_TRUE(hello.caps.empty());
  EXPECT_EQ(hello.proto_v, 1);

  const auto r = Decode<proto::ExecResult>(R"({"exit_code":2,"signal":null})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(r.signal.has_value());
  EXPECT_EQ(Decode<proto::ExecResult>(R"({"signal":"TERM"})").signal, std::optional<std::string>("TERM"));

  // Kelvin sign and long s fold with k and s, as Go matches keys.
  EXPECT_EQ(Decode<proto::SysPing>("{\"nonce\":\"a\",\"NONCE\":\"b\"}").nonce, "a");
  // Neither key is spelled exactly "nonce", so the later one wins. In the line above, the exact
  // key wins although another follows it.
  EXPECT_EQ(Decode<proto::SysPing>("{\"Nonce\":\"a\",\"NONCE\":\"b\"}").nonce, "b");
  // The bytes C5 BF are the long s, so this key matches "seq". The literal is split because the
  // "e" after \xBF would otherwise be read as another hex digit.
  EXPECT_EQ(Decode<proto::Ack>("{\"\xC5\xBF" "eq\":4}").seq, 4);

  const auto list = Decode<proto::SvcListOK>(R"({"services":[{"name":"a","pid":12},null]})");
  // The null element is kept as a default record, so positions in the list do not shift.
  ASSERT_EQ(list.services.size(), 2u);
  EXPECT_EQ(list.services[0].pid, 12);
  EXPECT_EQ(list.services[1].name, "");

  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(Decode<proto::SysPing>("{\"nonce\":\"\xff\"}").nonce, "\xEF\xBF\xBD");
}

TEST(Bodies, ReadingErrors) {
  // The field name in mentions must appear in the error text, so that a reader of the error can
  // find the bad value.
  struct Case {
    const char* text;
    const char* mentions;
  };
  // 1e2 is refused although it equals 100, because integers must be written without fraction or
  // exponent. 9223372036854775808 is 2^63, one above the signed 64-bit maximum.
  const Case cases[] = {
      {R"({"exit_code":1.5})", "exit_code"},
      {R"({"exit_code":1e2})", "exit_code"},
      {R"({"exit_code":9223372036854775808})", "exit_code"},
      {R"({"exit_code":"1"})", "exit_code"},
      {R"({"truncated":"yes"})", "truncated"},
      {R"({"signal":5})", "signal"},
  };
  for (const auto& c : cases) {
    proto::ExecResult r;
    auto err = json::Unmarshal(c.text, r);
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_NE(err->find(c.mentions), std::string::npos) << *err;
  }
  proto::Forward f;
  // 4294967296 is 2^32, one too many for the id. The call returns an optional error, so true means
  // refused here and below.
  EXPECT_TRUE(json::Unmarshal(R"({"id":4294967296})", f));
  EXPECT_TRUE(json::Unmarshal(R"({"id":-1})", f));
  proto::DiskInfo d;
  EXPECT_TRUE(json::Unmarshal(R"({"total_bytes":-1})", d));
  // 2^64 - 1 still fits this unsigned field, while -1 above does not.
  EXPECT_FALSE(json::Unmarshal(R"({"total_bytes":18446744073709551615})", d));
  proto::FsReadOK rd;
  EXPECT_TRUE(json::Unmarshal(R"({"data":"aGk"})", rd));   // missing padding
  EXPECT_TRUE(json::Unmarshal(R"({"data":"a-k="})", rd));  // URL alphabet
  EXPECT_TRUE(json::Unmarshal(R"({"data":[1]})", rd));
  proto::SvcListOK sl;
  EXPECT_TRUE(json::Unmarshal(R"({"services":{}})", sl));
  // A number is refused as a list element, although a null in that place is accepted.
  EXPECT_TRUE(json::Unmarshal(R"({"services":[1]})", sl));
  proto::ExecRequest er;
  EXPECT_TRUE(json::Unmarshal(R"({"env":{"A":1}})", er));
  // The outermost value must be an object; an array holding a field name is not enough.
  EXPECT_TRUE(json::Unmarshal(R"(["shell"])", er));
}

TEST(Bodies, ShellValid) {
  for (const char* s : {"powershell", "pwsh", "cmd", "bash", "sh", "raw"}) EXPECT_TRUE(proto::Shell(s).Valid()) << s;
  // Shell names are compared exactly, including case, unlike JSON keys.
  for (const char* s : {"PowerShell", "", "zsh", "Bash", "cmd.exe"}) EXPECT_FALSE(proto::Shell(s).Valid()) << s;
}

TEST(Caps, TablesAreInverse) {
  std::size_t total = 0;
  for (const auto& g : proto::kCapabilityGroups) {
    for (const auto& c : g.names) {
      ++total;
      EXPECT_EQ(proto::CapabilityGroupOf(c.name), std::optional<std::string_view>(g.group)) << c.name;
    }
  }
  // A fixed total makes a capability added to or removed from the table show up here, since the
  // loop alone would still pass.
  EXPECT_EQ(total, 16u);
  EXPECT_EQ(proto::CapabilityNamesOf("fs"), (std::vector<std::string_view>{"fs.read", "fs.write", "fs.stat"}));
  EXPECT_EQ(proto::CapabilityNamesOf("exec").size(), 6u);
  // The group cannot be found by cutting the name at the dot: agent.config belongs to config, and
  // sys.info to sysinfo.
  EXPECT_EQ(proto::CapabilityGroupOf("agent.config"), std::optional<std::string_view>("config"));
  EXPECT_EQ(proto::CapabilityGroupOf("sys.info"), std::optional<std::string_view>("sysinfo"));
  // "exec" is a group, not a capability, so looking it up as a capability finds nothing.
  EXPECT_FALSE(proto::CapabilityGroupOf("exec").has_value());
  EXPECT_TRUE(proto::CapabilityNamesOf("nope").empty());
  // Every shell has its exec capability.
  for (const char* s : {"powershell", "pwsh", "cmd", "bash", "sh", "raw"}) {
    EXPECT_EQ(proto::CapabilityGroupOf(proto::ExecCapability(s)), std::optional<std::string_view>("exec")) << s;
  }
  EXPECT_TRUE(proto::HasCapability({"rtc", "exec.cmd"}, proto::kCapExecCmd));
  // Whole names are compared, so holding exec.cmd does not grant "exec".
  EXPECT_FALSE(proto::HasCapability({"rtc", "exec.cmd"}, "exec"));
}

}  // namespace
