/*
 * Installs a tagged release over the program's own executable and holds the matching signing
 * helpers. Install downloads a checksum list, verifies its signature when a release key is set,
 * then downloads the asset and compares its SHA-256 with the listed one. Only then does swap write
 * the bytes to a temporary file beside the executable and hand it to replace, which moves the old
 * binary aside and renames the new one into its place. That order matters: the signature covers
 * the list, and the list in turn vouches for the asset. Failures come back as Error values that
 * test true when something went wrong.
 */
#include "selfupdate/install.hpp"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/hex.hpp"
#include "base/utf8path.hpp"
#include "crypto/crypto.hpp"
#include "net/http.hpp"
#include "platform/fs.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/sums.hpp"
#include "selfupdate/version.hpp"

namespace tindrell::selfupdate {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

// While this is null, step does nothing. When set, a successful swap reports "created", "half
// written", "synced", "closed", "moved aside" and "in place", in that order; a failure cuts the
// sequence short.
void (*detail::stepHook)(const char* step) = nullptr;

namespace {

void step(const char* name) {
  if (detail::stepHook != nullptr) detail::stepHook(name);
}

const char* const kSums = "SHA256SUMS";
const char* const kSumsSig = "SHA256SUMS.sig";

#ifndef TINDRELL_RELEASE_KEY
#define TINDRELL_RELEASE_KEY ""
#endif

crypto::Hash32 sha256(std::string_view data) {
  return crypto::Sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The cast to unsigned char is needed because std::isspace has undefined behaviour for negative
// values other than EOF, which a plain char can hold.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whether `sigText` (hex) is the release key's signature of the sums.
Error checkSignature(const std::string& keyHex, std::string_view sums, std::string_view sigText,
                     const std::string& tag) {
  auto key = base::HexDecode(keyHex);
  if (!key || key->size() != 32 || !crypto::ValidXOnlyPublicKey(crypto::ByteView(key->data(), key->size()))) {
    return Error::New("selfupdate: this build's release key is not a public key");
  }
  // Only the signature text is trimmed, because signSums ends its output with a newline.
  const std::string hex = trimmed(sigText);
  auto sig = base::HexDecode(hex);
  const crypto::Hash32 digest = sha256(sums);
  if (!sig || sig->size() != 64 ||
      !crypto::SchnorrVerify(crypto::ByteView(key->data(), key->size()), crypto::ByteView(digest.data(), digest.size()),
                             crypto::ByteView(sig->data(), sig->size()))) {
    return Error::New(std::string("selfupdate: ") + kSums + " of " + tag +
                      " is not signed by this build's release key; the update is refused");
  }
  return {};
}

std::string base36(std::uint64_t n) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The loop body runs at least once, so 0 gives "0" rather than an empty string. For 36 it first
  // puts down "0", then inserts "1" in front, giving "10".
  do {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// The tag reaches a URL path; one from a hostile listing must not move it.
Error checkTag(const std::string& tag) {
  if (usableTag(tag)) return {};
  return Error::New("selfupdate: " + base::Quote(tag) + " is not a release tag");
}

std::string dirOf(const std::string& path) {
  const fs::path p = base::PathFromUtf8(path).parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  return p.empty() ? std::string(".") : base::PathToUtf8(p);
}

// Creates a real file where swap will later create its own, with the same prefix, so the answer
// comes from the file system itself rather than from reading permission bits.
Error checkWritable(const std::string& dir) {
  auto probe = platform::TempFile::Create(dir, ".tindrell-update-");
  if (!probe) {
    return Error::WithCause("selfupdate: the program's folder " + dir +
                                " cannot be written by this user, so the update cannot be installed there (" +
                                probe.error().Text() + ")",
                            probe.error());
  }
  // The path is copied first because reset destroys the object that holds it. The removal ignores
  // errors, so a file that is already gone does no harm.
  const std::string path = (*probe)->path();
  probe->reset();
  std::error_code ec;
  fs::remove(base::PathFromUtf8(path), ec);
  return {};
}

}  // namespace

std::string builtInReleaseKey() { return TINDRELL_RELEASE_KEY; }

namespace {

Result<crypto::SecretKey> signingKey(std::string_view skHex) {
  auto raw = base::HexDecode(trimmed(skHex));
  if (!raw || raw->size() != 32) return Error::New("selfupdate: the signing key is not 64 hex digits");
  auto sk = crypto::SecretKey::FromBytes(crypto::ByteView(raw->data(), raw->size()));
  // The decoded bytes are wiped before sk is tested, so a key that FromBytes rejects is cleared
  // from this buffer too.
  base::SecureZero(*raw);
  if (!sk) return Error::New("selfupdate: the signing key is not a secret key");
  return sk;
}

}  // namespace

// Returns the hex signature in the form checkSignature reads from SHA256SUMS.sig. The list must be
// published byte for byte as it was signed.
Result<std::string> signSums(std::string_view sums, std::string_view skHex) {
  auto sk = signingKey(skHex);
  if (!sk) return sk.error();
  const auto sig = crypto::SchnorrSign(*sk, sha256(sums));
  return base::HexEncode(sig.data(), sig.size()) + "\n";
}

// Derives the public half as hex, the form checkSignature expects for its key.
Result<std::string> releaseKeyFor(std::string_view skHex) {
  auto sk = signingKey(skHex);
  if (!sk) return sk.error();
  const auto pub = crypto::XOnlyPublicKey(*sk);
  return base::HexEncode(pub.data(), pub.size());
}

// A 64-bit x86 Linux build gives "tindrell-client-gui-linux-amd64", and the Windows one
// "tindrell-client-gui-windows-amd64.exe". When used as the asset in Options, the name must equal
// an entry in SHA256SUMS, or Install stops with "not listed".
std::string assetName() {
#if defined(_WIN32)
  const std::string os = "windows";
  const std::string ext = ".exe";
#else
  const std::string os = "linux";
  const std::string ext;
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const std::string arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const std::string arch = "arm64";
#else
  const std::string arch = "unknown";
#endif
  return "tindrell-client-gui-" + os + "-" + arch + ext;
}

// Fetches one file of a release into memory. Empty settings fall back to those from the
// environment, and a zero or negative timeout becomes ten minutes. The tag is checked here as well
// as in Install, so no URL is built from an unchecked one.
Result<std::string> Options::download(const base::Context& ctx, const std::string& tag, const std::string& name) const {
  if (Error e = checkTag(tag)) return e;
  const ReleaseSettings defaults = ReleaseSettings::FromEnvironment();
  const std::string base = downloadBase.empty() ? defaults.downloadBase : downloadBase;
  const std::string repo = repository.empty() ? defaults.repository : repository;
  net::HttpRequest req;
  req.url = base + "/" + repo + "/releases/download/" + tag + "/" + name;
  req.headers = {{"User-Agent", "tindrell-client"}};
  req.timeout = timeout.count() > 0 ? timeout : std::chrono::minutes(10);
  req.maxBody = kMaxAssetBytes;
  req.download = true;
  // The release host answers every download with a redirect to a separate
  // download host.
  req.maxRedirects = kMaxDownloadRedirects;
  auto resp = net::HttpDo(ctx, req);
  if (!resp) {
    if (resp.error().Is(net::kHttpBodyTooLarge)) {
      return Error::WithCause(
          "selfupdate: " + name + " is larger than " + std::to_string(kMaxAssetBytes) + " bytes", resp.error());
    }
    return resp.error();
  }
  // Any status other than 200 is an error, so the body of an error page is never returned as file
  // content.
  if (resp->status != 200) return Error::New("selfupdate: " + name + ": HTTP " + std::to_string(resp->status));
  return std::move(resp->body);
}

Error Options::Install(const base::Context& ctx, const std::string& tag) const {
  if (asset.empty()) return Error::New("selfupdate: no asset name for this build");
  if (Error e = checkTag(tag)) return e;
  auto log = logger ? logger : base::Log();
  std::string exe = exePath;
  if (exe.empty()) {
    auto own = ownExecutable();
    if (!own) return own.error();
    exe = *own;
  }
  // A system-wide install is often read-only for its user: say so before
  // any download, instead of failing once the new program is here.
  if (Error e = checkWritable(dirOf(exe))) return e;
  auto sums = download(ctx, tag, kSums);
  if (!sums) return Error::Wrap(std::string("selfupdate: cannot fetch ") + kSums, sums.error());
  // A releaseKey that is set takes precedence over the built-in one, even when it is empty. An
  // empty key skips both the signature download and its check.
  const std::string key = releaseKey ? *releaseKey : builtInReleaseKey();
  if (!key.empty()) {
    auto sig = download(ctx, tag, kSumsSig);
    if (!sig) {
      return Error::Wrap(std::string("selfupdate: cannot fetch ") + kSumsSig + " (this build installs signed releases only)",
                         sig.error());
    }
    // This has to come before ParseSums, so that with a key set no entry of an unverified list is
    // used.
    if (Error e = checkSignature(key, *sums, *sig, tag)) return e;
  }
  const auto listed = ParseSums(*sums);
  const auto it = listed.find(asset);
  if (it == listed.end()) {
    return Error::New("selfupdate: " + asset + " is not listed in " + kSums + " for " + tag);
  }
  auto data = download(ctx, tag, asset);
  if (!data) return data.error();
  const auto digest = sha256(*data);
  // The digests are compared as text, so the values from ParseSums must use the same letter case
  // as HexEncode.
  if (base::HexEncode(digest.data(), digest.size()) != it->second) {
    return Error::New("selfupdate: checksum mismatch for " + asset + " at " + tag);
  }
  log->Info("selfupdate: replacing the binary",
            {{"exe", exe}, {"tag", tag}, {"bytes", static_cast<std::int64_t>(data->size())}});
  if (Error e = selfupdate::swap(exe, *data)) {  // not std::swap
    log->Error("selfupdate: could not replace the binary", {{"err", e}, {"exe", exe}, {"tag", tag}});
    return e;
  }
  log->Info("selfupdate: binary replaced", {{"exe", exe}, {"tag", tag}});
  return {};
}

// Each stage runs only while e is still clear, so the first failure skips the rest but still
// reaches the cleanup at the end. The temporary file sits in the executable's own folder, which
// lets the final step be a rename within one directory instead of a copy.
Error swap(const std::string& exe, std::string_view data) {
  auto tmp = platform::TempFile::Create(dirOf(exe), ".tindrell-update-");
  if (!tmp) return tmp.error();
  const std::string path = (*tmp)->path();
  step("created");
  // Writing in two parts gives the hook a point at which the file is incomplete. Five bytes are
  // split into 2 and 3; for a single byte the first part is empty.
  Error e = (*tmp)->Write(data.substr(0, data.size() / 2));
  if (!e) step("half written");
  if (!e) e = (*tmp)->Write(data.substr(data.size() / 2));
  // The contents are flushed before the rename, so that the executable's name does not come to
  // refer to data still waiting to be written.
  if (!e) e = (*tmp)->Sync();
  if (!e) step("synced");
  if (!e) {
    // The program keeps the permissions it was installed with; 0755 only
    // when they cannot be read.
    std::error_code ec;
    fs::perms mode = fs::status(base::PathFromUtf8(exe), ec).permissions();
    if (ec || mode == fs::perms::unknown) mode = fs::perms(0755);
    fs::permissions(base::PathFromUtf8(path), mode & fs::perms::mask, ec);
    if (ec) e = Error::New("chmod " + path + ": " + ec.message());
  }
  // The file is closed before replace renames it, since Windows can refuse to rename a file that
  // is still open.
  if (!e) e = (*tmp)->Close();
  if (!e) step("closed");
  if (!e) e = replace(exe, path);
  tmp->reset();
  std::error_code ec;
  fs::remove(base::PathFromUtf8(path), ec);  // after a replace there is nothing left to remove
  return e;
}

// Between the two moves no file exists under the name exe. If the second move fails, the old
// binary is renamed back, and the error returned still carries the reason the update failed. After
// a success the old binary stays under its ".old-" name until a later sweep.
Error replace(const std::string& exe, const std::string& newPath) {
  // Sweeping comes first, so it clears leftovers of earlier updates but not the binary about to be
  // moved aside.
  sweepOldBinaries(exe);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The time in nanoseconds gives each update its own suffix, so a leftover that could not be
  // deleted does not block the next move.
  const std::string aside =
      exe + ".old-" + base36(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  if (Error e = detail::moveAside(exe, aside)) {
    return Error::Wrap("selfupdate: cannot move the running binary aside", e);
  }
  step("moved aside");
  Error put = detail::putInPlace(newPath, exe);
  if (!put) {
    step("in place");
    return {};
  }
  Error back = platform::RenameReplace(aside, exe);
  if (!back) return Error::Wrap("selfupdate: cannot install the update", put);
  return Error::WithCause("selfupdate: could not install the update (" + put.Text() +
                              ") AND could not restore the original binary (" + back.Text() + ") — it is at " + aside,
                          put);
}

// Deletion is best effort and reports nothing. For an executable named "app" it removes "app.old"
// and files starting with "app.old-", such as "app.old-k3", but leaves "app.older" alone.
void sweepOldBinaries(const std::string& exe) {
  std::error_code ec;
  fs::remove(base::PathFromUtf8(exe + ".old"), ec);
  const std::string prefix = base::PathToUtf8(base::PathFromUtf8(exe).filename()) + ".old-";
  // Constructing the iterator resets ec, so a failed removal above does not stop the scan. Errors
  // inside the loop go to ec2 for the same reason: one file that cannot be deleted must not end
  // it.
  for (fs::directory_iterator it(base::PathFromUtf8(dirOf(exe)), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    if (base::PathToUtf8(it->path().filename()).rfind(prefix, 0) == 0) fs::remove(it->path(), ec2);
  }
}

}  // namespace tindrell::selfupdate
