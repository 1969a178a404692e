#include "client/approvals.hpp"

#include <set>

namespace tindrell::client {

using base::Context;
using base::Error;

namespace {

Error NoDeviceKey() { return proto::AsError(proto::Error(proto::kEBadRequest, "approval has no device key")); }

// Gift wraps are addressed to lower-case keys; the hello may have carried
// the key in upper case.
std::string Recipient(const std::string& device_pk) {
  std::string out = device_pk;
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void Session::WatchApprovals(const Context& ctx, const std::function<bool(const std::string&)>& skip,
                             const std::function<void(const PendingApproval&)>& report) {
  auto [ch, stop] = listen([](const Inbound& in) { return in.env.Type == proto::kTypePairHello; });
  std::set<std::string> seen;
  for (;;) {
    auto in = ch->Recv(ctx);
    if (!in.ok()) break;
    proto::PairHello h;
    if (in->env.DecodeBody(h)) continue;
    if (h.device_pk.empty() || !SameKey(h.device_pk, in->author)) {
      log_->Debug("client: ignoring pair.hello with a mismatched device key");
      continue;
    }
    // Answers to a pairing code belong to Pair.
    if (!h.auth_d.empty() || !h.nonce_c.empty()) continue;
    if (seen.count(h.device_pk) != 0 || seen.size() >= kMaxApprovalsPerWatch) continue;
    seen.insert(h.device_pk);
    if (skip && skip(h.device_pk)) continue;
    if (report) report(PendingApproval{h, now_()});
  }
  stop();
}

ApproveOutcome Session::ApproveApproval(const Context& ctx, const std::string& client_name,
                                        const PendingApproval& approval) {
  ApproveOutcome out;
  if (approval.DevicePK().empty()) {
    out.err = NoDeviceKey();
    return out;
  }
  proto::PairConfirm c;
  c.accepted = true;
  c.client_name = client_name;
  c.skip_sas = true;
  auto env = proto::NewEnvelope(proto::kTypePairConfirm, c);
  if (!env.ok()) {
    out.err = Error::Wrap("client: send pair.confirm", env.error());
    return out;
  }
  if (Error e = publish(ctx, Recipient(approval.DevicePK()), *env)) {
    out.err = Error::Wrap("client: send pair.confirm", e);
    return out;
  }
  PeerRecord& r = out.peer;
  r.schema = 1;
  r.peer_pubkey = Recipient(approval.DevicePK());
  r.name = approval.Hello.hostname;
  r.role = "agent";
  r.paired_at = FormatTimeSeconds(now_());
  r.proto_version = static_cast<int>(approval.Hello.proto_v);
  r.capabilities = approval.Hello.caps;
  r.last_seen = r.paired_at;
  r.skip_sas = true;
  r.os = approval.Hello.os;
  if (st_) {
    if (Error e = st_->UpsertPeer(r)) out.err = Error::Wrap("client: save " + r.name, e);
  }
  return out;
}

Error Session::RejectApproval(const Context& ctx, const std::string& client_name, const PendingApproval& approval) {
  if (approval.DevicePK().empty()) return NoDeviceKey();
  proto::PairConfirm c;
  c.accepted = false;
  c.client_name = client_name;
  auto env = proto::NewEnvelope(proto::kTypePairConfirm, c);
  if (!env.ok()) return Error::Wrap("client: send refusal", env.error());
  if (Error e = publish(ctx, Recipient(approval.DevicePK()), *env)) return Error::Wrap("client: send refusal", e);
  return {};
}

}  // namespace tindrell::client
