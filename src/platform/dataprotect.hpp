// Per-user data protection for secrets kept at rest (the account key, relay
// provider secrets): sealed bytes open only for the same user on the same
// computer.
//
// Windows: the data-protection API (DPAPI) bound to the signed-in user.
// Linux: AES-256-GCM under a random 32-byte wrapping key that the desktop's
// Secret Service keeps; where no Secret Service answers (headless machines,
// CI) the wrapping key lives in a 0600 file under the user's data directory
// ($XDG_DATA_HOME or ~/.local/share, then "tindrell/"), deliberately outside
// the state directory so a copy of that directory alone does not carry the
// key. The fallback is announced once per process with a warning in the log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "crypto/crypto.hpp"

namespace tindrell::platform {

// What keeps the key that protects secrets on this computer, for the texts
// that tell the user what their secrets are protected by.
enum class ProtectionKeeper {
  WindowsSignIn,  // the data-protection API, bound to the Windows sign-in
  LoginKeyring,   // a key held by the desktop's Secret Service (login keyring)
  KeyFile,        // a key in a 0600 file under the user's data directory
};
struct ProtectionInUse {
  ProtectionKeeper keeper;
  std::string keyFile;  // the key file's path, for KeyFile
};
// The keeper sealing uses here. Asks the Secret Service no more than sealing
// does (once per process at most) and creates no key.
ProtectionInUse DataProtectionInUse();

// Seals `plain` for the current user.
base::Result<base::Bytes> ProtectData(crypto::ByteView plain);
// Opens what ProtectData sealed; fails for another user's or computer's data
// and for anything altered.
base::Result<base::Bytes> UnprotectData(crypto::ByteView sealed);

// The text form used inside JSON files: this marker followed by the standard
// base64 of the sealed bytes. The marker cannot begin a 64-hex-digit key, so
// older files holding a key in the clear stay distinguishable.
inline constexpr std::string_view kProtectedTextPrefix = "protected:v1:";

bool IsProtectedText(std::string_view text);
base::Result<std::string> ProtectText(std::string_view plain);
// Fails unless `text` carries the marker. The caller should SecureZero the
// result once done with it.
base::Result<std::string> UnprotectText(std::string_view text);

}  // namespace tindrell::platform
