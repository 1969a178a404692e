// Account import and export without widgets: what a pasted text is, the
// passphrase check, the file name offered, and every text the dialogs and
// the main window's commands show.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace tindrell::app {

enum class importKind { unknown, backup, encryptedKey, accountKey };

// What the trimmed text looks like.
importKind classifyImport(std::string_view text);
// The kind label shown under the text box; empty for unknown.
std::string_view importKindLabel(importKind k);
bool importKindNeedsPassphrase(importKind k);

// The passphrase dialog's status: empty when "OK" may be pressed.
std::string passphraseProblem(std::string_view first, std::string_view second, bool confirm);

// "tindrell-YYYY-MM-DD.tindrell-backup" for the local date of `now`.
std::string defaultBackupName(std::time_t now);

inline constexpr std::string_view kBackupFilter = "Tindrell backup (*.tindrell-backup);;All files (*.*)";

inline constexpr std::string_view kImportTitle = "Import Account";
inline constexpr std::string_view kImportPrompt = "Paste your backup or account key, or open a backup file.";
inline constexpr std::string_view kOpenFileButton = "Open File…";
inline constexpr std::string_view kImportPassphrasePrompt = "Type the passphrase you saved this with.";
inline constexpr std::string_view kImportButton = "Import";
inline constexpr std::string_view kUnreadableImport =
    "This is not something Tindrell can read. It takes a backup file's contents, an account key, or an encrypted "
    "account key.";

inline constexpr std::string_view kPassphraseLabel = "Passphrase:";
inline constexpr std::string_view kConfirmLabel = "Confirm passphrase:";
inline constexpr std::string_view kEnterPassphrase = "Enter a passphrase.";
inline constexpr std::string_view kPassphrasesDiffer = "The two passphrases do not match.";

inline constexpr std::string_view kExportTitle = "Export account & machines";
inline constexpr std::string_view kExportWarning =
    "This file is your whole account.\n\nAnyone who opens it has full control of every machine you have paired — "
    "forever, and you cannot take it back.\n\nIt contains:\n\n  •  your account key\n  •  your paired machines\n"
    "  •  your settings, including any relay server passwords you have saved\n\nThe passphrase you type here is the "
    "only thing protecting it. Forget the passphrase and the file is useless — there is no way to recover it. Keep "
    "both in a password manager.";
inline constexpr std::string_view kExportCancelled = "Export cancelled.";
inline constexpr std::string_view kExporting = "Exporting…";
inline constexpr std::string_view kExportFailed = "Export failed.";
inline constexpr std::string_view kExportErrorTitle = "Export";
inline constexpr std::string_view kExportedTo = "Exported to ";

inline constexpr std::string_view kImportCancelled = "Import cancelled.";
inline constexpr std::string_view kReadingAccount = "Reading account…";
inline constexpr std::string_view kImportFailed = "Import failed.";
inline constexpr std::string_view kImportErrorTitle = "Import";
inline constexpr std::string_view kReplaceTitle = "Replace this account?";
inline constexpr std::string_view kAccountReplaced = "Account replaced. Restart Tindrell to connect with it.";
inline constexpr std::string_view kImportedTitle = "Imported";

// The question before an import replaces the account with `machines` paired.
std::string replaceQuestion(std::size_t machines);
// The closing information after an import that brought `machines`.
std::string importedText(std::size_t machines);

}  // namespace tindrell::app
