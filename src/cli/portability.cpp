// Moving the account between PCs without a display: export writes a
// passphrase-protected backup, import puts a backup or a pasted key in place
// of the account here. A passphrase is typed at a prompt that does not echo,
// or arrives as the first line of standard input when that is a pipe, so
// that it never stands on a command line or in a file.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/hex.hpp"
#include "base/utf8path.hpp"
#include "cli/cli.hpp"
#include "state/accountimport.hpp"
#include "state/backup.hpp"
#include "state/settings.hpp"
#include "nostr/pool.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "proto/unicode.hpp"
#include "platform/ostexts.hpp"

namespace tindrell::cli {

namespace {

// Wipes the passphrase however the command ends.
struct Secret {
  std::string text;
  ~Secret() { base::SecureZero(text); }
};

base::Result<std::string> AskPassphrase(bool confirm) {
  if (!platform::StdinIsTerminal()) return platform::ReadStdinLine();
  auto first = platform::ReadSecretLine("Passphrase: ");
  if (!first || !confirm) return first;
  Secret keep{std::move(*first)};
  auto second = platform::ReadSecretLine("Confirm passphrase: ");
  if (!second) return second.error();
  Secret again{std::move(*second)};
  if (keep.text != again.text) return base::Error::New("The two passphrases do not match.");
  return std::move(keep.text);
}

bool NeedsPassphrase(std::string_view input) {
  const std::string_view t = proto::TrimSpace(input);
  return t.rfind("{", 0) == 0 || t.rfind("ncryptsec1", 0) == 0;
}

std::string MachinesText(std::size_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); }

}  // namespace

int Export(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  // Exporting must not create an account that nobody has seen.
  if (!(*store)->HasIdentity()) return Fail("there is no account here to export");
  auto id = (*store)->Identity();
  if (!id) return Fail(id.error());
  const std::string& path = o.args.at(0);
  // Whatever stands at the name (a file, a link, a device) is never read here.
  std::error_code ec;
  if (std::filesystem::symlink_status(base::PathFromUtf8(path), ec).type() != std::filesystem::file_type::not_found) {
    return Fail(base::Quote(path) + " already exists; choose a new name so that no earlier backup is lost");
  }

  auto peers = (*store)->Peers();
  auto settings = state::backupSettings((*store)->Dir());
  if (!settings) return Fail(settings.error());
  auto pass = AskPassphrase(true);
  if (!pass) return Fail(pass.error());
  Secret passphrase{std::move(*pass)};

  auto bytes = state::ExportBundleWithSettings(*id, peers ? &*peers : nullptr, nostr::DefaultRelays(), *settings,
                                                passphrase.text);
  for (auto& [key, value] : *settings) base::SecureZero(value);
  if (!bytes) return Fail(bytes.error());
  if (base::Error e = state::WriteBackupFile(path, *bytes)) return Fail(e);
  Record(**store, {"", std::string(activity::action::kExport), "", "", path, "ok", 0});
  auto npub = id->Npub();
  std::printf("Exported %s with %s to %s\n", npub ? npub->c_str() : "the account",
              MachinesText(peers ? peers->size() : 0).c_str(), Printable(path).c_str());
  return kExitOK;
}

int Import(const Options& o) {
  // A readable file is a backup; "-" reads a key from standard input (so it
  // never stands in the process list); anything else is a pasted key.
  Secret input;
  std::string source = "account key";  // what the activity log names
  if (o.args.at(0) == "-") {
    auto line = platform::StdinIsTerminal() ? platform::ReadSecretLine("Account key: ") : platform::ReadStdinLine();
    if (!line) return Fail(line.error());
    input.text = std::move(*line);
  } else if (auto file = state::ReadBackupFile(o.args.at(0)); file) {
    input.text = std::move(*file);
    source = o.args.at(0);
  } else if (file.error().Is(platform::kNotExist)) {
    input.text = o.args.at(0);
  } else {
    return Fail(file.error());
  }
  Secret passphrase;
  if (NeedsPassphrase(input.text)) {
    auto pass = AskPassphrase(false);
    if (!pass) return Fail(pass.error());
    passphrase.text = std::move(*pass);
  }
  auto result = state::Import(input.text, passphrase.text);
  if (!result) return Fail(result.error());

  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  if ((*store)->HasIdentity()) {
    auto current = (*store)->Identity();
    if (!current) return Fail(current.error());
    if (current->PublicKey() != result->Identity->PublicKey() && !o.replace) {
      auto peers = (*store)->Peers();
      return Fail(std::string(platform::ThisComputer()) + " already has an account with " + MachinesText(peers ? peers->size() : 0) +
                  "; importing replaces it and it stops working here. If you have a backup of it (tindrell-cli "
                  "export FILE), run the import again with --replace.");
    }
  }
  if (base::Error e = state::applyImport(**store, *result, state::ImportScope::Everything)) return Fail(e);
  // A pasted key is named only as such: the log never holds a secret.
  Record(**store, {"", std::string(activity::action::kImport), "", "", source, "ok", 0});
  auto npub = result->Identity->Npub();
  std::printf("Imported %s with %s. Restart Tindrell if it is running here.\n", npub ? npub->c_str() : "the account",
              MachinesText(result->Peers.size()).c_str());
  return kExitOK;
}

}  // namespace tindrell::cli
