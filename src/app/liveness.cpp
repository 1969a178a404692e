// Liveness of the machines in the table, and the edits on the selected one.
#include <QMainWindow>
#include <QMessageBox>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "proto/tags.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

namespace {

// The record with this key in a copy of the list, if it is still there.
std::optional<client::PeerRecord> find(const std::vector<client::PeerRecord>& list, const std::string& pk) {
  for (const auto& r : list) {
    if (r.peer_pubkey == pk) return r;
  }
  return std::nullopt;
}

std::string cellText(const base::Result<std::chrono::nanoseconds>& rtt, const client::PeerRecord& r) {
  return rtt.ok() ? statusCellText(*rtt, {}, r) : statusCellText(std::chrono::nanoseconds(0), rtt.error(), r);
}

}  // namespace

void App::setFocusPK(const std::string& pk) {
  bool changed = false;
  {
    std::lock_guard lk(mu);
    changed = pk != focusPK;
    focusPK = pk;
  }
  // A newly selected machine shows its liveness now, not at the next tick.
  if (changed && !pk.empty()) go([this] { pingFocused(); });
}

void App::pingOnce() {
  std::vector<client::PeerRecord> list;
  {
    std::lock_guard lk(mu);
    list = machines;
  }
  for (const auto& r : list) {
    if (ctx.Done()) return;
    auto [pctx, pcancel] = base::WithTimeout(ctx, timings.pingTimeout);
    auto rtt = sess->Ping(pctx, r.peer_pubkey);
    pcancel();
    if (ctx.Done()) return;
    setRowStatus(r.peer_pubkey, cellText(rtt, r));
  }
}

void App::pingFocused() {
  std::string pk;
  {
    std::lock_guard lk(mu);
    pk = focusPK;
  }
  if (pk.empty()) return;
  auto [pctx, pcancel] = base::WithTimeout(ctx, timings.pingTimeout);
  auto rtt = sess->Ping(pctx, pk);
  pcancel();
  if (ctx.Done()) return;
  std::optional<client::PeerRecord> r;
  {
    std::lock_guard lk(mu);
    r = find(machines, pk);
  }
  if (!r) return;
  setRowStatus(pk, cellText(rtt, *r));
}

void App::onRefresh() {
  setStatus("Checking every machine…");
  go([this] {
    pingOnce();
    if (!ctx.Done()) setStatusAsync("Machines re-checked.");
  });
}

std::optional<std::string> App::textPrompt(const std::string& title, const std::string& prompt,
                                           const std::string& initial) {
  return textPromptOwnedBy(mw, title, prompt, initial);
}

void App::storeEdited() {
  reloadMachines();
  if (listSync) listSync->changed(ctx);
}

void App::onRename() {
  auto r = selected();
  if (!r) {
    setStatus(pickFirstText("Rename"));
    return;
  }
  auto answer = textPrompt(std::string(kRenameTitle), std::string(kRenamePrompt), r->name);
  if (!answer) return;
  const std::string name(proto::TrimSpace(*answer));
  if (name.empty()) {
    setStatus(nameNeededText(r->name));
    return;
  }
  if (name == r->name) return;
  client::PeerRecord updated = *r;
  updated.name = name;
  if (base::Error e = store->AddPeer(updated)) {
    errorBox(std::string(kRenameTitle), e);
    return;
  }
  storeEdited();
}

void App::onTags() {
  auto r = selected();
  if (!r) {
    setStatus(pickFirstText("Tags"));
    return;
  }
  auto answer = textPrompt(std::string(kTagsTitle), std::string(kTagsPrompt), joinTags(r->tags));
  if (!answer) return;
  const int pieces = countTagPieces(*answer);
  client::PeerRecord updated = *r;
  updated.tags = tagsFromAnswer(*answer);
  if (base::Error e = store->AddPeer(updated)) {
    errorBox(std::string(kTagsTitle), e);
    return;
  }
  storeEdited();
  setStatus(tagsSavedText(pieces, updated.tags));
}

void App::onRemove() {
  auto r = selected();
  if (!r) return;
  QMessageBox box(QMessageBox::Question, QString::fromStdString(std::string(kRemoveTitle)), QString::fromStdString(removeQuestion(r->name)),
                  QMessageBox::Yes | QMessageBox::No, mw);
  if (box.exec() != QMessageBox::Yes) return;
  // Tunnels come with a later version; there is none to drop yet.
  (void)store->RevokePeer(r->peer_pubkey);
  storeEdited();
}

}  // namespace tindrell::app
