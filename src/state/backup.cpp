/*
 * Seals an account into a passphrase-protected backup and turns backups, encrypted keys and bare
 * private keys back into an ImportResult. Import picks the reader from the trimmed text: a leading
 * brace means a JSON backup in one of two layouts, "ncryptsec1" an encrypted key, and the rest is
 * tried as a bare key. The encrypted readers check the passphrase, header and scrypt cost before
 * they derive a key, open the sealed bytes and build the identity. Wiped guards and explicit
 * SecureZero calls clear key material along the way, so a new early return must come after the
 * guard for what it leaves behind.
 */
#include "state/backup.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/clock.hpp"
#include "base/utf8path.hpp"
#include "state/jsonfile.hpp"
#include "crypto/crypto.hpp"
#include "platform/fs.hpp"
#include "nostr/bech32.hpp"
#include "proto/json.hpp"
#include "proto/unicode.hpp"

namespace tindrell::state {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

// This client's own cost: N 2^17, r 8, p 1 (about 128 MiB, about a second).
constexpr unsigned kExportLogN = 17;
constexpr std::uint64_t kExportR = 8;
constexpr std::uint64_t kExportP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kGcmNonceBytes = 12;
// The binary payload of the macOS client and NIP-49 both fix r 8, p 1.
constexpr std::uint64_t kFixedR = 8;
constexpr std::size_t kMacHeader = 42;  // version, exponent, salt, nonce
constexpr std::size_t kNcryptsecHeader = 43;  // the same plus the key-security byte

// Wipes what it watches on every way out: decrypted documents hold the nsec.
template <class T>
struct Wiped {
  // This is a reference, so the guard has to be declared after the object it watches: locals are
  // destroyed in reverse order, and the wipe must run while that object still exists.
  T& v;
  ~Wiped() { base::SecureZero(v.data(), v.size()); }
};

// The inner document of a backup: read with `Peers` a list (null reads as
// empty), written with `Peers` optional, so that only a machine list that
// could not be read is null.
template <class Peers>
struct innerDocument {
  std::string nsec;
  Peers peers;
  std::vector<std::string> relays;
  std::map<std::string, std::string> settings;

  // One field list serves both reading and writing, so the two forms cannot drift apart. Peers has
  // no omit flag because null and an empty list mean different things in a written document.
  template <class F>
  void Fields(F&& f) {
    f("nsec", nsec);
    f("peers", peers);
    f("relays", relays, proto::Omit::Empty);
    f("settings", settings, proto::Omit::Empty);
  }
};
using backupInner = innerDocument<std::vector<PeerRecord>>;
using backupInnerOut = innerDocument<std::optional<std::vector<PeerRecord>>>;

bool blank(std::string_view s) { return proto::TrimSpace(s).empty(); }

// A byte as "0x" and lower-case hex digits (zero too, which printf's "#"
// flag would leave bare).
std::string hex0x(unsigned v) {
  // The longest result, "0xffffffff" with its terminator, takes 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

crypto::ByteView view(std::string_view s) { return crypto::ByteView(s); }

// Memory scrypt needs: 128·N·r bytes. The bound is checked before deriving
// anything, so a hostile cost is refused at once instead of attempted.
bool withinLimits(unsigned logN, std::uint64_t r, std::uint64_t p, const ImportLimits& limits) {
  // An exponent below 63 keeps the shift on the next line defined, and a zero r or p is no valid
  // scrypt cost.
  if (logN >= 63 || r == 0 || p == 0 || p > limits.maxP) return false;
  const std::uint64_t n = std::uint64_t{1} << logN;
  // Dividing first keeps the product below from overflowing. With a limit of 100 MiB and N 2^17,
  // 104857600 / 128 / 131072 gives 6, so r 8 is refused without multiplying; its true need would
  // be 134217728 bytes.
  if (r > limits.maxMemory / 128 / n) return false;
  return 128 * n * r <= limits.maxMemory;
}

// Costs read from input must pass withinLimits before they get here, since this function checks
// none itself and narrows r and p to unsigned. The caller has to wipe the returned key.
Result<crypto::Hash32> derive(std::string_view passphrase, crypto::ByteView salt, unsigned logN, std::uint64_t r,
                              std::uint64_t p) {
  auto key = crypto::Scrypt(view(passphrase), salt, logN, static_cast<unsigned>(r), static_cast<unsigned>(p), 32);
  if (!key.ok()) return Error::Wrap("client: scrypt", key.error());
  crypto::Hash32 k{};
  std::copy(key->begin(), key->end(), k.begin());
  base::SecureZero(*key);
  return k;
}

Result<ImportResult> fromInner(const std::string& plain, const char* parseWhat, const char* keyWhat) {
  backupInner in;
  // The guard is set before parsing, so an nsec already read is wiped even when a later field
  // makes the document fail.
  Wiped<std::string> wipeNsec{in.nsec};
  if (auto bad = proto::json::Unmarshal(plain, in)) return Error::New(std::string(parseWhat) + ": " + *bad);
  auto id = nostr::IdentityFromNsec(in.nsec);
  // With a null keyWhat the identity error goes out unchanged, as importBundle asks;
  // importMacOSBundle gives a prefix instead.
  if (!id.ok()) return keyWhat != nullptr ? Error::Wrap(keyWhat, id.error()) : id.error();
  ImportResult out;
  out.Identity = std::make_shared<const nostr::Identity>(std::move(*id));
  out.Peers = std::move(in.peers);
  out.Relays = std::move(in.relays);
  out.Settings = std::move(in.settings);
  return out;
}

// Takes the identity as a Result so that callers can pass a parse straight in, and a failed one
// comes back as the error. Only Identity is set; the other members keep their defaults.
Result<ImportResult> keyOnly(Result<nostr::Identity> id) {
  if (!id.ok()) return id.error();
  ImportResult out;
  out.Identity = std::make_shared<const nostr::Identity>(std::move(*id));
  return out;
}

}  // namespace

// Drops the leading "n" of the npub, so "npub1..." becomes "pub1...". Export writes this form and
// importMacOSBundle compares against it, so both must keep using the same one.
Result<std::string> publicID(const nostr::Identity& id) {
  auto npub = id.Npub();
  if (!npub.ok()) return npub.error();
  std::string s = std::move(*npub);
  if (!s.empty() && s.front() == 'n') s.erase(0, 1);
  return s;
}

Result<std::string> ExportBundleWithSettings(const nostr::Identity& id, const std::vector<PeerRecord>* peers,
                                             const std::vector<std::string>& relays,
                                             const std::map<std::string, std::string>& settings,
                                             std::string_view passphrase) {
  // Trimming serves only this test. The key is derived from the passphrase as given, so spaces
  // around it count when the backup is opened again.
  if (blank(passphrase)) return Error::New("client: export needs a passphrase");
  backupInnerOut in;
  Wiped<std::string> wipeNsec{in.nsec};
  auto nsec = id.Nsec();
  if (!nsec.ok()) return nsec.error();
  in.nsec = std::move(*nsec);
  auto pub = publicID(id);
  if (!pub.ok()) return pub.error();
  // A null pointer leaves the optional unset, which marks the list as unreadable; a pointer to an
  // empty list records that there are no machines.
  if (peers != nullptr) in.peers = *peers;
  in.relays = relays;
  in.settings = settings;
  // The file form, not the wire form: an empty list is [], never null,
  // which other readers of the format may refuse.
  std::string plain = jsonfile::EncodeCompact(in);
  Wiped<std::string> wipePlain{plain};

  Backup b;
  b.v = 1;
  b.kind = std::string(kBackupKind);
  b.created_at = base::UnixSeconds(base::SystemNow());
  b.pub = *pub;
  b.kdf = "scrypt";
  // The file carries N itself, 131072, not the exponent 17; importBundle recovers the exponent by
  // counting trailing zero bits.
  b.n = std::uint64_t{1} << kExportLogN;
  b.r = kExportR;
  b.p = kExportP;
  // A fresh salt gives each export its own key even under a repeated passphrase, and GCM must not
  // see the same nonce twice under one key.
  b.salt = crypto::RandomBytes(kSaltBytes);
  auto key = derive(passphrase, b.salt, kExportLogN, kExportR, kExportP);
  if (!key.ok()) return key.error();
  Wiped<crypto::Hash32> wipeKey{*key};
  std::array<std::uint8_t, kGcmNonceBytes> nonce{};
  crypto::RandomFill(nonce.data(), nonce.size());
  b.nonce.assign(nonce.begin(), nonce.end());
  // The public id is passed as associated data: it stays readable in the file, but opening fails
  // if it is changed afterwards.
  b.payload = crypto::AesGcmSeal(*key, nonce, view(plain), view(b.pub));

  std::string file = jsonfile::Encode(b);
  if (!file.empty() && file.back() == '\n') file.pop_back();
  return file;
}

Result<std::string> ReadBackupFile(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxBackupFileBytes);
  // Success and other failures pass through as they are. Only the size error is reworded, with the
  // limit shifted by 20 bits to give MiB and the first error kept as the cause.
  if (data || !data.error().Is(platform::kFileTooLarge)) return data;
  return Error::WithCause("client: " + path + " is larger than " + std::to_string(kMaxBackupFileBytes >> 20) +
                              " MiB; no backup is that large",
                          data.error());
}

Error WriteBackupFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path p = base::PathFromUtf8(path);
  const std::string name = base::PathToUtf8(p.filename());
  // A path that ends in a separator has an empty file name, so it is refused here before anything
  // is written.
  if (name.empty() || name == "." || name == "..") return Error::New("client: " + path + " names a folder, not a file");
  // A bare name such as "backup.json" has no parent path and goes to the current directory.
  const std::string dir = p.has_parent_path() ? base::PathToUtf8(p.parent_path()) : std::string(".");
  // The state directory's atomic write serves any folder.
  return WriteStateFile(dir, name, bytes);
}

// The macOS payload carries its own cost, salt and nonce, so the outer fields are absent. A single
// one present sends the document to importBundle, which then reports what is wrong with it.
bool isMacOSBundle(const Backup& b) { return blank(b.kdf) && b.n == 0 && b.salt.empty() && b.nonce.empty(); }

Result<ImportResult> importBundle(std::string_view passphrase, const Backup& b, const ImportLimits& limits) {
  if (blank(passphrase)) return Error::New("client: this backup needs a passphrase");
  if (b.kdf != "scrypt") return Error::New("client: unsupported backup KDF " + base::Quote(b.kdf));
  // Scrypt takes an exponent, so N must have exactly one bit set: 131072 gives logN 17, while
  // 100000 is refused instead of being rounded.
  if (b.n < 2 || !std::has_single_bit(b.n)) {
    return Error::New("client: scrypt: the cost N=" + std::to_string(b.n) + " is not a power of two above 1");
  }
  const auto logN = static_cast<unsigned>(std::countr_zero(b.n));
  if (!withinLimits(logN, b.r, b.p, limits)) {
    return Error::New("client: scrypt: the backup asks for N=" + std::to_string(b.n) + ", r=" + std::to_string(b.r) +
                      ", p=" + std::to_string(b.p) + ", more than this client will spend on opening a file");
  }
  // The length must be checked before the copy below, which would otherwise run past the fixed
  // 12-byte array.
  if (b.nonce.size() != kGcmNonceBytes) return Error::New("client: backup nonce is malformed");
  auto key = derive(passphrase, b.salt, logN, b.r, b.p);
  if (!key.ok()) return key.error();
  Wiped<crypto::Hash32> wipeKey{*key};
  std::array<std::uint8_t, kGcmNonceBytes> nonce{};
  std::copy(b.nonce.begin(), b.nonce.end(), nonce.begin());
  auto plain = crypto::AesGcmOpen(*key, nonce, b.payload, view(b.pub));
  // Authentication fails in the same way for a wrong passphrase and for altered bytes, so the
  // message has to name both.
  if (!plain.ok()) return Error::New("client: wrong passphrase or corrupt backup");
  std::string text(base::AsText(*plain));
  // The parser needs text, so the plaintext exists twice for a moment; the first copy is wiped
  // here and the guard takes care of the second.
  base::SecureZero(*plain);
  Wiped<std::string> wipeText{text};
  return fromInner(text, "client: parse backup payload", nullptr);
}

Result<ImportResult> importMacOSBundle(std::string_view passphrase, const Backup& b, const ImportLimits& limits) {
  if (blank(passphrase)) return Error::New("client: this backup needs a passphrase");
  const Bytes& d = b.payload;
  // The payload is one block: version in byte 0, exponent in byte 1, salt in 2 to 17, nonce in 18
  // to 41, sealed data from 42. This length check must stay ahead of the indexing below.
  if (d.size() < kMacHeader + 1) return Error::New("client: backup payload is too short to be one");
  if (d[0] != 2) return Error::New("client: unsupported backup payload version " + hex0x(d[0]));
  const unsigned e = d[1];
  if (e == 0 || e >= 32 || !withinLimits(e, kFixedR, 1, limits)) {
    return Error::New("client: backup names an impossible scrypt cost (2^" + std::to_string(e) + ")");
  }
  auto key = derive(passphrase, crypto::ByteView(d.data() + 2, 16), e, kFixedR, 1);
  if (!key.ok()) return key.error();
  Wiped<crypto::Hash32> wipeKey{*key};
  std::array<std::uint8_t, 24> nonce{};
  std::copy(d.begin() + 18, d.begin() + 42, nonce.begin());
  auto plain = crypto::XChaChaOpen(*key, nonce, crypto::ByteView(d.data() + kMacHeader, d.size() - kMacHeader),
                                   view(kBackupKind));
  if (!plain.ok()) return Error::New("client: wrong passphrase, or this backup is damaged");
  std::string text(base::AsText(*plain));
  base::SecureZero(*plain);
  Wiped<std::string> wipeText{text};
  auto out = fromInner(text, "client: parse backup contents", "client: backup holds no usable key");
  if (!out.ok()) return out;
  // The seal here is bound to the backup kind, not to pub, so the name is compared with the id
  // computed from the decrypted key. An empty pub names no account and skips the comparison.
  if (!b.pub.empty()) {
    auto pub = publicID(*out->Identity);
    if (!pub.ok() || *pub != b.pub) return Error::New("client: this backup's key does not match the account it names");
  }
  return out;
}

// Same layout as the macOS payload up to byte 41; byte 42 is the key-security byte, passed as
// associated data, and sealed data starts at 43. The caller checks the passphrase beforehand and
// must wipe the 32 bytes returned.
Result<Bytes> openNcryptsec(const Bytes& d, std::string_view passphrase, const ImportLimits& limits) {
  if (d.size() < kNcryptsecHeader + 1) return Error::New("client: this encrypted key is too short to be one");
  if (d[0] != 2) return Error::New("client: unsupported encrypted-key version " + hex0x(d[0]));
  const unsigned logN = d[1];
  if (logN == 0 || logN >= 32 || !withinLimits(logN, kFixedR, 1, limits)) {
    return Error::New("client: this key names an impossible scrypt cost (2^" + std::to_string(logN) + ")");
  }
  auto key = derive(passphrase, crypto::ByteView(d.data() + 2, 16), logN, kFixedR, 1);
  if (!key.ok()) return key.error();
  Wiped<crypto::Hash32> wipeKey{*key};
  std::array<std::uint8_t, 24> nonce{};
  std::copy(d.begin() + 18, d.begin() + 42, nonce.begin());
  auto plain = crypto::XChaChaOpen(*key, nonce, crypto::ByteView(d.data() + kNcryptsecHeader, d.size() - kNcryptsecHeader),
                                   crypto::ByteView(d.data() + 42, 1));
  if (!plain.ok()) return Error::New("client: wrong passphrase, or this encrypted key is damaged");
  if (plain->size() != 32) {
    const std::size_t got = plain->size();
    // No guard watches this buffer, because on success it is the return value, so the error path
    // wipes it by hand.
    base::SecureZero(*plain);
    return Error::New("client: the decrypted key is " + std::to_string(got) + " bytes, want 32");
  }
  return plain;
}

Result<ImportResult> importNcryptsec(std::string_view text, std::string_view passphrase, const ImportLimits& limits) {
  if (blank(passphrase)) return Error::New("client: this encrypted key needs a passphrase");
  auto dec = nostr::bech32Decode(proto::TrimSpace(text));
  if (!dec.ok()) return Error::Wrap("client: this does not decode as an encrypted key", dec.error());
  if (dec->hrp != "ncryptsec") {
    return Error::New("client: expected an ncryptsec, got " + base::Quote(dec->hrp));
  }
  auto sk = openNcryptsec(dec->data, passphrase, limits);
  if (!sk.ok()) return sk.error();
  std::string hex = base::HexEncode(*sk);
  // The raw key is no longer needed once its hex form exists, and that copy is guarded through the
  // identity parse.
  base::SecureZero(*sk);
  Wiped<std::string> wipeHex{hex};
  auto id = nostr::IdentityFromHex(hex);
  if (!id.ok()) return Error::Wrap("client: the decrypted key is not usable", id.error());
  return keyOnly(std::move(id));
}

Result<ImportResult> Import(std::string_view input, std::string_view passphrase, const ImportLimits& limits) {
  const std::string_view in = proto::TrimSpace(input);
  if (in.empty()) return Error::New("client: nothing to import — no file was loaded and no key was pasted");
  if (in.front() == '{') {
    Backup b;
    if (auto bad = proto::json::Unmarshal(in, b)) return Error::New("client: parse backup: " + *bad);
    if (b.kind != kBackupKind) return Error::New("client: not a " + std::string(kBackupKind) + " document");
    return isMacOSBundle(b) ? importMacOSBundle(passphrase, b, limits) : importBundle(passphrase, b, limits);
  }
  if (in.starts_with("ncryptsec1")) return importNcryptsec(in, passphrase, limits);
  // An owned copy is needed because the prefix may be changed below; the guard wipes this copy,
  // while the caller's input stays the caller's to clear.
  std::string key(in);
  Wiped<std::string> wipeKey{key};
  // Accepts a secret key written without its first letter, the counterpart of what publicID does
  // to the public one: "sec1..." becomes "nsec1...".
  if (key.starts_with("sec1")) key.insert(0, "n");
  if (key.starts_with("nsec1")) return keyOnly(nostr::IdentityFromNsec(key));
  // Hex is the last form tried, so a failure here means that no known form matched, and the
  // message lists them.
  auto id = nostr::IdentityFromHex(key);
  if (!id.ok()) {
    return Error::Wrap("client: this is not a backup, a private key, or an encrypted key", id.error());
  }
  return keyOnly(std::move(id));
}

}  // namespace tindrell::state
