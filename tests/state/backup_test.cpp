// Backup files and pasted keys. Files at this client's own scrypt cost take
// about a second each, so only the round trip pays it; the other cases build
// their documents here at a small cost with the primitives directly.
#include "state/backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/bech32.hpp"
#include "proto/json.hpp"
#include "platform/fs.hpp"
#include "proto/caps.hpp"
#include "support/filelimit.hpp"
#include "support/tempdir.hpp"
#include "support/vectors.hpp"

namespace tindrell::state {
namespace {

namespace json = boost::json;
using base::Bytes;

// A fixed secret (64 sevens) gives the same identity on every call, so the helpers that seal a
// document and the tests that check the imported key agree without passing an identity around.
nostr::Identity Key() { return *nostr::IdentityFromHex(std::string(64, '7')); }

// The one hex digit is repeated to 64 to form the key, so machines in one list need different
// digits to stay distinct. Capabilities, tags and the other unset fields keep their defaults, and
// the test of empty lists relies on the empty capabilities.
PeerRecord Machine(const std::string& name, char hex) {
  PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = std::string(64, hex);
  r.name = name;
  r.role = "agent";
  r.paired_at = "2026-01-02T03:04:05Z";
  r.proto_version = 1;
  r.last_seen = "2026-02-03T04:05:06Z";
  r.availability = "always";
  return r;
}

// Takes the exponent, not N: logN 10 means N=1024. The defaults r=8 and p=1 are the values
// SmallBackup writes into its header; changing one without the other would make its documents
// impossible to open. The result is dereferenced unchecked, so pass only parameters the primitive
// accepts.
crypto::Hash32 Scrypt(std::string_view pass, const Bytes& salt, unsigned logN, unsigned r = 8, unsigned p = 1) {
  auto k = *crypto::Scrypt(crypto::ByteView(pass), salt, logN, r, p, 32);
  crypto::Hash32 out{};
  std::copy(k.begin(), k.end(), out.begin());
  return out;
}

// The plaintext that gets sealed. "peers" is null here, which Import must turn into an empty
// machine list, not an error. The nsec is pasted in unescaped, which works because bech32 text
// holds no quotes or backslashes.
std::string Inner(const nostr::Identity& id) {
  return R"({"nsec":")" + *id.Nsec() + R"(","peers":null,"relays":["wss://relay.example"],"settings":{"a":"b"}})";
}

// A standard backup sealed here at cost N=2^logN. `mutate` may change the
// outer document after sealing.
std::string SmallBackup(const std::string& inner, std::string_view pass, unsigned logN = 10,
                        const std::function<void(json::object&)>& mutate = {}) {
  const Bytes salt = crypto::RandomBytes(16);
  std::array<std::uint8_t, 12> nonce{};
  crypto::RandomFill(nonce.data(), nonce.size());
  const std::string pub = *publicID(Key());
  // The public id is bound in as associated data, so it stays readable in the outer document but
  // cannot change without the opening failing. InnerOf has to pass the same string to open a file.
  const Bytes sealed = crypto::AesGcmSeal(Scrypt(pass, salt, logN), nonce, crypto::ByteView(inner), crypto::ByteView(pub));
  json::object o{{"v", 1},
                 {"kind", "tindrell-backup"},
                 {"created_at", 1},
                 {"pub", pub},
                 {"kdf", "scrypt"},
                 {"n", 1u << logN},
                 {"r", 8},
                 {"p", 1},
                 {"salt", base::Base64Encode(salt)},
                 {"nonce", base::Base64Encode(Bytes(nonce.begin(), nonce.end()))},
                 {"payload", base::Base64Encode(sealed)}};
  // Running after the seal leaves the payload as it was, so a case changes one header field and
  // nothing else. With n set to 1000, for example, the payload is still sealed under N=1024 and
  // only the header is at odds with it.
  if (mutate) mutate(o);
  return json::serialize(o);
}

// The macOS client's binary payload: version, exponent, salt, nonce, sealed.
Bytes MacPayload(const std::string& inner, std::string_view pass, std::uint8_t version = 2, std::uint8_t e = 10) {
  const Bytes salt = crypto::RandomBytes(16);
  std::array<std::uint8_t, 24> nonce{};
  crypto::RandomFill(nonce.data(), nonce.size());
  // Version and exponent take one byte each, the salt 16 and the nonce 24, so the sealed part
  // starts at offset 1+1+16+24 = 42. The "42 bytes" case below cuts exactly there and leaves a
  // header with nothing sealed behind it.
  Bytes out{version, e};
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // Headers naming a cost nobody should pay are sealed under a dummy key:
  // they must be refused before any derivation.
  const crypto::Hash32 key = e >= 1 && e <= 16 ? Scrypt(pass, salt, e) : crypto::Hash32{};
  // The associated data is a constant here, not the public id as in SmallBackup. A wrong outer
  // "pub" therefore does not break the opening; it can only be noticed by comparing it with the
  // key found inside.
  const Bytes sealed = crypto::XChaChaSeal(key, nonce, crypto::ByteView(inner),
                                           crypto::ByteView(std::string_view("tindrell-backup")));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// An empty `pub` leaves the field out altogether instead of writing an empty string, which is how
// the tests build a document that names no account.
std::string MacBackup(const Bytes& payload, const std::string& pub = "") {
  json::object o{{"v", 1}, {"kind", "tindrell-backup"}, {"payload", base::Base64Encode(payload)}};
  if (!pub.empty()) o["pub"] = pub;
  return json::serialize(o);
}

// The encrypted document inside a file this client wrote (its own cost).
json::value InnerOf(const std::string& file, std::string_view pass) {
  // Opens the file with the primitives instead of Import, so a test can see the exact JSON that
  // was written and not what the importer makes of it.
  const json::object doc = json::parse(file).as_object();
  const Bytes salt = *base::Base64Decode(doc.at("salt").as_string());
  const Bytes nonce = *base::Base64Decode(doc.at("nonce").as_string());
  std::array<std::uint8_t, 12> n{};
  std::copy(nonce.begin(), nonce.end(), n.begin());
  const std::string pub(doc.at("pub").as_string());
  // The exponent is fixed at 17, the N=131072 that exported files carry, and is not read from the
  // document. If the export cost changes, this must change with it.
  auto plain = crypto::AesGcmOpen(Scrypt(pass, salt, 17), n, *base::Base64Decode(doc.at("payload").as_string()),
                                  crypto::ByteView(pub));
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. On failure
  // the caller gets a JSON null, so it should check for an object before looking up members.
  EXPECT_TRUE(plain.ok());
  return plain.ok() ? json::parse(base::AsText(*plain)) : json::value();
}

// The word for success matches none of the expected sentences, so a faulty input that imports
// after all fails its case with a readable message.
std::string ErrorOf(const base::Result<ImportResult>& r) { return r.ok() ? "(imported)" : r.error().Text(); }

TEST(Backup, ExportedFileReadsBackWithEverythingItCarries) {
  const nostr::Identity id = Key();
  const std::vector<PeerRecord> peers{Machine("alpha", 'a'), Machine("beta", 'b')};
  const std::vector<std::string> relays{"wss://one.example", "wss://two.example"};
  const std::map<std::string, std::string> settings{{"appearance", "dark"}};
  // A trailing space is part of the passphrase.
  auto file = ExportBundleWithSettings(id, &peers, relays, settings, "correct horse ");
  ASSERT_TRUE(file.ok()) << file.error().Text();

  EXPECT_NE(file->back(), '\n');
  const json::object doc = json::parse(*file).as_object();
  // Boost.JSON keeps members in the order they were parsed, so this list checks the order in the
  // file as well as the names.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "created_at", "pub", "kdf", "n", "r", "p", "salt", "nonce",
                                            "payload"}));
  EXPECT_EQ(doc.at("n").as_int64(), 131072);
  EXPECT_EQ(doc.at("pub").as_string(), *publicID(id));
  EXPECT_TRUE(doc.at("pub").as_string().starts_with("pub1"));
  // Twelve characters cover the opening brace, the line break and the whole first member, which
  // pins the two-space indentation and "v" as the first field.
  EXPECT_EQ(file->substr(0, 12), "{\n  \"v\": 1,\n");
  // The secret key may appear only inside the sealed payload, never in readable text.
  EXPECT_EQ(file->find(*id.Nsec()), std::string::npos);

  auto back = Import(*file, "correct horse ");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Identity->PublicKey(), id.PublicKey());
  EXPECT_EQ(back->Peers, peers);
  EXPECT_EQ(back->Relays, relays);
  EXPECT_EQ(back->Settings, settings);

  // The same passphrase without its trailing space must fail. If export or import trimmed it, this
  // would open. A passphrase of spaces alone is refused at export, as the next check shows.
  EXPECT_EQ(ErrorOf(Import(*file, "correct horse")), "client: wrong passphrase or corrupt backup");
  EXPECT_EQ(ExportBundleWithSettings(id, &peers, relays, settings, "   ").error().Text(),
            "client: export needs a passphrase");
}

TEST(Backup, ListsAreWrittenAsListsEvenWhenEmpty) {
  // Other readers of the format take a list or nothing; null is only for a
  // machine list that could not be read at all.
  PeerRecord bare = Machine("bare", 'c');
  // Guards the premise of the second case: if Machine ever set capabilities, the "[]" expected
  // below would no longer test an empty list.
  ASSERT_TRUE(bare.capabilities.empty());
  struct Case {
    const char* what;
    std::optional<std::vector<PeerRecord>> peers;
    // A null `want` stands for the one-machine list, whose text is too long for the table; the
    // loop then compares with bareJson in brackets.
    const char* want;  // the inner document's "peers", compact
  };
  // Compared as text, so the order of the fields counts as well as their values.
  const std::string bareJson = R"({"schema":1,"peer_pubkey":")" + std::string(64, 'c') +
                               R"(","name":"bare","role":"agent","paired_at":"2026-01-02T03:04:05Z","proto_version":1,)"
                               R"("capabilities":[],"last_seen":"2026-02-03T04:05:06Z","availability":"always"})";
  const Case cases[] = {
      {"no machines", std::vector<PeerRecord>{}, "[]"},
      {"a machine that announced no capabilities", std::vector<PeerRecord>{bare}, nullptr},
      {"an unreadable machine list", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    // The pointer carries the distinction under test: a pointer to an empty vector must be written
    // as [], a null pointer as null.
    auto file = ExportBundleWithSettings(Key(), c.peers ? &*c.peers : nullptr, {}, {}, "pw");
    ASSERT_TRUE(file.ok()) << c.what;
    const json::value inner = InnerOf(*file, "pw");
    ASSERT_TRUE(inner.is_object()) << c.what;
    const std::string peers = json::serialize(inner.at("peers"));
    EXPECT_EQ(peers, c.want ? std::string(c.want) : "[" + bareJson + "]") << c.what;
  }
}

TEST(Backup, SmallCostDocumentsOpenAndEveryFaultHasItsSentence) {
  const std::string inner = Inner(Key());
  auto ok = Import(SmallBackup(inner, "pw"), "pw");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Identity->PublicKey(), Key().PublicKey());
  EXPECT_EQ(ok->Relays, std::vector<std::string>{"wss://relay.example"});
  EXPECT_TRUE(ok->Peers.empty());

  using Mut = std::function<void(json::object&)>;
  struct Case {
    const char* name;
    std::string input;
    std::string pass;
    std::string want;
  };
  // Swaps the last character for another of the bech32 alphabet: a final 'q' becomes 'p', anything
  // else becomes 'q'. The value thus differs whatever the key, and the associated data no longer
  // matches the sealed payload.
  auto pubChanged = [](json::object& o) {
    std::string pub(o["pub"].as_string());
    pub.back() = pub.back() == 'q' ? 'p' : 'q';
    o["pub"] = pub;
  };
  // The header cases keep a payload that the right passphrase would open, so each expected
  // sentence must come from the header check itself. "{nope" and "hunter2" differ in their first
  // character: the brace makes the text a damaged document, while the plain word is tried as a
  // key.
  const std::vector<Case> cases{
      {"empty", " \n\t", "pw", "client: nothing to import — no file was loaded and no key was pasted"},
      {"other kind", R"({"kind":"tindrell-backup2"})", "pw", "client: not a tindrell-backup document"},
      {"not json", "{nope", "pw", "client: parse backup: "},
      {"pub altered", SmallBackup(inner, "pw", 10, pubChanged), "pw", "client: wrong passphrase or corrupt backup"},
      {"wrong passphrase", SmallBackup(inner, "pw"), "pW", "client: wrong passphrase or corrupt backup"},
      {"blank passphrase", SmallBackup(inner, "pw"), "  ", "client: this backup needs a passphrase"},
      {"other kdf", SmallBackup(inner, "pw", 10, Mut([](json::object& o) { o["kdf"] = "argon2id"; })), "pw",
       "client: unsupported backup KDF \"argon2id\""},
      {"n not a power of two", SmallBackup(inner, "pw", 10, Mut([](json::object& o) { o["n"] = 1000; })), "pw",
       "client: scrypt: the cost N=1000 is not a power of two above 1"},
      {"hostile cost", SmallBackup(inner, "pw", 10, Mut([](json::object& o) { o["n"] = 1u << 30; })), "pw",
       "client: scrypt: the backup asks for N=1073741824, r=8, p=1, more than this client will spend on opening "
       "a file"},
      {"hostile p", SmallBackup(inner, "pw", 10, Mut([](json::object& o) { o["p"] = 1000000; })), "pw",
       "client: scrypt: the backup asks for N=1024, r=8, p=1000000, more than this client will spend on opening "
       "a file"},
      {"short nonce", SmallBackup(inner, "pw", 10, Mut([](json::object& o) { o["nonce"] = "AAAA"; })), "pw",
       "client: backup nonce is malformed"},
      {"inner not json", SmallBackup("{oops", "pw"), "pw", "client: parse backup payload: "},
      {"a word", "hunter2", "", "client: this is not a backup, a private key, or an encrypted key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorOf(Import(c.input, c.pass));
    // Compared as a prefix because several sentences end in ": " and go on with the detail of an
    // underlying error, which this test does not fix.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST(Backup, MacOSPayloadOpensAndItsFaultsAreNamed) {
  const std::string inner = Inner(Key());
  const std::string pub = *publicID(Key());
  auto ok = Import(MacBackup(MacPayload(inner, "pw"), pub), "pw");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Identity->PublicKey(), Key().PublicKey());
  EXPECT_EQ(ok->Settings, (std::map<std::string, std::string>{{"a", "b"}}));
  // The outer key is optional.
  EXPECT_TRUE(Import(MacBackup(MacPayload(inner, "pw")), "pw").ok());

  const Bytes good = MacPayload(inner, "pw");
  // A well-formed id of a different secret, so the "another account" case fails on the mismatch
  // and not on a malformed id.
  const std::string other = *publicID(*nostr::IdentityFromHex(std::string(64, '3')));
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Versions 0 and 1 are sealed just like version 2 and the version byte is not authenticated, so
  // only the check of that byte can refuse them. The "no key inside" case opens with the right
  // passphrase and fails afterwards, on the nsec it holds.
  const std::vector<Case> cases{
      {"42 bytes", MacBackup(Bytes(good.begin(), good.begin() + 42)), "client: backup payload is too short to be one"},
      {"version 1", MacBackup(MacPayload(inner, "pw", 1)), "client: unsupported backup payload version 0x1"},
      {"version 0", MacBackup(MacPayload(inner, "pw", 0)), "client: unsupported backup payload version 0x0"},
      {"exponent 0", MacBackup(MacPayload(inner, "pw", 2, 0)), "client: backup names an impossible scrypt cost (2^0)"},
      {"exponent 32", MacBackup(MacPayload(inner, "pw", 2, 32)),
       "client: backup names an impossible scrypt cost (2^32)"},
      // Allowed by the format, but 2^30 with r 8 would ask for 128 GiB.
      {"hostile exponent", MacBackup(MacPayload(inner, "pw", 2, 30)),
       "client: backup names an impossible scrypt cost (2^30)"},
      {"wrong passphrase", MacBackup(MacPayload(inner, "other")), "client: wrong passphrase, or this backup is damaged"},
      {"no key inside", MacBackup(MacPayload(R"({"nsec":"nsec1xyz"})", "pw")), "client: backup holds no usable key: "},
      {"another account", MacBackup(good, other), "client: this backup's key does not match the account it names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorOf(Import(c.input, "pw"));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST(Backup, PastedKeysInEveryFormImport) {
  TINDRELL_LOAD_VECTOR("nip49.vectors.json", text);
  const json::value v = json::parse(text).at("decrypt").as_array().at(0);
  const std::string ncryptsec(v.at("ncryptsec").as_string());
  const std::string password(v.at("password").as_string());
  const std::string want = std::string(v.at("private_key_hex").as_string());
  auto pkOf = [](std::string_view hex) { return nostr::IdentityFromHex(hex)->PublicKey(); };

  // The surrounding spaces and the line break imitate a careless paste and must be stripped before
  // decoding.
  auto enc = Import("  " + ncryptsec + "\n", password);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ(enc->Identity->PublicKey(), pkOf(want));
  EXPECT_TRUE(enc->Peers.empty());

  const nostr::Identity id = Key();
  const std::string nsec = *id.Nsec();
  // Three spellings of one secret: the nsec, the nsec without its first letter ("sec1..."), and 64
  // hex digits. None is encrypted, so the passphrase given must make no difference.
  for (const std::string& pasted : {nsec, nsec.substr(1), id.SecretKeyHex()}) {
    auto got = Import(pasted, "ignored");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Identity->PublicKey(), id.PublicKey());
  }

  auto dec = *nostr::bech32Decode(ncryptsec);
  // Encoding again computes a fresh checksum, so altered bytes get past the bech32 decoding and
  // reach the check they are meant for. The "broken checksum" case skips this step on purpose and
  // has to fail at decoding.
  auto reencode = [](const Bytes& d) { return *nostr::bech32Encode("ncryptsec", d); };
  Bytes securityByte = dec.data;
  // In NIP-49 the version, exponent, 16-byte salt and 24-byte nonce come first, so offset 42 is
  // the key-security byte. It is stored in the clear but authenticated, and flipping one bit must
  // make the opening fail.
  securityByte[42] ^= 1;
  Bytes hostile = dec.data;
  // Offset 1 holds the scrypt exponent, so this asks for N=2^31. The sentence expected names the
  // cost, not the passphrase.
  hostile[1] = 31;
  struct Case {
    const char* name;
    std::string input;
    std::string pass;
    std::string want;
  };
  const std::vector<Case> cases{
      {"key-security byte changed", reencode(securityByte), password,
       "client: wrong passphrase, or this encrypted key is damaged"},
      {"wrong password", ncryptsec, password + "!", "client: wrong passphrase, or this encrypted key is damaged"},
      {"no password", ncryptsec, " ", "client: this encrypted key needs a passphrase"},
      {"hostile cost", reencode(hostile), password, "client: this key names an impossible scrypt cost (2^31)"},
      {"too short", reencode(Bytes(dec.data.begin(), dec.data.begin() + 43)), password,
       "client: this encrypted key is too short to be one"},
      {"broken checksum", ncryptsec.substr(0, ncryptsec.size() - 1) + (ncryptsec.back() == 'q' ? "p" : "q"), password,
       "client: this does not decode as an encrypted key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorOf(Import(c.input, c.pass));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// Sorted because directory iteration has no defined order. Comparing the full listing also shows
// any temporary file left behind, whatever it is called.
std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(BackupFile, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  testsupport::TempDir dir;
  const auto target = dir.path() / "a.tindrell-backup";
  // The stream is a temporary that is closed at the end of this statement, so the text is on file
  // before the write under test begins.
  std::ofstream(target) << "the earlier backup";
  const std::string backup(4096, 'b');
  {
    // The disk fills up after 1 KiB.
    testsupport::FileSizeLimit full(1024);
    // If the limit could not be set, the write would succeed and the checks below would mean
    // nothing. The enclosing block ends the limit before the second write, which needs all 4096
    // bytes.
    ASSERT_TRUE(full.ok());
    base::Error e = WriteBackupFile(target.string(), backup);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("File too large"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(Slurp(target), "the earlier backup");
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"a.tindrell-backup"});

  // An Error converts to true on failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(WriteBackupFile(target.string(), backup));
  EXPECT_EQ(Slurp(target), backup);
  // A backup must be readable and writable by its owner alone (0600), even though the file it
  // replaces was created with ordinary permissions.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"a.tindrell-backup"});

  // A folder in the way stays a folder, and nothing is left beside it.
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_TRUE(WriteBackupFile(folder.string(), backup));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"a.tindrell-backup", "folder"}));
  EXPECT_EQ(WriteBackupFile(dir.str() + "/", backup).Text(), "client: " + dir.str() + "/ names a folder, not a file");
}

TEST(BackupFile, TheReadBoundHoldsTheLargestAccountAndRefusesMore) {
  // 100,000 machines with every capability, a 40-character name, three tags.
  std::vector<std::string> caps;
  for (const auto& c : proto::kCapabilityNames) caps.emplace_back(c.name);
  std::vector<PeerRecord> machines(100000, Machine(std::string(40, 'n'), 'a'));
  for (std::size_t i = 0; i < machines.size(); ++i) {
    auto& m = machines[i];
    // A random key for each machine, as in a real account; the copies made above all share one
    // key.
    m.peer_pubkey = base::HexEncode(crypto::RandomBytes(32));
    m.capabilities = caps;
    m.tags = {std::string(10, 'x'), std::string(10, 'y'), std::string(10, 'z')};
    m.os = "windows";
    m.skip_sas = true;
    m.availability = "signed-in";
  }
  auto file = ExportBundleWithSettings(Key(), &machines, {"wss://relay.example"}, {{"clientName", "Desk"}}, "pw");
  ASSERT_TRUE(file.ok());
  RecordProperty("bytes", static_cast<int>(file->size()));
  EXPECT_LE(file->size(), kMaxBackupFileBytes);
  // Together with the check above, this keeps the bound between one and two times the size of this
  // account. At 96 MiB and 100,000 machines that allows roughly 500 to 1000 bytes of file for each
  // machine, so a much larger or smaller record means choosing the bound anew.
  EXPECT_GT(file->size(), kMaxBackupFileBytes / 2) << "the bound is no larger than it needs to be";

  testsupport::TempDir dir;
  const auto big = dir.path() / "big.tindrell-backup";
  std::ofstream(big) << "{";
  // Growing the file fills it with zero bytes, which gives one byte more than the bound without
  // building the contents in memory.
  std::filesystem::resize_file(big, kMaxBackupFileBytes + 1);
  auto r = ReadBackupFile(big.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "client: " + big.string() + " is larger than 96 MiB; no backup is that large");
  // The error must keep its kind beneath the worded sentence, so that callers can recognise it
  // without comparing text.
  EXPECT_TRUE(r.error().Is(platform::kFileTooLarge));
  // The bound is inclusive: exactly 96 MiB is read in full. The contents are a brace and zeros, so
  // this also shows that reading does not parse; that is left to Import.
  std::filesystem::resize_file(big, kMaxBackupFileBytes);
  auto atBound = ReadBackupFile(big.string());
  ASSERT_TRUE(atBound.ok()) << atBound.error().Text();
  EXPECT_EQ(atBound->size(), kMaxBackupFileBytes);
}

}  // namespace
}  // namespace tindrell::state
