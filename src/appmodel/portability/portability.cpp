#include "appmodel/portability/portability.hpp"

#include <algorithm>
#include <cctype>

#include "base/timefmt.hpp"
#include "proto/unicode.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::app {

namespace {

// substr() clamps the length, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

importKind classifyImport(std::string_view text) {
  const std::string_view t = proto::TrimSpace(text);
  if (t.empty()) return importKind::unknown;
  // Only the opening is checked here, so a text classed as a backup or key can still turn out to
  // be malformed.
  if (startsWith(t, "{")) return importKind::backup;
  if (startsWith(t, "ncryptsec1")) return importKind::encryptedKey;
  if (startsWith(t, "nsec1") || startsWith(t, "sec1")) return importKind::accountKey;
  // 64 hex digits spell 32 bytes; 63 digits, or one other character, make it unknown. The cast
  // matters because isxdigit() is undefined for negative char values.
  if (t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return importKind::accountKey;
  }
  return importKind::unknown;
}

std::string_view importKindLabel(importKind k) {
  switch (k) {
    case importKind::backup: return "Backup — account, machines and settings";
    case importKind::encryptedKey: return "Encrypted account key";
    case importKind::accountKey: return "Account key";
    case importKind::unknown: break;
  }
  return "";
}

bool importKindNeedsPassphrase(importKind k) { return k == importKind::backup || k == importKind::encryptedKey; }

std::string passphraseProblem(std::string_view first, std::string_view second, bool confirm) {
  // Emptiness is tested first, so two empty fields ask for a passphrase; second is ignored unless
  // confirm is set.
  if (first.empty()) return std::string(kEnterPassphrase);
  if (confirm && first != second) return std::string(kPassphrasesDiffer);
  return "";
}

std::string defaultBackupName(std::time_t now) {
  const base::LocalTime local = base::LocalTimeOf(now);
  char buf[64];
  // A four-digit year gives 35 characters, which fit buf with the closing null.
  std::strftime(buf, sizeof buf, "tindrell-%Y-%m-%d.tindrell-backup", &local.tm);
  return buf;
}

std::string replaceQuestion(std::size_t machines) {
  return "This replaces the account on " + std::string(platform::ThisComputer()) + ", and its " + std::to_string(machines) +
         " paired machines, with the ones in the backup.\n\nThe account you are using now stops working here. If "
         "you have no backup of it, it is gone for good.\n\nContinue?";
}

std::string importedText(std::size_t machines) {
  // A count of zero gets its own text, which tells the user how to get the machines back.
  if (machines > 0) {
    return "The account from the backup is now in use, with " + std::to_string(machines) +
           " machine(s).\n\nRestart Tindrell to connect with it.";
  }
  return "Your account is restored, but no machines came with it. A key on its own does not carry your machine "
         "list. Import the backup file instead if you have one, or pair each machine again.\n\nRestart Tindrell to "
         "connect with it.";
}

}  // namespace tindrell::app
