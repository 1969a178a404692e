/*
 * Turns the sealed bytes of ProtectData into marked base64 text that fits in a JSON string, and
 * turns such text back by checking the marker, decoding the rest and opening it.
 */
#include "platform/dataprotect.hpp"

namespace tindrell::platform {

using base::Error;
using base::Result;

// A text shorter than the marker gives a shorter piece here and so compares unequal.
bool IsProtectedText(std::string_view text) { return text.substr(0, kProtectedTextPrefix.size()) == kProtectedTextPrefix; }

Result<std::string> ProtectText(std::string_view plain) {
  auto sealed = ProtectData(plain);
  if (!sealed) return sealed.error();
  return std::string(kProtectedTextPrefix) + base::Base64Encode(*sealed);
}

Result<std::string> UnprotectText(std::string_view text) {
  if (!IsProtectedText(text)) return Error::New("dataprotect: value is not in protected form");
  auto sealed = base::Base64Decode(text.substr(kProtectedTextPrefix.size()));
  if (!sealed) return Error::Wrap("dataprotect: decode protected value", sealed.error());
  auto plain = UnprotectData(*sealed);
  if (!plain) return plain.error();
  std::string out(base::AsText(*plain));
  base::SecureZero(*plain);
  return out;
}

}  // namespace tindrell::platform
