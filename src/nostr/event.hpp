// NIP-01 events: the record, its JSON forms, the id and BIP-340 signatures.
//
// The id is SHA-256 of the canonical array [0,pubkey,created_at,kind,tags,
// content]. Peers written in JavaScript produce that text with
// JSON.stringify, so our writer escapes exactly what JSON.stringify escapes
// (", \ and control characters below 0x20) and leaves everything else,
// U+2028/U+2029 and all non-ASCII included, as raw UTF-8. Any other escaping
// gives a different id and a signature nobody else accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace boost::json {
class value;
}

namespace tindrell::nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct Event {
  std::string id;       // 64 lowercase hex
  std::string pubkey;   // 64 lowercase hex
  std::int64_t created_at = 0;
  int kind = 0;
  Tags tags;
  std::string content;
  std::string sig;      // 128 lowercase hex; empty for an unsigned rumor

  // The event as a JSON object: id, pubkey, created_at, kind, tags, content,
  // sig (sig left out when empty, as for a rumor).
  std::string ToJSON() const;

  bool operator==(const Event&) const = default;
};

// Appends `s` as a JSON string literal, escaped the way JSON.stringify does.
void AppendJsonString(std::string& out, std::string_view s);

// The canonical serialisation hashed for the id.
std::string Serialize(const Event& ev);
// SHA-256 of Serialize(ev).
crypto::Hash32 Hash(const Event& ev);
// Hex of Hash(ev).
std::string ComputeID(const Event& ev);

// Reads an event object. Missing members keep their zero values (a rumor has
// no sig); members of the wrong type, tags that are not lists of texts and
// non-integral numbers are errors. Unknown members are ignored.
base::Result<Event> EventFromJSON(std::string_view json);
base::Result<Event> EventFromJSON(const boost::json::value& v);
inline base::Result<Event> EventFromJSON(const char* json) { return EventFromJSON(std::string_view(json)); }
inline base::Result<Event> EventFromJSON(const std::string& json) { return EventFromJSON(std::string_view(json)); }

// Sets pubkey from the key, then id, then a BIP-340 signature over the id.
base::Error Sign(Event& ev, const crypto::SecretKey& sk);
// The same with the secret as 64 hex characters; the decoded bytes are wiped.
base::Error SignHex(Event& ev, std::string_view secret_hex);

// Checks that the id is the hash of the content and that sig is a valid
// BIP-340 signature of it by pubkey. The error says which check failed
// (kBadSignature when the signature itself does not verify).
base::Error CheckSignature(const Event& ev);
inline bool VerifyEvent(const Event& ev) { return CheckSignature(ev).ok(); }

// Sentinel returned by Verify for a signature that does not verify.
extern const base::Error kBadSignature;  // "bad signature"

}  // namespace tindrell::nostr
