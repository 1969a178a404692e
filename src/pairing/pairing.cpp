/*
 * Turns a short pairing code into keys and computes the values that authenticate a handshake.
 * Generate draws a random code, and Derive expands it into two symmetric keys and a rendezvous key
 * pair, so two ends holding the same code reach the same keys. BeaconAuth and HelloAuth compute
 * tags under a key the caller passes in, and SAS reduces both public keys and both nonces to six
 * digits that match at both ends. Handshake fields arrive as hex and are decoded and
 * length-checked before they are hashed.
 */
#include "pairing/pairing.hpp"

#include <algorithm>
#include <cstdio>

namespace tindrell::pairing {

using base::Bytes;
using base::Error;
using base::Result;

// These sentinels are attached as the cause of more detailed errors, so a caller can match the
// class of failure whatever the message says.
const Error kDerivationFailed = Error::Sentinel("pairing: key derivation failed");
const Error kBadHandshakeInput = Error::Sentinel("pairing: bad handshake input");

namespace {

// secp256k1 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Fills n bytes, continuing after short reads.
Error ReadFull(const RandomSource& rnd, std::uint8_t* p, std::size_t n) {
  // An empty source selects the built-in generator. A supplied source may return fewer bytes than
  // asked and is called again for the rest.
  if (!rnd) {
    crypto::RandomFill(p, n);
    return {};
  }
  std::size_t have = 0;
  while (have < n) {
    auto got = rnd(p + have, n - have);
    if (!got.ok()) return got.error();
    // A read of zero bytes would otherwise loop forever. The text tells a source that gave nothing
    // from one that ran out midway.
    if (*got == 0) return Error::New(have == 0 ? "EOF" : "unexpected EOF");
    have += std::min(*got, n - have);
  }
  return {};
}

Error DeriveErr(const std::string& what) {
  return Error::WithCause(kDerivationFailed.Text() + ": " + what, kDerivationFailed);
}

Error DeriveErr(const std::string& what, const Error& cause) { return DeriveErr(what + ": " + cause.Text()); }

// A field of the handshake as bytes of the wanted length.
Result<Bytes> fixedHex(std::string_view name, std::string_view text, std::size_t want) {
  auto b = base::HexDecode(text);
  if (!b.ok()) {
    return Error::WithCause(kBadHandshakeInput.Text() + ": " + std::string(name) + " is not hex: " + b.error().Text(),
                            kBadHandshakeInput);
  }
  // Counted in decoded bytes, so a want of 32 means 64 hex digits.
  if (b->size() != want) {
    return Error::WithCause(kBadHandshakeInput.Text() + ": " + std::string(name) + " is " +
                                std::to_string(b->size()) + " bytes, want " + std::to_string(want),
                            kBadHandshakeInput);
  }
  return b;
}

// `name` serves only error messages, and `len` counts bytes, not hex digits.
struct Field {
  std::string_view name;
  std::string_view hex;
  std::size_t len;
};

// HMAC-SHA256 over the label followed by each field's bytes, no separators.
Result<std::string> tag(std::string_view label, std::initializer_list<Field> fields, const crypto::Hash32& key) {
  // Separators are not needed because each field's length is enforced: under a given label the
  // field boundaries cannot shift, so different fields cannot run together into the same message.
  Bytes msg(label.begin(), label.end());
  for (const auto& f : fields) {
    auto b = fixedHex(f.name, f.hex, f.len);
    if (!b.ok()) return b.error();
    msg.insert(msg.end(), b->begin(), b->end());
  }
  const auto mac = crypto::HmacSha256(key, msg);
  return base::HexEncode(mac.data(), mac.size());
}

// Accepts 1 to n - 1, the valid secret scalars. `c` must hold at least 32 bytes.
bool InScalarRange(const Bytes& c) {
  bool zero = true;
  for (auto x : c) zero = zero && x == 0;
  if (zero) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    // The bytes are big-endian, so the first difference decides. Sixteen leading FF bytes are
    // already too large, because n has FE at index 15.
    if (c[i] != kGroupOrder[i]) return c[i] < kGroupOrder[i];
  }
  return false;  // equal to n
}

}  // namespace

// ---- code ------------------------------------------------------------------

bool Code::Equal(const Code& other) const { return crypto::ConstantTimeEqual(b_, other.b_); }

std::string Code::Body() const {
  // The code's bytes are joined into one big-endian number, whose low 40 bits become eight 5-bit
  // symbols, highest first. The value 33 is 1 * 32 + 1, so it gives six times kAlphabet[0] and
  // then kAlphabet[1] twice.
  std::uint64_t bits = 0;
  for (auto x : b_) bits = (bits << 8) | x;
  std::string out;
  out.reserve(9);
  for (int i = 7; i >= 0; --i) out.push_back(kAlphabet[(bits >> (5 * i)) & 31]);
  Bytes check_input(kCheckPrefix.begin(), kCheckPrefix.end());
  check_input.insert(check_input.end(), b_.begin(), b_.end());
  const auto digest = crypto::Sha256(check_input);
  // The check symbol is the top five bits of the digest's first byte, for example 0xA7 >> 3 = 20.
  // With 32 possible symbols, a random typing error slips through about once in 32 times.
  out.push_back(kAlphabet[digest[0] >> 3]);
  return out;
}

std::string Code::String() const {
  const std::string body = Body();
  std::string out(kCheckPrefix);
  // Nine symbols form groups of 4, 4 and 1, as in -ABCD-EFGH-J; append stops at the end of `body`
  // for the last one.
  for (std::size_t i = 0; i < body.size(); i += 4) {
    out.push_back('-');
    out.append(body, i, 4);
  }
  return out;
}

Result<Code> Generate(const RandomSource& rnd) {
  std::array<std::uint8_t, kCodeBytes> b{};
  if (Error e = ReadFull(rnd, b.data(), b.size())) return Error::Wrap("pairing: read entropy", e);
  Code c(b);
  base::SecureZero(b.data(), b.size());
  return c;
}

// ---- derivation ------------------------------------------------------------

std::string Derived::SKRendezvousHex() const {
  const auto& b = SKRendezvous.bytes();
  return base::HexEncode(b.data(), b.size());
}

Result<Derived> Derive(const Code& code) {
  // HKDF extracts once and then expands under a different label for each output, so knowing one
  // output does not reveal another.
  crypto::Hash32 prk = crypto::HkdfExtract(kSalt, crypto::ByteView(code.Secret()));
  // Clears `prk` on each return path, the error ones included. It holds a reference, so it has to
  // be declared after `prk` in order to be destroyed first.
  struct Wipe {
    crypto::Hash32& p;
    ~Wipe() { base::SecureZero(p.data(), p.size()); }
  } wipe_prk{prk};

  Derived d;
  auto expand32 = [&](std::string_view info, crypto::Hash32& out) -> Error {
    auto okm = crypto::HkdfExpand(prk, info, 32);
    if (!okm.ok()) return okm.error();
    std::copy(okm->begin(), okm->end(), out.begin());
    base::SecureZero(*okm);
    return {};
  };
  if (Error e = expand32("master", d.KPair)) return DeriveErr("expand master", e);
  if (Error e = expand32("sas", d.KSAS)) return DeriveErr("expand sas", e);

  bool found = false;
  // A candidate is rejected only when it is zero or not below n, a chance of roughly one in 2^128,
  // so the first try practically always succeeds.
  for (int i = 0; i < kRendezvousTries && !found; ++i) {
    std::string info = "rendezvous";
    // Try 0 uses the bare label and try 1 appends the byte 0x01, not the digit '1'. Both ends must
    // follow the same sequence to arrive at the same scalar.
    if (i > 0) info.push_back(static_cast<char>(i));
    auto cand = crypto::HkdfExpand(prk, info, 32);
    if (!cand.ok()) return DeriveErr("expand rendezvous", cand.error());
    if (InScalarRange(*cand)) {
      auto sk = crypto::SecretKey::FromBytes(*cand);
      // Wiped before `sk` is tested, so the error return leaves no copy in `cand` either.
      base::SecureZero(*cand);
      if (!sk.ok()) return DeriveErr("rendezvous pubkey", sk.error());
      d.SKRendezvous = *sk;
      found = true;
    } else {
      base::SecureZero(*cand);
    }
  }
  if (!found) {
    return DeriveErr("rendezvous scalar out of range after " + std::to_string(kRendezvousTries) + " tries");
  }
  const auto pk = crypto::XOnlyPublicKey(d.SKRendezvous);
  d.PKRendezvous = base::HexEncode(pk.data(), pk.size());
  return d;
}

Result<std::string> NewNonce(const RandomSource& rnd) {
  std::array<std::uint8_t, kNonceBytes> b{};
  if (Error e = ReadFull(rnd, b.data(), b.size())) return Error::Wrap("pairing: read nonce", e);
  // Hex is the form the tag and SAS functions expect, so the text is 2 * kNonceBytes digits long.
  return base::HexEncode(b.data(), b.size());
}

// ---- tags and SAS ----------------------------------------------------------

Result<std::string> BeaconAuth(std::string_view client_pk, std::string_view nonce_c, const crypto::Hash32& k_pair) {
  return tag("beacon", {{"client_pk", client_pk, 32}, {"nonce_c", nonce_c, kNonceBytes}}, k_pair);
}

Result<std::string> HelloAuth(std::string_view device_pk, std::string_view nonce_c, std::string_view nonce_d,
                              const crypto::Hash32& k_pair) {
  // The separate label keeps a beacon tag from passing as a hello tag, and including nonce_c ties
  // the answer to one beacon.
  return tag("hello",
             {{"device_pk", device_pk, 32}, {"nonce_c", nonce_c, kNonceBytes}, {"nonce_d", nonce_d, kNonceBytes}},
             k_pair);
}

bool VerifyHelloAuth(std::string_view device_pk, std::string_view nonce_c, std::string_view nonce_d,
                     std::string_view auth_d, const crypto::Hash32& k_pair) {
  auto want = HelloAuth(device_pk, nonce_c, nonce_d, k_pair);
  // Malformed input counts as a mismatch, so a caller cannot tell it from a wrong tag.
  if (!want.ok()) return false;
  auto a = base::HexDecode(*want);
  auto b = base::HexDecode(auth_d);
  if (!a.ok() || !b.ok() || a->size() != b->size()) return false;
  // Differences are collected over the whole length without an early exit, so the time taken does
  // not show where the first mismatch lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a->size(); ++i) diff |= static_cast<std::uint8_t>((*a)[i] ^ (*b)[i]);
  return diff == 0;
}

Result<std::string> SAS(std::string_view pk_a, std::string_view pk_b, std::string_view nonce_c,
                        std::string_view nonce_d, const crypto::Hash32& k_sas) {
  auto a = fixedHex("pk_a", pk_a, 32);
  if (!a.ok()) return a.error();
  auto b = fixedHex("pk_b", pk_b, 32);
  if (!b.ok()) return b.error();
  auto nc = fixedHex("nonce_c", nonce_c, kNonceBytes);
  if (!nc.ok()) return nc.error();
  auto nd = fixedHex("nonce_d", nonce_d, kNonceBytes);
  if (!nd.ok()) return nd.error();
  // Both ends must hash the keys in the same order whichever they call A.
  const bool swap = *b < *a;
  // The smaller key goes first: if pk_a starts with 9f and pk_b with 02, they are swapped. The
  // nonces keep their order, so both ends must agree on which is nonce_c and which is nonce_d.
  const Bytes& first = swap ? *b : *a;
  const Bytes& second = swap ? *a : *b;
  Bytes msg;
  msg.reserve(96);
  for (const Bytes* part : std::initializer_list<const Bytes*>{&first, &second, &*nc, &*nd}) msg.insert(msg.end(), part->begin(), part->end());
  const auto mac = crypto::HmacSha256(k_sas, msg);
  // Reads the first four bytes big-endian and clears the top bit: 80 00 00 07 becomes 7.
  const std::uint32_t v = ((std::uint32_t{mac[0]} << 24) | (std::uint32_t{mac[1]} << 16) |
                           (std::uint32_t{mac[2]} << 8) | std::uint32_t{mac[3]}) &
                          0x7fffffffu;
  char buf[16];
  // Keeps the last six decimal digits and pads with zeros, so 1000042 gives 000042 and the length
  // is constant.
  std::snprintf(buf, sizeof buf, "%0*u", 6, v % 1000000u);
  return std::string(buf);
}

}  // namespace tindrell::pairing
