#include "proto/proto.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"

namespace tindrell::proto {

namespace {

struct KindEntry {
  std::string_view type;
  int kind;
};

constexpr std::array<KindEntry, 33> kKindTable = {{
    {kTypePairBeacon, kKindPairing},     {kTypePairHello, kKindPairing},      {kTypePairConfirm, kKindPairing},
    {kTypePairAck, kKindPairing},        {kTypeSysHello, kKindRequest},       {kTypeSysPing, kKindRequest},
    {kTypeSysInfo, kKindRequest},        {kTypeExecRun, kKindRequest},        {kTypeFsStat, kKindRequest},
    {kTypeFsRead, kKindRequest},         {kTypeFsWrite, kKindRequest},        {kTypeSvcList, kKindRequest},
    {kTypeSvcControl, kKindRequest},     {kTypeAgentConfig, kKindRequest},    {kTypeAgentRestart, kKindRequest},
    {kTypeAgentUpdate, kKindRequest},    {kTypeSysHelloOK, kKindResponse},    {kTypeSysPong, kKindResponse},
    {kTypeSysInfoOK, kKindResponse},     {kTypeExecResult, kKindResponse},    {kTypeFsStatOK, kKindResponse},
    {kTypeFsReadOK, kKindResponse},      {kTypeFsWriteOK, kKindResponse},     {kTypeSvcListOK, kKindResponse},
    {kTypeSvcControlOK, kKindResponse},  {kTypeAgentConfigOK, kKindResponse}, {kTypeError, kKindResponse},
    {kTypeStream, kKindStream},          {kTypeExecCancel, kKindControl},     {kTypeAck, kKindControl},
    {kTypeRTCOffer, kKindSignal},        {kTypeRTCAnswer, kKindSignal},       {kTypeRTCClose, kKindSignal},
}};

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::mutex g_clock_mu;
base::NowFunc g_clock;  // empty: system clock

// A top-level member of a JSON object as written: its decoded key and the
// exact text of its value.
struct RawMember {
  std::string key;
  std::string_view raw;
};

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

void SkipString(std::string_view s, std::size_t& i) {
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
  ++i;  // closing quote
}

void SkipValue(std::string_view s, std::size_t& i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return;
      }
    }
    return;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
}

// Splits an object's text into its members. Only called on text the parser
// has already accepted as an object, so the grammar needs no checking here.
std::vector<RawMember> ScanObject(std::string_view s) {
  std::vector<RawMember> out;
  std::size_t i = 0;
  SkipSpace(s, i);
  ++i;  // '{'
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}') break;
    const std::size_t key_start = i;
    SkipString(s, i);
    std::string key;
    if (auto kv = json::Parse(s.substr(key_start, i - key_start), nullptr); kv && kv->is_string()) {
      key = std::string(kv->get_string());
    }
    SkipSpace(s, i);
    ++i;  // ':'
    SkipSpace(s, i);
    const std::size_t value_start = i;
    SkipValue(s, i);
    out.push_back({std::move(key), s.substr(value_start, i - value_start)});
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

const RawMember* FindRaw(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* folded = nullptr;
  for (const auto& m : members) {
    if (m.key == key) return &m;
    if (json::KeysFold(m.key, key)) folded = &m;
  }
  return folded;
}

Error Fail(std::string message) { return Error(kEBadRequest, std::move(message)); }

}  // namespace

std::optional<int> KindOf(std::string_view type) {
  for (const auto& e : kKindTable) {
    if (e.type == type) return e.kind;
  }
  return std::nullopt;
}

bool RequiresRID(std::string_view type) {
  return type == kTypeStream || type == kTypeExecResult || type == kTypeExecCancel || type == kTypeAck ||
         type == kTypeError;
}

bool IsResponseType(std::string_view type) { return KindOf(type) == kKindResponse; }

void SetClock(base::NowFunc now) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(now);
}

base::WallTime Now() {
  base::NowFunc f;
  {
    std::lock_guard lk(g_clock_mu);
    f = g_clock;
  }
  return f ? f() : base::SystemNow();
}

std::string NewID() {
  std::array<std::uint8_t, 16> raw{};
  const auto ms = static_cast<std::uint64_t>(base::UnixMillis(Now()));
  for (int k = 0; k < 6; ++k) raw[k] = static_cast<std::uint8_t>(ms >> (8 * (5 - k)));
  crypto::RandomFill(raw.data() + 6, 10);
  // 26 five-bit digits cover 130 bits: the 128 of the id after two zero bits.
  auto bit = [&](int pos) -> unsigned {  // pos counts from the top of the 130
    pos -= 2;
    if (pos < 0) return 0;
    return (raw[pos / 8] >> (7 - pos % 8)) & 1u;
  };
  std::string id(26, '0');
  for (int c = 0; c < 26; ++c) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) v = (v << 1) | bit(c * 5 + b);
    id[c] = kCrockford[v];
  }
  return id;
}

bool IsULID(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id) {
    const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (kCrockford.find(up) == std::string_view::npos) return false;
  }
  return id[0] <= '7';
}

base::Error Envelope::MarshalFailure(std::string_view type, const base::Error& cause) {
  return base::Error::Wrap("proto: marshal body for " + base::Quote(type), cause);
}

Error Envelope::SchemaMismatch(const std::string& cause) const {
  return Fail("body does not match schema for " + Type).WithDetail("cause", boost::json::value(cause));
}

std::chrono::nanoseconds Envelope::Age() const {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch());
  const std::int64_t now_s = now.count() / 1'000'000'000;
  // Timestamps more than ~30 years away cannot be fresh; cap them rather than
  // overflow nanosecond arithmetic.
  constexpr std::int64_t kCap = 1'000'000'000;
  if (TS > now_s + kCap || TS < now_s - kCap) return std::chrono::nanoseconds::max();
  const auto diff = now - std::chrono::nanoseconds(std::chrono::seconds(TS));
  return diff < diff.zero() ? -diff : diff;
}

bool Envelope::Fresh() const { return Age() <= kFreshWindow; }

Envelope NewEnvelope(std::string_view type) {
  Envelope env;
  env.V = kProtocolVersion;
  env.ID = NewID();
  env.Type = std::string(type);
  env.TS = base::UnixSeconds(Now());
  env.Body = "{}";
  return env;
}

std::optional<Error> Validate(const Envelope* env) {
  if (env == nullptr) return Fail("nil envelope");
  const Envelope& e = *env;
  if (e.V != kProtocolVersion) {
    return Error(kEVersion, "unsupported protocol version " + std::to_string(e.V))
        .WithDetail("got", e.V)
        .WithDetail("want", kProtocolVersion);
  }
  if (e.ID.empty()) return Fail("missing id");
  if (!IsULID(e.ID)) return Fail("id is not a ULID").WithDetail("id", boost::json::value(json::SanitizeText(e.ID)));
  if (e.Type.empty()) return Fail("missing type");
  if (!KindOf(e.Type)) {
    return Error(kEUnknownMethod, "unknown type " + base::Quote(e.Type))
        .WithDetail("type", boost::json::value(json::SanitizeText(e.Type)));
  }
  if (e.TS <= 0) return Fail("missing ts");
  if (e.Seq < 0) return Fail("negative seq");
  if (RequiresRID(e.Type) && e.RID.empty()) return Fail("type " + base::Quote(e.Type) + " requires rid");
  if (e.Body.empty()) return Fail("missing body");
  if (e.Body.size() > kMaxBodyBytes) {
    return Fail("body exceeds 32 KB")
        .WithDetail("bytes", static_cast<std::int64_t>(e.Body.size()))
        .WithDetail("max", static_cast<std::int64_t>(kMaxBodyBytes));
  }
  std::string cause;
  auto parsed = json::Parse(e.Body, &cause);
  if (parsed && !parsed->is_object() && !parsed->is_null()) {
    cause = "json: cannot unmarshal " + json::KindName(*parsed) + " into an object";
    parsed.reset();
  }
  if (!parsed) return Fail("body is not a JSON object").WithDetail("cause", boost::json::value(cause));
  if (parsed->is_null()) return Fail("body is null");
  return std::nullopt;
}

base::Result<std::string> MarshalEnvelope(const Envelope& env) {
  json::Writer w;
  w.out.reserve(env.Body.size() + 128);
  w.out += "{\"v\":";
  w.Int(env.V);
  w.out += ",\"id\":";
  w.String(env.ID);
  if (!env.RID.empty()) {
    w.out += ",\"rid\":";
    w.String(env.RID);
  }
  w.out += ",\"type\":";
  w.String(env.Type);
  w.out += ",\"ts\":";
  w.Int(env.TS);
  if (env.Seq != 0) {
    w.out += ",\"seq\":";
    w.Int(env.Seq);
  }
  if (env.Fin) w.out += ",\"fin\":true";
  w.out += ",\"body\":";
  if (env.Body.empty()) {
    w.Null();
  } else {
    std::string cause;
    if (!json::IsStrictJSON(env.Body, &cause)) {
      return base::Error::Wrap("proto: marshal envelope " + base::Quote(env.Type) + ": body is not valid JSON",
                               base::Error::New(cause));
    }
    w.out += env.Body;
  }
  w.out.push_back('}');
  return std::move(w.out);
}

base::Result<Envelope> UnmarshalEnvelope(std::string_view text) {
  auto fail = [](const std::string& cause) {
    return base::Error::Wrap("proto: decode envelope", base::Error::New(cause));
  };
  std::string cause;
  auto parsed = json::Parse(text, &cause);
  if (!parsed) return fail(cause);
  if (!parsed->is_object()) return fail("json: cannot unmarshal " + json::KindName(*parsed) + " into an envelope");

  const std::vector<RawMember> members = ScanObject(text);
  Envelope env;
  std::optional<std::string> err;
  auto field = [&](std::string_view key, auto& target) {
    if (err) return;
    const RawMember* m = FindRaw(members, key);
    if (m == nullptr) return;
    auto v = json::Parse(m->raw, &cause);
    if (!v) {
      err = cause;
      return;
    }
    if (auto e = json::ReadValue(*v, target)) err = "json: field \"" + std::string(key) + "\": " + *e;
  };
  field("v", env.V);
  field("id", env.ID);
  field("rid", env.RID);
  field("type", env.Type);
  field("ts", env.TS);
  field("seq", env.Seq);
  field("fin", env.Fin);
  if (err) return fail(*err);
  if (const RawMember* body = FindRaw(members, "body")) env.Body = std::string(body->raw);
  return env;
}

}  // namespace tindrell::proto
