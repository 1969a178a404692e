/*
 * Decides what the answer to an update check means and words each stage of an update and the About
 * box. A failed check, a newer release and anything else each give a kind with its own status,
 * title and text. Nothing is downloaded or installed here; the functions only build values from
 * their arguments.
 */
#include "appmodel/selfupdate/selfupdate.hpp"

#include "proto/unicode.hpp"
#include "selfupdate/version.hpp"

namespace tindrell::app {

namespace {

// Error texts can carry what a release host sent: shown, never acted on.
std::string shown(const base::Error& err) { return proto::VisibleText(err.Text(), true); }

}  // namespace

updateCheck decideUpdateCheck(std::string_view current, const base::Result<std::string>& tag) {
  const std::string version = selfupdate::displayVersion(current);
  updateCheck c;
  // Tested before the tag is read, since a failed result holds no tag; this also keeps a network
  // error from passing as up to date.
  if (!tag) {
    c.kind = updateCheck::outcome::failed;
    c.status = kCheckFailedStatus;
    c.title = kCheckTitle;
    c.text = "Could not check for updates:\n\n" + shown(tag.error()) +
             "\n\nThis is a network problem, not a version problem — Tindrell does not know whether a newer "
             "version exists.";
    return c;
  }
  // The comparison takes the tag as received; the VisibleText form is for display only.
  if (selfupdate::isNewer(current, *tag)) {
    const std::string t = proto::VisibleText(*tag, true);
    c.kind = updateCheck::outcome::available;
    c.status = "Update available: " + t;
    c.title = kAvailableTitle;
    c.text = "Version " + t + " is available (you have " + version +
             ").\n\nInstall it now? Tindrell will download it, check it, replace itself and restart. Any open "
             "tunnels will close.";
    return c;
  }
  // Reached whenever isNewer says no; the tag is then left out of the text, which names only the
  // current version.
  c.kind = updateCheck::outcome::upToDate;
  c.status = kUpToDateStatus;
  c.title = kCheckTitle;
  c.text = "You're on the latest version (" + version + ").";
  return c;
}

std::string downloadingStatus(std::string_view tag) { return "Downloading " + std::string(tag) + "…"; }

std::string installFailedText(const base::Error& err) {
  // Ends in a question, so it has to be shown with a way to answer, unlike the two texts below,
  // which only inform.
  return "The update could not be installed:\n\n" + shown(err) +
         "\n\nIf Tindrell is installed for all users, try running it as an administrator.\n\nOpen the download "
         "page instead?";
}

std::string installedText(std::string_view tag) {
  return "Tindrell " + std::string(tag) + " is installed. Restarting now.";
}

std::string relaunchFailedText(std::string_view tag) {
  return "Tindrell " + std::string(tag) +
         " is installed, but it could not restart itself.\n\nClose this window and open Tindrell again to use the "
         "new version.";
}

aboutTexts aboutFor(std::string_view version, std::string_view holder, int year, std::string_view website,
                    std::string_view releases) {
  aboutTexts a;
  a.heading = "Tindrell " + selfupdate::displayVersion(version);
  a.blurb = "The operator's desktop for the machines you manage: commands, files, services and tunnels, end to "
            "end encrypted, with no server of its own.";
  a.copyright = "© " + std::string(holder) + " " + std::to_string(year);
  a.website = website;
  a.releases = releases;
  return a;
}

}  // namespace tindrell::app
