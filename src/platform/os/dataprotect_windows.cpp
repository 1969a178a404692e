#if defined(_WIN32)

#include <string>

#include "platform/dataprotect.hpp"
#include "platform/os/win_util.hpp"

// After windows.h (pulled in by win_util.hpp); declares CryptProtectData.
#include <wincrypt.h>

// The build links crypt32; MSVC can also be told here.
#if defined(_MSC_VER)
#pragma comment(lib, "crypt32.lib")
#endif

namespace tindrell::platform {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

// Extra entropy bound into every blob, so another program of the same user
// calling CryptUnprotectData without it cannot open ours.
constexpr char kEntropy[] = "tindrell data protection v1";

DATA_BLOB EntropyBlob() {
  DATA_BLOB b;
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
  b.cbData = static_cast<DWORD>(sizeof kEntropy - 1);
  return b;
}

}  // namespace

ProtectionInUse DataProtectionInUse() { return {ProtectionKeeper::WindowsSignIn, {}}; }

Result<Bytes> ProtectData(crypto::ByteView plain) {
  DATA_BLOB in;
  in.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(plain.data));
  in.cbData = static_cast<DWORD>(plain.size);
  DATA_BLOB entropy = EntropyBlob();
  DATA_BLOB out{};
  // No CRYPTPROTECT_LOCAL_MACHINE: bound to the signed-in user. UI_FORBIDDEN:
  // this runs on background work too and must never pop a prompt.
  if (!::CryptProtectData(&in, L"Tindrell", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New("dataprotect: CryptProtectData: " + win::ErrorText(::GetLastError()));
  }
  Bytes sealed(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

Result<Bytes> UnprotectData(crypto::ByteView sealed) {
  if (sealed.size == 0) return Error::New("dataprotect: protected data is too short");
  DATA_BLOB in;
  in.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(sealed.data));
  in.cbData = static_cast<DWORD>(sealed.size);
  DATA_BLOB entropy = EntropyBlob();
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New("dataprotect: CryptUnprotectData: " + win::ErrorText(::GetLastError()));
  }
  Bytes plain(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace tindrell::platform

#endif  // _WIN32
