#if !defined(_WIN32)

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/detached.hpp"
#include "base/log.hpp"
#include "crypto/crypto.hpp"
#include "platform/dataprotect.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

#if defined(TINDRELL_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace tindrell::platform {

using base::Bytes;
using base::Error;
using base::Result;
using crypto::Hash32;

namespace {

// Bound into every seal as associated data, so a blob sealed by another
// program under a shared key is not taken for ours.
constexpr std::string_view kAad = "tindrell data protection v1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "wrapping.key";

// A wrapping key that wipes itself.
struct Key {
  Hash32 bytes{};
  ~Key() { base::SecureZero(bytes.data(), bytes.size()); }
};

// Serialises key resolution: two threads protecting at once must not each
// create a different key.
std::mutex g_mu;
std::atomic<bool> g_warned{false};

// ---- Secret Service ---------------------------------------------------------

enum class SsStatus { Unusable, Missing, Found };

#if defined(TINDRELL_HAVE_LIBSECRET)

const SecretSchema kSchema = {
    "org.tindrell.Client.WrappingKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* kPurpose = "wrapping-key";

// D-Bus activation of a keyring daemon, or a keyring prompt nobody answers,
// can block for a long time; every call is made on its own thread and given
// up (cancelled and abandoned) after this long.
constexpr auto kSsTimeLimit = std::chrono::seconds(4);

// After one failure or time-out the Secret Service is not asked again in
// this process, so a dead bus costs one time limit, not one per secret.
bool g_ss_gave_up = false;
std::optional<Hash32> g_ss_key;  // guarded by g_mu

struct SsCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  std::string value;
  GCancellable* cancellable = g_cancellable_new();
  ~SsCall() {
    base::SecureZero(value);
    g_object_unref(cancellable);
  }
};

enum class Outcome { Ok, Failed, TimedOut };

// Runs fn(call) on its own thread and waits at most kSsTimeLimit. On failure
// `why` receives the error text (never a secret).
template <class F>
Outcome RunGuarded(const std::shared_ptr<SsCall>& call, F fn, std::string* why) {
  base::StartDetached([call, fn] {
    fn(*call);
    std::lock_guard lk(call->mu);
    call->done = true;
    call->cv.notify_all();
  });
  std::unique_lock lk(call->mu);
  if (!call->cv.wait_for(lk, kSsTimeLimit, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    return Outcome::TimedOut;
  }
  if (call->failed) {
    *why = call->value;
    return Outcome::Failed;
  }
  return Outcome::Ok;
}

bool SsAvailable() {
  // Without a session bus address libsecret would try to autolaunch one.
  return !g_ss_gave_up && !GetEnv("DBUS_SESSION_BUS_ADDRESS").empty();
}

void SsGiveUp(std::string_view why, std::string_view detail) {
  g_ss_gave_up = true;
  base::Log()->Info("Secret Service not usable", {{"why", why}, {"err", detail}});
}

SsStatus SsLookup(Key* out) {
  if (g_ss_key) {
    out->bytes = *g_ss_key;
    return SsStatus::Found;
  }
  if (!SsAvailable()) return SsStatus::Unusable;
  auto call = std::make_shared<SsCall>();
  std::string why;
  const Outcome outcome = RunGuarded(call, [](SsCall& c) {
    GError* gerr = nullptr;
    gchar* pw = secret_password_lookup_sync(&kSchema, c.cancellable, &gerr, "purpose", kPurpose, nullptr);
    if (gerr != nullptr) {
      c.failed = true;
      c.value = gerr->message ? gerr->message : "unknown error";
      g_error_free(gerr);
    } else if (pw != nullptr) {
      c.value = pw;
      secret_password_free(pw);
    }
  }, &why);
  if (outcome != Outcome::Ok) {
    SsGiveUp(outcome == Outcome::Failed ? "lookup failed" : "lookup timed out", why);
    return SsStatus::Unusable;
  }
  std::lock_guard lk(call->mu);
  if (call->value.empty()) return SsStatus::Missing;
  auto raw = base::HexDecode(call->value);
  if (!raw || raw->size() != out->bytes.size()) {
    // Someone else's item under our schema; leave it alone and use the file.
    if (raw) base::SecureZero(*raw);
    SsGiveUp("stored key is not 32 bytes of hex", "");
    return SsStatus::Unusable;
  }
  std::copy(raw->begin(), raw->end(), out->bytes.begin());
  base::SecureZero(*raw);
  g_ss_key = out->bytes;
  return SsStatus::Found;
}

bool SsStore(const Key& key) {
  if (!SsAvailable()) return false;
  auto call = std::make_shared<SsCall>();
  call->value = base::HexEncode(key.bytes.data(), key.bytes.size());
  std::string why;
  const Outcome outcome = RunGuarded(call, [](SsCall& c) {
    GError* gerr = nullptr;
    const gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT,
                                                       "Tindrell Client data protection key", c.value.c_str(),
                                                       c.cancellable, &gerr, "purpose", kPurpose, nullptr);
    base::SecureZero(c.value);
    if (gerr != nullptr) {
      c.failed = true;
      c.value = gerr->message ? gerr->message : "unknown error";
      g_error_free(gerr);
    } else if (!stored) {
      c.failed = true;
    }
  }, &why);
  if (outcome != Outcome::Ok) {
    SsGiveUp(outcome == Outcome::Failed ? "store failed" : "store timed out", why);
    return false;
  }
  g_ss_key = key.bytes;
  return true;
}

#else

SsStatus SsLookup(Key*) { return SsStatus::Unusable; }
bool SsStore(const Key&) { return false; }

#endif  // TINDRELL_HAVE_LIBSECRET

// ---- key file -----------------------------------------------------------------

Result<std::string> KeyFileDir() {
  const std::string data = UserDataDir();
  if (data.empty()) return Error::New("dataprotect: no home directory for the key file");
  return data + "/tindrell";
}

void WarnFileKeyOnce(const std::string& path) {
  if (!g_warned.exchange(true)) {
    base::Log()->Warn("no Secret Service; secrets are protected with a key file", {{"path", path}});
  }
}

// The key in the file, or nothing when there is no file.
Result<std::optional<Hash32>> ReadKeyFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(kNotExist)) return std::optional<Hash32>();
    return Error::Wrap("dataprotect: read key file", data.error());
  }
  if (data->size() != Hash32().size()) {
    base::SecureZero(*data);
    // Never replaced: whatever was sealed under it would be lost for good.
    return Error::New("dataprotect: key file " + path + " is damaged (" + std::to_string(data->size()) +
                      " bytes, want 32)");
  }
  Hash32 key{};
  std::copy(data->begin(), data->end(), key.begin());
  base::SecureZero(*data);
  return std::optional<Hash32>(key);
}

// Creates the key file without ever replacing one: the new key is written to
// a temporary file and linked into place, so a concurrent creator's key wins
// and is the one returned.
Result<Hash32> CreateKeyFile(const std::string& dir, const std::string& path) {
  if (Error e = MakeDirs(dir)) return Error::Wrap("dataprotect: key directory", e);
  Key key;
  crypto::RandomFill(key.bytes.data(), key.bytes.size());
  auto tmp = TempFile::Create(dir, std::string(".") + kKeyFileName + ".tmp");
  if (!tmp) return Error::Wrap("dataprotect: create key file", tmp.error());
  const std::string tmp_path = (*tmp)->path();
  Error e = (*tmp)->SetPrivateMode();
  if (!e) e = (*tmp)->Write(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  if (!e) e = (*tmp)->Sync();
  if (!e) e = (*tmp)->Close();
  if (e) {
    RemoveFile(tmp_path);
    return Error::Wrap("dataprotect: write key file", e);
  }
  const bool linked = ::link(tmp_path.c_str(), path.c_str()) == 0;
  const int link_err = errno;
  RemoveFile(tmp_path);
  if (!linked && link_err != EEXIST) {
    return Error::New("dataprotect: create key file " + path + ": " + std::strerror(link_err));
  }
  if (linked) return key.bytes;
  auto existing = ReadKeyFile(path);
  if (!existing) return existing.error();
  if (!*existing) return Error::New("dataprotect: key file " + path + " vanished while being created");
  return **existing;
}

Bytes Seal(const Hash32& key, crypto::ByteView plain) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  crypto::RandomFill(nonce.data(), nonce.size());
  Bytes out(nonce.begin(), nonce.end());
  const Bytes sealed = crypto::AesGcmSeal(key, nonce, plain, kAad);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<Bytes> Open(const Hash32& key, crypto::ByteView blob) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::copy(blob.data, blob.data + kNonceSize, nonce.begin());
  auto plain = crypto::AesGcmOpen(key, nonce, crypto::ByteView(blob.data + kNonceSize, blob.size - kNonceSize), kAad);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

ProtectionInUse DataProtectionInUse() {
  std::lock_guard lk(g_mu);
  Key key;
  // A keyring that answers but holds no key yet gets one at the first seal.
  if (SsLookup(&key) != SsStatus::Unusable) return {ProtectionKeeper::LoginKeyring, {}};
  auto dir = KeyFileDir();
  return {ProtectionKeeper::KeyFile, dir ? *dir + "/" + kKeyFileName : std::string()};
}

Result<Bytes> ProtectData(crypto::ByteView plain) {
  std::lock_guard lk(g_mu);
  Key key;
  switch (SsLookup(&key)) {
    case SsStatus::Found:
      return Seal(key.bytes, plain);
    case SsStatus::Missing:
      crypto::RandomFill(key.bytes.data(), key.bytes.size());
      if (SsStore(key)) return Seal(key.bytes, plain);
      break;
    case SsStatus::Unusable:
      break;
  }
  auto dir = KeyFileDir();
  if (!dir) return dir.error();
  const std::string path = *dir + "/" + kKeyFileName;
  WarnFileKeyOnce(path);
  auto existing = ReadKeyFile(path);
  if (!existing) return existing.error();
  if (*existing) {
    key.bytes = **existing;
  } else {
    auto created = CreateKeyFile(*dir, path);
    if (!created) return created.error();
    key.bytes = *created;
  }
  return Seal(key.bytes, plain);
}

Result<Bytes> UnprotectData(crypto::ByteView sealed) {
  if (sealed.size < kNonceSize + kTagSize) return Error::New("dataprotect: protected data is too short");
  std::lock_guard lk(g_mu);
  // Data may have been sealed under either key: the file key in a session
  // without a keyring, the Secret Service key in a desktop session. Opening
  // never creates a key.
  bool had_key = false;
  Key key;
  if (SsLookup(&key) == SsStatus::Found) {
    had_key = true;
    if (auto plain = Open(key.bytes, sealed)) return std::move(*plain);
  }
  Error file_err;
  if (auto dir = KeyFileDir(); dir) {
    const std::string path = *dir + "/" + kKeyFileName;
    auto existing = ReadKeyFile(path);
    if (!existing) {
      file_err = existing.error();
    } else if (*existing) {
      had_key = true;
      WarnFileKeyOnce(path);
      key.bytes = **existing;
      if (auto plain = Open(key.bytes, sealed)) return std::move(*plain);
    }
  }
  if (file_err) return file_err;
  if (!had_key) {
    return Error::New("dataprotect: no protection key for this user on this computer");
  }
  return Error::New("dataprotect: protected data does not open with this user's key on this computer");
}

}  // namespace tindrell::platform

#endif  // !_WIN32
