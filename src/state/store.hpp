// The state directory and the Store that owns its two precious files:
// identity.json (the account key pair, its secret protected by the OS's
// per-user data protection) and peers.json (the paired machines).
//
// The store caches nothing: every call reads the files afresh, and both files
// are replaced atomically (temporary file, flush, rename), so readers never
// see half a file and need no lock. Every read-modify-write of peers.json,
// and every change of the account, runs under the store's mutex and then the
// state directory's lock (client/statelock.hpp), which other processes on
// the same directory honour too: concurrent changes (the session recording
// last_seen while the operator renames a machine, tindrell-cli importing an
// account while the app records answers) do not lose each other, and no
// process writes one account's machines back beside another's key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "nostr/identity.hpp"
#include "proto/json.hpp"

namespace tindrell::state {

// Every "file or record is missing" failure of the store carries this cause;
// test with err.Is(kNotFound).
extern const base::Error kNotFound;  // "client: not found"
// The account was replaced while work for the old one was under way.
extern const base::Error kAccountChanged;

// The environment variable that moves the state directory.
inline constexpr std::string_view kStateDirEnv = "TINDRELL_CLIENT_STATE_DIR";

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kPeersFile = "peers.json";
// The keys of machines removed on this PC, so that bringing the machine list
// back from the relays does not resurrect them. Pairing or approving a
// machine again takes it off. Oldest first, at most kRemovedPeersKept.
inline constexpr std::string_view kRemovedPeersFile = "removed-peers.json";
inline constexpr std::size_t kRemovedPeersKept = 1000;
// The account's display name, plain text (written by the app's profile).
inline constexpr std::string_view kClientNameFile = "client_name";
// Present only while an account replacement is being applied; see
// Store::ReplaceAccount.
inline constexpr std::string_view kReplaceJournalFile = "account-replace.json";

// The stored record of a paired machine, as kept in peers.json.
struct PeerRecord {
  int schema = 0;
  std::string peer_pubkey;  // 64 lower-case hex digits; the record's identity
  std::string name;
  std::string role;       // "agent" for every record the client creates
  std::string paired_at;  // RFC 3339, UTC, whole seconds
  int proto_version = 0;
  std::vector<std::string> capabilities;
  std::string last_seen;  // RFC 3339, UTC, whole seconds
  bool skip_sas = false;
  std::string os;
  std::vector<std::string> tags;
  std::string availability;  // "always", "signed-in" or empty

  template <class F>
  void Fields(F&& f) {
    f("schema", schema);
    f("peer_pubkey", peer_pubkey);
    f("name", name);
    f("role", role);
    f("paired_at", paired_at);
    f("proto_version", proto_version);
    f("capabilities", capabilities);
    f("last_seen", last_seen);
    f("skip_sas", skip_sas, proto::Omit::Empty);
    f("os", os, proto::Omit::Empty);
    f("tags", tags, proto::Omit::Empty);
    f("availability", availability, proto::Omit::Empty);
  }

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// Everything an import puts in place of the current account. Files it does
// not name (forwards, port pins, the log, dismissed approvals, ...) are kept.
struct AccountReplacement {
  const nostr::Identity* identity = nullptr;  // required
  // The machine list; none removes peers.json, an empty list is written as [].
  std::optional<std::vector<PeerRecord>> peers;
  // The settings.json text to put in place; none keeps settings.json as it
  // is, an empty text removes it.
  std::optional<std::string> settingsText;
  // The display name for client_name; none keeps the file as it is.
  std::optional<std::string> clientName;
};

// Called after each step of a replacement with the step's name: "stage
// <file>", "commit", "apply <file>", "finish". Tests stop the process there.
using ReplaceHook = std::function<void(std::string_view step)>;

// Finishes a replacement a crash interrupted after its commit point, so the
// directory holds the new account whole. Before the commit point there is
// nothing to do: the old files were never touched. OpenStore runs this.
base::Error RecoverAccountReplacement(const std::string& dir);

// RFC 3339 in UTC: whole seconds ("2026-12-15T05:08:26Z"), and with the
// fraction to the nanosecond, trailing zeros dropped ("...26.1234Z").
std::string FormatTimeSeconds(base::WallTime t);
std::string FormatTimeNano(base::WallTime t);

// dir joined with a file name, with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// Replaces dir/name with `text` the way every state file is written: a
// private (0600) temporary file in the same directory, flushed to disk, then
// renamed over the old file. A failure at any step leaves the old file as it
// was and removes the temporary one.
base::Error WriteStateFile(const std::string& dir, std::string_view name, std::string_view text);

// $TINDRELL_CLIENT_STATE_DIR when set and non-empty, else ".tindrell" in the
// user's home directory, else the relative ".tindrell".
std::string DefaultDir();

class Store;

// Opens (creating with mode 0700, parents included) the state directory;
// an empty dir means DefaultDir(). The path is made absolute. Reads nothing.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& dir = "");

class Store {
 public:
  explicit Store(std::string absolute_dir) : dir_(std::move(absolute_dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const;

  // True when identity.json can be read and parsed.
  bool HasIdentity() const;
  // The account key pair. The first call on a directory without
  // identity.json creates the account.
  base::Result<nostr::Identity> Identity();
  // Replaces the account key; a different key also forgets the machine list,
  // which belongs to the old account.
  base::Error SetIdentity(const nostr::Identity& id);
  // Replaces the account key, machines and the named settings files as one
  // change: a crash or kill at any moment leaves either all of the old files
  // or all of the new ones, never a mix and never no key.
  //
  // Every new file is first written beside the old one under a staging
  // name (".replace.<file>", atomically, flushed). Then the journal
  // kReplaceJournalFile, naming the files to rename and to remove, is
  // renamed into place: that rename is the commit point. The staged files
  // are then renamed over their targets, the removals made, and the journal
  // deleted. RecoverAccountReplacement redoes these idempotent steps when it
  // finds a journal; without a journal the old files stand, and staging
  // names left by an interrupted attempt are cleared at the next one.
  // Runs under the store's lock and the state directory's, so no
  // read-modify-write of the machine list, in this process or another, can
  // write the old list back over the new one.
  base::Error ReplaceAccount(const AccountReplacement& r, const ReplaceHook& hook = {});

  // All records, by paired_at then peer_pubkey. No file: an empty list.
  base::Result<std::vector<PeerRecord>> Peers() const;
  // The machine named by hex key (any case), exact name, or npub. Not found
  // is an empty optional, not an error.
  base::Result<std::optional<PeerRecord>> Peer(std::string_view query) const;
  base::Error AddPeer(PeerRecord r);
  base::Error UpsertPeer(PeerRecord r);
  base::Error SetPeers(const std::vector<PeerRecord>& list);
  // Read-modify-write of the machine list under the store's lock, so that a
  // change made meanwhile (a pairing, an approval) is never overwritten. The
  // list is written only when `edit` returns true.
  // With `generation`, nothing is written when the account was replaced
  // since that generation was read (the error carries kAccountChanged):
  // work begun for the old account must not add its machines to the new one.
  // A replacement by another process is seen by its key: identity.json no
  // longer holds the key this Store first read (or put in place) in this
  // generation.
  base::Error UpdatePeers(const std::function<bool(std::vector<PeerRecord>&)>& edit,
                          std::optional<std::uint64_t> generation = std::nullopt);
  // Counts the account replacements this Store made; it changes at the
  // commit point, before any file of the new account is in place.
  std::uint64_t AccountGeneration() const { return generation_.load(); }
  // A default (epoch) time means now.
  base::Error TouchPeer(std::string_view pubkey, base::WallTime at = {});
  base::Error RememberAvailability(std::string_view pubkey, std::string_view availability);
  // Removes the machine and notes its key in kRemovedPeersFile first (when
  // that fails, nothing is removed).
  base::Error RevokePeer(std::string_view query);
  // The keys removed on this PC; a missing or damaged record reads as none.
  std::vector<std::string> RemovedPeers() const;

  // The clock behind "now" (tests move a manual one).
  void SetClock(base::NowFunc now) { now_ = std::move(now); }

 private:
  struct IdentityFile;
  base::Result<nostr::Identity> LoadIdentity();
  base::Result<std::string> ReadFile(std::string_view name) const;
  base::Result<IdentityFile> ReadIdentityFile() const;
  base::Result<std::vector<PeerRecord>> LoadPeers() const;  // file order
  base::Error WriteFile(std::string_view name, const std::string& text) const;
  base::Error WritePeers(const std::vector<PeerRecord>& list) const;
  base::Error SaveIdentity(const nostr::Identity& id) const;
  base::Result<std::string> IdentityText(const nostr::Identity& id) const;
  // Notes (removed) or drops (not removed) a key in kRemovedPeersFile.
  base::Error writeRemoved(const std::string& pk, bool removed) const;
  base::WallTime Now() const { return now_ ? now_() : base::SystemNow(); }

  std::string dir_;
  base::NowFunc now_;
  // Held around every read-modify-write of peers.json and around creating
  // or replacing the identity; the state directory's lock is taken inside
  // it, for the other processes.
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> generation_{0};
  // The account's key as this Store first saw it in the current generation
  // (guarded by mu_); empty until then.
  std::string accountKey_;
};

}  // namespace tindrell::state
