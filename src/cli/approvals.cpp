#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/pairing_cmds.hpp"
#include "enroll/approvals.hpp"
#include "nostr/identity.hpp"

namespace tindrell::cli {

namespace {

constexpr const char* kClientName = "tindrell-cli";
// Machines repeat their request every few seconds; this catches each once.
constexpr Duration kListenTimeout = std::chrono::seconds(15);

bool Paired(const state::Store& store, const std::string& pk) {
  auto p = store.Peer(pk);
  return p.ok() && p->has_value();
}

// Watches join requests until `limit`, calling `seen` for each machine not
// yet paired; `seen` returns true to stop early.
void Watch(client::Session& s, const state::Store& store, const base::Context& parent, Duration limit,
           const std::function<bool(const enroll::PendingApproval&)>& seen) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  enroll::WatchApprovals(s,
      ctx, [&](const std::string& pk) { return Paired(store, pk); },
      [&, cancel = cancel](const enroll::PendingApproval& a) {
        if (seen(a)) cancel();
      });
  cancel();
}

int Answer(const Options& o, bool approve) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto key = nostr::PubkeyFromNpub(o.args.at(0));
  // Not echoed: a mistaken paste may be a secret key.
  if (!key) return Fail("That is not a machine key (hex or npub).");
  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  auto& s = (*conn)->session();
  auto [ctx, cancel] = base::WithTimeout((*conn)->ctx(), o.timeout.value_or(kListenTimeout));
  if (!approve) {
    enroll::PendingApproval a;
    a.Hello.device_pk = *key;
    base::Error e = enroll::RejectApproval(s, ctx, kClientName, a);
    cancel();
    if (e) return RequestFailed(e, watch, "The refusal could not be sent in time.");
    Record(**store, {"", std::string(activity::action::kRefuse), *key, "", "", "ok", 0});
    std::printf("Refused %s.\n", o.args.at(0).c_str());
    return kExitOK;
  }
  // The record is built from the machine's own request, so wait for it.
  std::optional<enroll::PendingApproval> found;
  Watch(s, **store, ctx, o.timeout.value_or(kListenTimeout), [&](const enroll::PendingApproval& a) {
    if (client::SameKey(a.DevicePK(), *key)) found = a;
    return found.has_value();
  });
  if (!found) {
    cancel();
    if (watch.interrupted()) return RequestFailed(base::kCanceled, watch, "");
    return Fail("No join request from that machine arrived; is it running and set up with this account?");
  }
  auto out = enroll::ApproveApproval(s, ctx, kClientName, *found);
  cancel();
  if (out.err) return RequestFailed(out.err, watch, "The approval could not be sent in time.");
  Record(**store, {"", std::string(activity::action::kApprove), *key, out.peer.name, "", "ok", 0});
  std::printf("Approved %s.\n", Printable(out.peer.name).c_str());
  return kExitOK;
}

}  // namespace

int Approvals(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  const Duration limit = o.timeout.value_or(kListenTimeout);
  std::printf("Listening for join requests for %s...\n", base::GoDuration(limit).c_str());
  std::fflush(stdout);
  int n = 0;
  Watch((*conn)->session(), **store, (*conn)->ctx(), limit, [&](const enroll::PendingApproval& a) {
    auto npub = nostr::EncodeNpub(a.DevicePK());
    std::printf("%s  %s  %s/%s\n", npub ? npub->c_str() : Printable(a.DevicePK()).c_str(),
                Printable(a.Hello.hostname).c_str(), Printable(a.Hello.os).c_str(), Printable(a.Hello.arch).c_str());
    std::fflush(stdout);
    ++n;
    return false;
  });
  if (watch.interrupted()) return RequestFailed(base::kCanceled, watch, "");
  if (n == 0) std::printf("No machine asked to join.\n");
  else std::printf("Answer with: tindrell-cli approve KEY, or tindrell-cli refuse KEY\n");
  return kExitOK;
}

int Approve(const Options& o) { return Answer(o, true); }
int Refuse(const Options& o) { return Answer(o, false); }

}  // namespace tindrell::cli
