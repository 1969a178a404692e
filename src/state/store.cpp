/*
 * Keeps the account key, the machine list and the notes of removed machines as JSON files in the
 * state directory, and swaps a whole account through a journal. OpenStore finishes an interrupted
 * swap before it hands out a Store. Methods that change the account or the machines take mu_, then
 * the directory lock, read the file afresh and write it back through WriteStateFile; plain reads
 * take no lock, because a file is replaced whole by a rename. generation_ and accountKey_ record
 * which account this Store works for, and UpdatePeers uses them to refuse a change meant for an
 * earlier one.
 */
#include "state/store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/utf8path.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "state/jsonfile.hpp"
#include "state/settings.hpp"
#include "state/statelock.hpp"
#include "platform/dataprotect.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "proto/tags.hpp"
#include "proto/unicode.hpp"

namespace tindrell::state {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

const Error kNotFound = Error::Sentinel("client: not found");
const Error kAccountChanged = Error::Sentinel("client: the account on this PC was replaced meanwhile");

namespace {

using base::PathFromUtf8;
using base::PathToUtf8;

// Keys, names and queries follow the protocol's text rules (Unicode white
// space and lower-casing), the same as the agents and the other writers.
std::string Lower(std::string_view s) { return proto::ToLower(s); }
std::string Trim(std::string_view s) { return std::string(proto::TrimSpace(s)); }

// Checks the form only: 64 hex digits in either case. The cast matters because isxdigit is
// undefined for a negative char.
bool IsPlainKey(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

struct PeersFile {
  std::vector<PeerRecord> peers;
  template <class F>
  void Fields(F&& f) {
    f("peers", peers);
  }
};

// Sort order of Peers(): pairing time, then key, both as bytes.
void SortPeers(std::vector<PeerRecord>& list) {
  // Times written here are RFC 3339 in UTC with whole seconds, so byte order is time order:
  // "2024-01-09T10:00:00Z" sorts before "2024-01-10T09:00:00Z". The key settles equal times, and
  // records equal in both keep their order in the file.
  std::stable_sort(list.begin(), list.end(), [](const PeerRecord& a, const PeerRecord& b) {
    if (a.paired_at != b.paired_at) return a.paired_at < b.paired_at;
    return a.peer_pubkey < b.peer_pubkey;
  });
}

// Compares exactly, so pk must already be trimmed and in lower case. The pointer goes into the
// list and is invalid once the list grows; callers append only when it is null.
PeerRecord* FindByKey(std::vector<PeerRecord>& list, const std::string& pk) {
  for (auto& r : list) {
    if (r.peer_pubkey == pk) return &r;
  }
  return nullptr;
}

// ---- account replacement --------------------------------------------------------

// The files an account replacement may touch; a journal naming any other
// file is not ours and is refused rather than obeyed.
constexpr std::string_view kReplaceable[] = {kIdentityFile, kPeersFile, kSettingsFile, kClientNameFile};
constexpr std::string_view kStagePrefix = ".replace.";

// The staged copy sits beside its target, as ".replace.settings.json" does for settings.json, so
// the later rename stays within one directory.
std::string StageName(std::string_view name) { return std::string(kStagePrefix) + std::string(name); }

bool Replaceable(std::string_view name) {
  return std::find(std::begin(kReplaceable), std::end(kReplaceable), name) != std::end(kReplaceable);
}

// The record of a committed replacement. ReplaceAccount puts a file in at most one of the two
// lists, and a file in neither keeps its present contents.
struct ReplaceJournal {
  int schema = 1;
  std::vector<std::string> replace;  // staged files to rename over their targets
  std::vector<std::string> remove;   // targets to delete

  template <class F>
  void Fields(F&& f) {
    f("schema", schema);
    f("replace", replace);
    f("remove", remove);
  }
};

// An empty hook is allowed; recovery passes one.
void Step(const ReplaceHook& hook, std::string_view step) {
  if (hook) hook(step);
}

// Every step is idempotent, so a recovery may run this again from the top
// after a crash anywhere inside it: a staged file that is gone was renamed
// already, a target that is gone was removed already.
Error ApplyJournal(const std::string& dir, const ReplaceJournal& j, const ReplaceHook& hook) {
  for (const auto& name : j.replace) {
    const std::string staged = JoinPath(dir, StageName(name));
    std::error_code ec;
    // A file that is simply missing leaves ec clear. A look-up that failed must stop the run:
    // counted as done, it would let the journal be deleted while the target still holds the old
    // account's data.
    if (fs::exists(PathFromUtf8(staged), ec)) {
      if (Error e = platform::RenameReplace(staged, JoinPath(dir, name))) return e;
    } else if (ec) {
      return Error::New("client: look for " + base::Quote(staged) + ": " + ec.message());
    }
    Step(hook, "apply " + name);
  }
  for (const auto& name : j.remove) {
    if (Error e = platform::RemoveFile(JoinPath(dir, name)); e && !e.Is(platform::kNotExist)) return e;
    Step(hook, "apply " + name);
  }
  // The journal goes last, since its presence is the only sign of unfinished work. Removed any
  // earlier, a crash would leave files of two accounts with nothing to complete them.
  if (Error e = platform::RemoveFile(JoinPath(dir, kReplaceJournalFile)); e && !e.Is(platform::kNotExist)) return e;
  Step(hook, "finish");
  return {};
}

// Call only while no committed journal exists, because after a commit the staged files may be the
// only copy of the new account. Failures are ignored: without a journal nothing reads a leftover,
// and the next staging replaces it.
void ClearStaged(const std::string& dir) {
  for (auto name : kReplaceable) platform::RemoveFile(JoinPath(dir, StageName(name)));
}

}  // namespace

// The parsed identity.json, whose secret is either protected text or a bare 64-digit key. The
// destructor wipes that secret, and declaring a destructor stops the compiler from supplying
// moves, hence the defaulted operations below.
struct Store::IdentityFile {
  int schema = 0;
  std::string public_key;
  std::string secret;
  std::string created_at;
  ~IdentityFile() { base::SecureZero(secret); }
  IdentityFile() = default;
  IdentityFile(const IdentityFile&) = default;
  IdentityFile(IdentityFile&&) = default;
  IdentityFile& operator=(const IdentityFile&) = default;
  IdentityFile& operator=(IdentityFile&&) = default;

  template <class F>
  void Fields(F&& f) {
    f("schema", schema);
    f("public_key", public_key);
    f("secret", secret);
    f("created_at", created_at);
  }
};

// Two moments within one second give the same text, which TouchPeer relies on to skip needless
// writes.
std::string FormatTimeSeconds(base::WallTime t) { return base::FormatRFC3339UTC(t, base::Fraction::none); }
std::string FormatTimeNano(base::WallTime t) { return base::FormatRFC3339UTC(t, base::Fraction::trimmed); }

std::string JoinPath(std::string_view dir, std::string_view name) { return PathToUtf8(PathFromUtf8(dir) / PathFromUtf8(name)); }

// The environment variable wins over the home directory. With neither, the result is a relative
// path, which OpenStore resolves against the current directory.
std::string DefaultDir() {
  if (std::string env = platform::GetEnv(kStateDirEnv); !env.empty()) return env;
  const std::string home = platform::HomeDir();
  if (home.empty()) return ".tindrell";
  return JoinPath(home, ".tindrell");
}

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir) {
  const std::string chosen = dir.empty() ? DefaultDir() : dir;
  std::error_code ec;
  fs::path abs = fs::absolute(PathFromUtf8(chosen), ec);
  if (ec) return Error::New("client: state directory " + base::Quote(chosen) + ": " + ec.message());
  abs = abs.lexically_normal();
  // Normalising keeps a trailing separator, which leaves the last component empty:
  // "/home/a/.tindrell/" becomes "/home/a/.tindrell" here. A bare root also has no file name, but
  // must stay as it is.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  const std::string path = PathToUtf8(abs);
  if (Error e = platform::MakeDirs(path)) return Error::Wrap("client: create state directory", e);
  // Runs before the Store exists, so no caller can read the new key together with the old machine
  // list.
  if (Error e = RecoverAccountReplacement(path)) return e;
  return std::make_shared<Store>(path);
}

std::string Store::Path(std::string_view name) const { return JoinPath(dir_, name); }

// ---- reading and writing files ---------------------------------------------------

Result<std::string> Store::ReadFile(std::string_view name) const {
  auto text = platform::ReadFile(Path(name));
  if (text) return text;
  // Absence gets its own error because callers act on it: LoadPeers returns an empty list and
  // LoadIdentity creates an account. Another read failure must not look the same, or a passing
  // disk error would lead to a new key.
  if (text.error().Is(platform::kNotExist)) {
    return Error::WithCause(std::string(name) + ": " + kNotFound.Text(), kNotFound);
  }
  return Error::Wrap("client: read " + std::string(name), text.error());
}

Error Store::WriteFile(std::string_view name, const std::string& text) const {
  return WriteStateFile(dir_, name, text);
}

// Takes no lock itself; a caller that bases the text on an earlier read must hold the state lock
// from that read on. The target keeps its old contents until the final rename.
Error WriteStateFile(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string target = JoinPath(dir, name);
  auto tmp = platform::TempFile::Create(dir, "." + std::string(name) + ".tmp");
  if (!tmp) return Error::Wrap("client: temp for " + base::Quote(target), tmp.error());
  const std::string tmp_path = (*tmp)->path();
  Error err;
  // The chain stops at the first failure, and its order matters: the mode is private before any
  // text goes in, and the text is flushed to disk before the rename makes it visible under the
  // target's name.
  if (Error e = (*tmp)->SetPrivateMode()) {
    err = Error::Wrap("client: chmod temp", e);
  } else if (Error e = (*tmp)->Write(text)) {
    err = Error::Wrap("client: write temp", e);
  } else if (Error e = (*tmp)->Sync()) {
    err = Error::Wrap("client: sync temp", e);
  } else if (Error e = (*tmp)->Close()) {
    err = Error::Wrap("client: close temp", e);
  } else if (Error e = platform::RenameReplace(tmp_path, target)) {
    err = Error::Wrap("client: rename to " + base::Quote(target), e);
  }
  tmp->reset();  // closes the handle if a step failed before Close
  // After a successful rename this finds nothing.
  platform::RemoveFile(tmp_path);
  return err;
}

Result<Store::IdentityFile> Store::ReadIdentityFile() const {
  auto text = ReadFile(kIdentityFile);
  if (!text) return text.error();
  IdentityFile f;
  auto why = proto::json::Unmarshal(*text, f);
  // Wiped before the result is looked at, so a file that fails to parse leaves no copy of the
  // secret in this buffer either.
  base::SecureZero(*text);
  if (why) return Error::New("client: parse " + std::string(kIdentityFile) + ": " + *why);
  return f;
}

Result<std::vector<PeerRecord>> Store::LoadPeers() const {
  auto text = ReadFile(kPeersFile);
  if (!text) {
    // No file means no machines yet, but a damaged file is an error, unlike damaged settings.
    // Callers write back the list they get, so reading damage as empty would erase the machines on
    // the next change.
    if (text.error().Is(kNotFound)) return std::vector<PeerRecord>{};
    return text.error();
  }
  PeersFile f;
  if (auto why = proto::json::Unmarshal(*text, f)) {
    return Error::New("client: parse " + std::string(kPeersFile) + ": " + *why);
  }
  return std::move(f.peers);
}

Error Store::WritePeers(const std::vector<PeerRecord>& list) const {
  PeersFile f{list};
  return WriteFile(kPeersFile, jsonfile::Encode(f));
}

// ---- identity ---------------------------------------------------------------------

bool Store::HasIdentity() const { return ReadIdentityFile().ok(); }

// Builds the text without writing it, so that SaveIdentity can put it in place at once while
// ReplaceAccount stages it first. created_at is the time of this call, so protecting an old plain
// key again also renews it.
Result<std::string> Store::IdentityText(const nostr::Identity& id) const {
  std::string hex = id.SecretKeyHex();
  auto sealed = platform::ProtectText(hex);
  base::SecureZero(hex);
  if (!sealed) return Error::Wrap("client: protect secret", sealed.error());
  IdentityFile f;
  f.schema = 1;
  f.public_key = id.PublicKey();
  f.secret = std::move(*sealed);
  f.created_at = FormatTimeNano(Now());
  return jsonfile::Encode(f);
}

Error Store::SaveIdentity(const nostr::Identity& id) const {
  auto text = IdentityText(id);
  if (!text) return text.error();
  return WriteFile(kIdentityFile, *text);
}

// The key is remembered on the first successful load only. Later loads leave it alone, so a
// replacement by another process still shows up as a difference in UpdatePeers. mu_ is taken after
// LoadIdentity returns, because that call locks it itself.
Result<nostr::Identity> Store::Identity() {
  auto id = LoadIdentity();
  if (id) {
    std::lock_guard lk(mu_);
    if (accountKey_.empty()) accountKey_ = id->PublicKey();
  }
  return id;
}

// Returns the stored account, or creates one when the file is missing. The first read needs no
// lock; only absence leads to the locked second look and a new key. A damaged or unreadable file
// is returned as an error and is not overwritten.
Result<nostr::Identity> Store::LoadIdentity() {
  auto file = ReadIdentityFile();
  if (!file) {
    if (!file.error().Is(kNotFound)) return file.error();
    std::lock_guard lk(mu_);
    // A concurrent first call, here or in another process, may have created
    // the account meanwhile; two accounts must never be created and one
    // silently overwritten.
    auto held = StateLock::Take(dir_);
    if (!held) return held.error();
    file = ReadIdentityFile();
    if (!file) {
      if (!file.error().Is(kNotFound)) return file.error();
      auto id = nostr::NewIdentity();
      if (!id) return Error::Wrap("client: new identity", id.error());
      if (Error e = SaveIdentity(*id)) return e;
      return id;
    }
  }

  // The form of the secret decides how it is read: 64 hex digits are the key itself, protected
  // text is opened and must then yield 64 hex digits, and anything else is refused.
  const bool plain = IsPlainKey(file->secret);
  std::string hex;
  if (plain) {
    hex = file->secret;
  } else if (platform::IsProtectedText(file->secret)) {
    auto opened = platform::UnprotectText(file->secret);
    if (!opened) return Error::Wrap("client: unprotect identity.json secret", opened.error());
    hex = std::move(*opened);
    if (!IsPlainKey(hex)) {
      base::SecureZero(hex);
      return Error::New("client: identity.json secret does not hold a key");
    }
  } else {
    return Error::New("client: identity.json secret is neither protected nor a 64-hex-digit key");
  }
  auto id = nostr::IdentityFromHex(hex);
  base::SecureZero(hex);
  if (!id) return Error::Wrap("client: identity.json secret", id.error());
  // Catches a file whose public key and secret come from different accounts. The stored key is
  // lower-cased first, so its letter case does not matter.
  if (id->PublicKey() != Lower(file->public_key)) {
    return Error::New("client: identity.json public_key does not match its secret");
  }

  if (plain) {
    // A key left in the clear by an older version is protected now rather
    // than at the next account change, which may never come.
    std::lock_guard lk(mu_);
    auto held = StateLock::Take(dir_);
    // Protecting the key is a best effort: in a directory that cannot be locked the account still
    // loads, and the next load tries again because the file still holds the plain key.
    if (!held) {
      base::Log()->Warn("could not protect the account key at rest", {{"err", held.error()}});
      return id;
    }
    auto again = ReadIdentityFile();
    // The file was first read without the lock, and another process may have changed the account
    // since. Saving id unchecked would bring the old account back, so the file must still hold the
    // same key, still in the clear.
    if (again && IsPlainKey(again->secret) && Lower(again->public_key) == id->PublicKey()) {
      if (Error e = SaveIdentity(*id)) {
        base::Log()->Warn("could not protect the account key at rest", {{"err", e}});
      }
    }
  }
  return id;
}

// Puts another key in place without a journal, so the order carries the guarantee: the machine
// list is removed before the new key is written. A crash between the two leaves the old account
// with no machines, not the new account with the old one's machines. Setting the same key again
// keeps the list.
Error Store::SetIdentity(const nostr::Identity& id) {
  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  if (auto current = ReadIdentityFile(); current) {
    if (Lower(Trim(current->public_key)) != Lower(id.PublicKey())) {
      // The machine list belongs to the old account.
      if (Error e = platform::RemoveFile(Path(kPeersFile)); e && !e.Is(platform::kNotExist)) {
        return Error::Wrap("client: clear peers", e);
      }
    }
  }
  if (Error e = SaveIdentity(id)) return e;
  accountKey_ = id.PublicKey();
  return {};
}

Error RecoverAccountReplacement(const std::string& dir) {
  // Most openings find no journal and need not lock: a directory that is
  // only read (or cannot be written) stays usable, and no lock file is made.
  std::error_code ec;
  // A look-up that fails, as opposed to finding nothing, falls through to the locked path, where
  // reading the journal gives the definite answer.
  if (!fs::exists(PathFromUtf8(JoinPath(dir, kReplaceJournalFile)), ec) && !ec) return {};
  // Another process may be applying this very journal, or be about to
  // write its own: look again, and apply, only under the lock.
  auto held = StateLock::Take(dir);
  if (!held) return held.error();
  auto text = platform::ReadFile(JoinPath(dir, kReplaceJournalFile));
  if (!text) {
    if (text.error().Is(platform::kNotExist)) return {};
    return Error::Wrap("client: read " + std::string(kReplaceJournalFile), text.error());
  }
  ReplaceJournal j;
  if (auto why = proto::json::Unmarshal(*text, j)) {
    // The journal is renamed into place whole, so a damaged one was not
    // written by a replacement; obeying part of it could mix two accounts.
    return Error::New("client: parse " + std::string(kReplaceJournalFile) + ": " + *why);
  }
  // Both lists are checked to the end before the first rename, so a refused journal has changed
  // nothing.
  for (const auto* list : {&j.replace, &j.remove}) {
    for (const auto& name : *list) {
      if (!Replaceable(name)) {
        return Error::New("client: " + std::string(kReplaceJournalFile) + " names " + base::Quote(name) +
                          ", which an account replacement never touches");
      }
    }
  }
  if (Error e = ApplyJournal(dir, j, {})) return Error::Wrap("client: finish the interrupted account replacement", e);
  return {};
}

// Works in three phases: stage the new files beside the old ones, commit by writing the journal,
// then apply it. An error before the journal is in place leaves the old account untouched; after
// that the replacement can only go forward. The nested recovery call may take the directory lock
// again because this thread already holds it.
Error Store::ReplaceAccount(const AccountReplacement& r, const ReplaceHook& hook) {
  if (r.identity == nullptr) return Error::New("client: replace account: no key");
  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  // A replacement a crash left committed is finished first, so that this
  // one starts from a whole account.
  if (Error e = RecoverAccountReplacement(dir_)) return e;
  // What is left now comes from a replacement that never committed. This must follow the recovery
  // above, which may still need the staged files.
  ClearStaged(dir_);

  ReplaceJournal j;
  auto stage = [&](std::string_view name, std::string_view text) -> Error {
    if (Error e = WriteStateFile(dir_, StageName(name), text)) return e;
    // Listed only once the staged file is in place, so the journal does not name a file that was
    // never written.
    j.replace.emplace_back(name);
    Step(hook, "stage " + std::string(name));
    return {};
  };
  Error err;
  {
    auto id_text = IdentityText(*r.identity);
    if (!id_text) {
      err = id_text.error();
    } else {
      err = stage(kIdentityFile, *id_text);
      base::SecureZero(*id_text);
    }
  }
  if (!err) {
    // An absent machine list deletes peers.json, since the old list belongs to the old account.
    // Settings differ: absent leaves the file alone, an empty text deletes it, and any other text
    // replaces it.
    if (r.peers) {
      err = stage(kPeersFile, jsonfile::Encode(PeersFile{*r.peers}));
    } else {
      j.remove.emplace_back(kPeersFile);
    }
  }
  if (!err && r.settingsText) {
    if (r.settingsText->empty()) {
      j.remove.emplace_back(kSettingsFile);
    } else {
      err = stage(kSettingsFile, *r.settingsText);
    }
  }
  if (!err && r.clientName) err = stage(kClientNameFile, *r.clientName);
  // This is the commit point. Every staged file has been flushed and renamed by now, so a journal
  // that exists can be carried out in full.
  if (!err) err = WriteStateFile(dir_, kReplaceJournalFile, jsonfile::Encode(j));
  if (err) {
    ClearStaged(dir_);
    return Error::Wrap("client: replace account", err);
  }
  // Counted at the commit rather than after applying, so that earlier work is refused even if
  // applying fails. A caller that noted generation 4 before this step gets kAccountChanged from
  // UpdatePeers once it reads 5.
  ++generation_;
  accountKey_ = r.identity->PublicKey();
  Step(hook, "commit");

  // Committed: from here on the new account is the one in place, and a
  // failure leaves the journal for the next opening of the store to finish.
  if (Error e = ApplyJournal(dir_, j, hook)) return Error::Wrap("client: finish the account replacement", e);
  return {};
}

// ---- peers ----------------------------------------------------------------------

Result<std::vector<PeerRecord>> Store::Peers() const {
  auto list = LoadPeers();
  if (list) SortPeers(*list);
  return list;
}

// Tries the key in lower case or the exact name first, and an npub only if neither matches. The
// list is sorted, so of two machines with one name the earlier paired one is returned. No match is
// an empty optional, not an error. It takes no lock, which lets RevokePeer call it while holding
// mu_.
Result<std::optional<PeerRecord>> Store::Peer(std::string_view query) const {
  auto list = Peers();
  if (!list) return list.error();
  const std::string q = Trim(query);
  const std::string lower = Lower(q);
  for (const auto& r : *list) {
    if (r.peer_pubkey == lower || r.name == q) return std::optional<PeerRecord>(r);
  }
  // An npub pasted without its leading "n" is still an npub.
  std::string npub = q;
  // For example, "pub1xyz" is looked up as "npub1xyz".
  if (npub.rfind("pub1", 0) == 0 || npub.rfind("sec1", 0) == 0) npub = "n" + npub;
  if (auto pk = nostr::PubkeyFromNpub(npub); pk) {
    for (const auto& r : *list) {
      if (r.peer_pubkey == *pk) return std::optional<PeerRecord>(r);
    }
  }
  return std::optional<PeerRecord>();
}

// A missing, unreadable or damaged file gives an empty list, and the caller cannot tell these
// apart.
std::vector<std::string> Store::RemovedPeers() const {
  std::vector<std::string> keys;
  auto text = ReadFile(kRemovedPeersFile);
  if (!text) return keys;
  if (proto::json::Unmarshal(*text, keys)) return {};
  return keys;
}

// Call with the directory lock held, since this reads the file and writes it back. The key is
// erased before it is added, so it appears once and counts as the newest. Beyond the limit the
// oldest go: with a limit of 2, noting a in [a, b, c] gives [b, c, a] and then [c, a].
Error Store::writeRemoved(const std::string& pk, bool removed) const {
  std::vector<std::string> keys = RemovedPeers();
  const bool had = std::erase(keys, pk) > 0;
  if (!removed && !had) return {};
  if (removed) keys.push_back(pk);
  if (keys.size() > kRemovedPeersKept) keys.erase(keys.begin(), keys.end() - kRemovedPeersKept);
  return WriteFile(kRemovedPeersFile, jsonfile::Encode(keys));
}

// Stores a freshly paired machine. Missing times become the present one, so unlike UpsertPeer this
// marks the machine as seen now when the record does not say.
Error Store::AddPeer(PeerRecord r) {
  r.peer_pubkey = Lower(Trim(r.peer_pubkey));
  r.schema = 1;
  if (r.proto_version == 0) r.proto_version = 1;
  const std::string now = FormatTimeSeconds(Now());
  if (r.paired_at.empty()) r.paired_at = now;
  if (r.last_seen.empty()) r.last_seen = now;
  r.tags = proto::NormaliseTags(r.tags);
  // Copied because r is moved into the list before writeRemoved needs the key.
  const std::string pk = r.peer_pubkey;

  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  auto list = LoadPeers();
  if (!list) return list.error();
  // Pairing again keeps the first pairing time, and with it the machine's place in Peers(). A
  // known availability survives only when the new record has none; every other field comes from
  // the new record.
  if (PeerRecord* old = FindByKey(*list, r.peer_pubkey)) {
    r.paired_at = old->paired_at;
    if (r.availability.empty()) r.availability = old->availability;
    *old = std::move(r);
  } else {
    list->push_back(std::move(r));
  }
  if (Error e = WritePeers(*list)) return e;
  // Paired again: recovery may bring it back from now on. The machine is
  // stored either way, so a failure here only keeps the old note.
  (void)writeRemoved(pk, false);
  return {};
}

// Merges a record without claiming contact: an empty last_seen takes the stored value, or stays
// empty for a new machine. An empty key is refused before any lock is taken.
Error Store::UpsertPeer(PeerRecord r) {
  r.peer_pubkey = Lower(Trim(r.peer_pubkey));
  if (r.peer_pubkey.empty()) return Error::New("client: upsert peer: no pubkey");
  r.schema = 1;
  if (r.proto_version == 0) r.proto_version = 1;
  const std::string pk = r.peer_pubkey;

  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  auto list = LoadPeers();
  if (!list) return list.error();
  if (PeerRecord* old = FindByKey(*list, r.peer_pubkey)) {
    r.paired_at = old->paired_at;
    if (r.last_seen.empty()) r.last_seen = old->last_seen;
    if (r.availability.empty()) r.availability = old->availability;
    *old = std::move(r);
  } else {
    if (r.paired_at.empty()) r.paired_at = FormatTimeSeconds(Now());
    list->push_back(std::move(r));
  }
  if (Error e = WritePeers(*list)) return e;
  (void)writeRemoved(pk, false);
  return {};
}

// Writes the list exactly as given, without reading the stored one, so whatever was there is lost.
// Keys must already be in lower case, or later look-ups by key will miss them.
Error Store::SetPeers(const std::vector<PeerRecord>& list) {
  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  return WritePeers(list);
}

// Runs edit on a fresh copy of the list while both locks are held, and writes only if it returns
// true. The generation is the count the caller noted when its work began; without one, neither
// account check is made.
Error Store::UpdatePeers(const std::function<bool(std::vector<PeerRecord>&)>& edit,
                         std::optional<std::uint64_t> generation) {
  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  if (generation && *generation != generation_.load()) return kAccountChanged;
  if (generation && !accountKey_.empty()) {
    // Another process (tindrell-cli, a second app) may have replaced the
    // account; its replacement does not count here, but its key does.
    auto now = ReadIdentityFile();
    // A missing identity file counts as a changed account, while a file that cannot be read
    // returns its own error, since it proves nothing either way.
    if (!now && !now.error().Is(kNotFound)) return now.error();
    if (!now || Lower(Trim(now->public_key)) != accountKey_) return kAccountChanged;
  }
  auto list = LoadPeers();
  if (!list) return list.error();
  if (!edit(*list)) return {};
  return WritePeers(*list);
}

// A zero time stands for now. The time is stored as given, even when it is earlier than the saved
// one, and an unknown machine is an error carrying kNotFound.
Error Store::TouchPeer(std::string_view pubkey, base::WallTime at) {
  const std::string pk = Lower(Trim(pubkey));
  if (at == base::WallTime{}) at = Now();
  const std::string seen = FormatTimeSeconds(at);

  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  auto list = LoadPeers();
  if (!list) return list.error();
  PeerRecord* r = FindByKey(*list, pk);
  if (r == nullptr) return Error::WithCause("peer " + base::Quote(pk) + ": " + kNotFound.Text(), kNotFound);
  // Answers arrive often; an unchanged second is not worth a disk write.
  if (r->last_seen == seen) return {};
  r->last_seen = seen;
  return WritePeers(*list);
}

// Only the two known words are stored. Any other word, an empty key or an unknown machine is
// ignored and reported as success, unlike in TouchPeer.
Error Store::RememberAvailability(std::string_view pubkey, std::string_view availability) {
  const std::string pk = Lower(Trim(pubkey));
  if (pk.empty() || (availability != "always" && availability != "signed-in")) return {};

  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  auto list = LoadPeers();
  if (!list) return list.error();
  PeerRecord* r = FindByKey(*list, pk);
  if (r == nullptr || r->availability == availability) return {};
  r->availability = std::string(availability);
  return WritePeers(*list);
}

// Resolves the query by Peer's rules, then removes every record with the key found. Both reads see
// the same list because the directory lock is held throughout.
Error Store::RevokePeer(std::string_view query) {
  std::lock_guard lk(mu_);
  auto held = StateLock::Take(dir_);
  if (!held) return held.error();
  auto found = Peer(query);
  if (!found) return found.error();
  if (!*found) {
    return Error::WithCause("peer " + base::Quote(query) + ": " + kNotFound.Text(), kNotFound);
  }
  auto list = LoadPeers();
  if (!list) return list.error();
  const std::string pk = (*found)->peer_pubkey;
  // Noted before the list changes: a crash in between leaves a machine that is still listed and
  // can be revoked again, rather than one that is gone without a note and could be brought back by
  // recovery.
  if (Error e = writeRemoved(pk, true)) return Error::Wrap("client: note the removal", e);
  std::erase_if(*list, [&](const PeerRecord& r) { return r.peer_pubkey == pk; });
  return WritePeers(*list);
}

}  // namespace tindrell::state
