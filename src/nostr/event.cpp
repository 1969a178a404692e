/*
 * Builds, signs, parses and checks events whose id is the SHA-256 of a compact JSON array.
 * Serialize writes that array, Hash digests it, and both Sign and CheckSignature work from the
 * digest, so a single changed byte in the serialised form gives another id. ToJSON writes the
 * object form with the same string, integer and tag helpers. EventFromJSON checks only JSON types
 * and number ranges; whether the id and signature fit the content is left to CheckSignature.
 */
#include "nostr/event.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/hex.hpp"

namespace tindrell::nostr {

namespace json = boost::json;
using base::Error;

// CheckSignature returns this only after the format and id checks have passed, which sets a failed
// verification apart from a malformed event.
const Error kBadSignature = Error::Sentinel("bad signature");

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Bytes that JSON.stringify escapes: the quote, the backslash and C0 controls.
constexpr bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the minimum of int64, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendTags(std::string& out, const Tags& tags) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    const Tag& t = tags[i];
    for (std::size_t j = 0; j < t.size(); ++j) {
      if (j) out.push_back(',');
      AppendJsonString(out, t[j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// Counts quotes, commas and brackets but not escapes. It feeds reserve only, so a low figure costs
// a reallocation and nothing else.
std::size_t TagsSizeHint(const Tags& tags) {
  std::size_t n = 2;
  for (const Tag& t : tags) {
    n += 3;
    for (const auto& s : t) n += s.size() + 3;
  }
  return n;
}

Error Bad(std::string_view what) { return Error::New("event: " + std::string(what)); }

// Accepts integers and integral floating-point numbers (a peer may write
// 1.7e9) that fit the target range.
bool ReadInteger(const json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if (x < lo || x > hi) return false;
    *out = x;
    return true;
  }
  if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    // Compared as unsigned, so hi must not be negative. The lower bound is not tested here, which
    // holds as long as lo is zero or less, as with both callers.
    if (x > static_cast<std::uint64_t>(hi)) return false;
    *out = static_cast<std::int64_t>(x);
    return true;
  }
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // The upper bound is exclusive because the int64 maximum rounds up to 2^63 as a double; a d
    // equal to that does not fit, and casting it would be undefined.
    if (d < static_cast<double>(lo) || d >= static_cast<double>(hi)) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool IsLowerHex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Copies unescaped stretches in one piece: run marks where the pending stretch starts, and each
// escape flushes it first. For a"b, the a is flushed, the quote is written as \", run becomes 2
// and the final append adds b. Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and count as control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// An event of kind 1 without tags gives [0,"<pubkey>",1700000000,1,[],"hi"], with no white space.
// The id and sig are left out because both are computed from this text.
std::string Serialize(const Event& ev) {
  std::string out;
  out.reserve(ev.pubkey.size() + ev.content.size() + TagsSizeHint(ev.tags) + 48);
  out.append("[0,");
  AppendJsonString(out, ev.pubkey);
  out.push_back(',');
  AppendInt(out, ev.created_at);
  out.push_back(',');
  AppendInt(out, ev.kind);
  out.push_back(',');
  AppendTags(out, ev.tags);
  out.push_back(',');
  AppendJsonString(out, ev.content);
  out.push_back(']');
  return out;
}

crypto::Hash32 Hash(const Event& ev) { return crypto::Sha256(Serialize(ev)); }

std::string ComputeID(const Event& ev) {
  const auto h = Hash(ev);
  return base::HexEncode(h.data(), h.size());
}

// Writes the stored id without recomputing it, so call Sign first. An unsigned event has no "sig"
// key, whereas an empty id still appears as "".
std::string Event::ToJSON() const {
  const Event& ev = *this;
  std::string out;
  out.reserve(ev.content.size() + TagsSizeHint(ev.tags) + 320);
  out.append("{\"id\":");
  AppendJsonString(out, ev.id);
  out.append(",\"pubkey\":");
  AppendJsonString(out, ev.pubkey);
  out.append(",\"created_at\":");
  AppendInt(out, ev.created_at);
  out.append(",\"kind\":");
  AppendInt(out, ev.kind);
  out.append(",\"tags\":");
  AppendTags(out, ev.tags);
  out.append(",\"content\":");
  AppendJsonString(out, ev.content);
  if (!ev.sig.empty()) {
    out.append(",\"sig\":");
    AppendJsonString(out, ev.sig);
  }
  out.push_back('}');
  return out;
}

base::Result<Event> EventFromJSON(std::string_view text) {
  // Backs the whole parsed tree, so it must be declared before v and outlive it. The event
  // returned holds its own copies of the strings.
  json::monotonic_resource mr;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, &mr);
  if (ec) return Bad("invalid json: " + ec.message());
  return EventFromJSON(v);
}

// Absent keys keep the Event's defaults and unknown keys are ignored; the first value of a wrong
// type ends the parse with an error.
base::Result<Event> EventFromJSON(const json::value& v) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return Bad("not a JSON object");

  Event ev;
  auto read_string = [&](std::string_view key, std::string* dst) -> Error {
    const json::value* m = obj->if_contains(key);
    if (m == nullptr) return {};
    const json::string* s = m->if_string();
    if (s == nullptr) return Bad(std::string(key) + " is not a string");
    dst->assign(s->data(), s->size());
    return {};
  };
  if (auto e = read_string("id", &ev.id)) return e;
  if (auto e = read_string("pubkey", &ev.pubkey)) return e;
  if (auto e = read_string("content", &ev.content)) return e;
  if (auto e = read_string("sig", &ev.sig)) return e;

  if (const json::value* m = obj->if_contains("created_at")) {
    std::int64_t x = 0;
    if (!ReadInteger(*m, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), &x)) {
      return Bad("created_at is not an integer");
    }
    ev.created_at = x;
  }
  if (const json::value* m = obj->if_contains("kind")) {
    std::int64_t x = 0;
    if (!ReadInteger(*m, 0, std::numeric_limits<int>::max(), &x)) return Bad("kind is not a non-negative integer");
    ev.kind = static_cast<int>(x);
  }
  // A null here counts as no tags, while null in the other fields is an error.
  if (const json::value* m = obj->if_contains("tags"); m != nullptr && !m->is_null()) {
    const json::array* arr = m->if_array();
    if (arr == nullptr) return Bad("tags is not a list");
    ev.tags.reserve(arr->size());
    for (const json::value& tv : *arr) {
      const json::array* ta = tv.if_array();
      if (ta == nullptr) return Bad("tag is not a list");
      Tag t;
      t.reserve(ta->size());
      for (const json::value& sv : *ta) {
        const json::string* s = sv.if_string();
        if (s == nullptr) return Bad("tag element is not a string");
        t.emplace_back(s->data(), s->size());
      }
      ev.tags.push_back(std::move(t));
    }
  }
  return ev;
}

// The order matters: the public key is part of the hashed text, so it is set before Hash, and the
// signature covers that same hash. Fill in the time, kind, tags and content beforehand; changing
// them later makes the id stale.
Error Sign(Event& ev, const crypto::SecretKey& sk) {
  const auto pub = crypto::XOnlyPublicKey(sk);
  ev.pubkey = base::HexEncode(pub.data(), pub.size());
  const auto h = Hash(ev);
  ev.id = base::HexEncode(h.data(), h.size());
  const auto sig = crypto::SchnorrSign(sk, h);
  ev.sig = base::HexEncode(sig.data(), sig.size());
  return {};
}

Error SignHex(Event& ev, std::string_view secret_hex) {
  auto raw = base::HexDecode(secret_hex);
  if (!raw.ok()) return Error::New("secret key is not hex");
  auto sk = crypto::SecretKey::FromBytes(*raw);
  // Wiped before the result is checked, so a rejected key is zeroed too.
  base::SecureZero(*raw);
  if (!sk.ok()) return Error::New("invalid secret key");
  return Sign(ev, *sk);
}

Error CheckSignature(const Event& ev) {
  // The key is hashed as text, so its letter case affects the id.
  if (!IsLowerHex(ev.pubkey, 64)) return Error::New("pubkey is not 64 lowercase hex");
  if (ev.sig.size() != 128) return Error::New("sig is not 128 hex");
  const auto h = Hash(ev);
  // Ties the claimed id to the content. The signature is then verified against the recomputed
  // hash, not the id that came with the event.
  if (ev.id != base::HexEncode(h.data(), h.size())) return Error::New("id does not match the event");
  auto pub = base::HexDecode(ev.pubkey);
  auto sig = base::HexDecode(ev.sig);
  if (!pub.ok() || !sig.ok()) return Error::New("sig is not 128 hex");
  if (!crypto::SchnorrVerify(*pub, h, *sig)) return kBadSignature;
  return {};
}

}  // namespace tindrell::nostr
