// Moving an account between PCs: the passphrase-protected backup file (the
// account key, the paired machines, the relays and the settings) and every
// form of key the operator may paste instead (nsec, 64 hex digits, a NIP-49
// encrypted key). Nothing here writes to the state directory: the caller
// decides what an import replaces.
//
// A backup is outside input, and its scrypt parameters decide how much
// memory and time opening it takes. Costs above `ImportLimits` are refused
// before anything is derived, so a damaged or hostile file cannot ask for
// gigabytes. Both calls take about a second at this client's own cost: run
// them off the user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/store.hpp"
#include "nostr/identity.hpp"

namespace tindrell::state {

inline constexpr std::string_view kBackupKind = "tindrell-backup";

// The largest file an import reads. A backup of 100,000 machines, each with
// every capability, a 40-character name and three tags, is about 70 MiB.
inline constexpr std::size_t kMaxBackupFileBytes = std::size_t{96} << 20;

// The outer document of a backup file, in the order it is written.
struct Backup {
  std::int64_t v = 0;
  std::string kind;
  std::int64_t created_at = 0;
  std::string pub;
  std::string kdf;
  std::uint64_t n = 0;
  std::uint64_t r = 0;
  std::uint64_t p = 0;
  base::Bytes salt;
  base::Bytes nonce;
  base::Bytes payload;

  template <class F>
  void Fields(F&& f) {
    f("v", v);
    f("kind", kind);
    f("created_at", created_at);
    f("pub", pub);
    f("kdf", kdf);
    f("n", n);
    f("r", r);
    f("p", p);
    f("salt", salt);
    f("nonce", nonce);
    f("payload", payload);
  }
};

struct ImportResult {
  nostr::IdentityPtr Identity;
  std::vector<PeerRecord> Peers;
  std::vector<std::string> Relays;  // returned, never applied
  std::map<std::string, std::string> Settings;
};

// The largest scrypt work an import attempts. 128·N·r bytes of memory:
// 1 GiB allows eight times this client's own cost (N 2^17, r 8).
struct ImportLimits {
  std::uint64_t maxMemory = std::uint64_t{1} << 30;
  std::uint64_t maxP = 16;
};

// The file bytes of a backup: two-space indentation, no trailing newline.
// `peers` null means the machine list could not be read.
base::Result<std::string> ExportBundleWithSettings(const nostr::Identity& id, const std::vector<PeerRecord>* peers,
                                                   const std::vector<std::string>& relays,
                                                   const std::map<std::string, std::string>& settings,
                                                   std::string_view passphrase);

// A chosen file's contents or pasted text: a backup (this client's or the
// macOS client's), an ncryptsec, an nsec (also without its leading "n") or
// 64 hex digits. A plain key ignores the passphrase.
base::Result<ImportResult> Import(std::string_view input, std::string_view passphrase,
                                  const ImportLimits& limits = {});

base::Result<ImportResult> importBundle(std::string_view passphrase, const Backup& b,
                                        const ImportLimits& limits = {});
base::Result<ImportResult> importMacOSBundle(std::string_view passphrase, const Backup& b,
                                             const ImportLimits& limits = {});
bool isMacOSBundle(const Backup& b);
base::Result<ImportResult> importNcryptsec(std::string_view text, std::string_view passphrase,
                                           const ImportLimits& limits = {});
// The 32-byte secret key inside a decoded ncryptsec.
base::Result<base::Bytes> openNcryptsec(const base::Bytes& data, std::string_view passphrase,
                                        const ImportLimits& limits = {});

// The contents of a file chosen for import: a regular file (links
// followed) of at most kMaxBackupFileBytes. A directory, a device or a pipe
// is refused without being read, a larger file in one line; a missing file
// carries platform::kNotExist.
base::Result<std::string> ReadBackupFile(const std::string& path);

// Puts an exported backup at `path` (mode 0600), replacing what is there:
// written to a temporary file in the same folder, flushed and renamed into
// place, so a failure (a full disk) leaves the old file or nothing, never a
// part of a backup, and removes the temporary file.
base::Error WriteBackupFile(const std::string& path, std::string_view bytes);

// The account's npub without its leading "n" ("pub1…").
base::Result<std::string> publicID(const nostr::Identity& id);

}  // namespace tindrell::state
