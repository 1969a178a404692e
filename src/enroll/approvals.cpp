#include "enroll/approvals.hpp"

#include <algorithm>

namespace tindrell::enroll {

using base::Context;
using base::Error;
using client::Inbound;
using client::SameKey;

namespace {

Error NoDeviceKey() { return proto::AsError(proto::Error(proto::kEBadRequest, "approval has no device key")); }

// Keys compare ignoring case and gift wraps are addressed to lower-case
// keys; a hello may carry its key in upper case.
std::string LowerKey(std::string_view device_pk) {
  std::string out(device_pk);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

JoinRequestMemory::JoinRequestMemory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool JoinRequestMemory::Hear(std::string_view device_pk) {
  std::string key = LowerKey(device_pk);
  if (auto it = where_.find(key); it != where_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    return false;
  }
  if (where_.size() >= capacity_) {
    where_.erase(recent_.back());
    recent_.pop_back();
    ++forgotten_;
  }
  recent_.push_front(std::move(key));
  where_.emplace(recent_.front(), recent_.begin());
  return true;
}

void WatchApprovals(client::Session& s, const Context& ctx, const std::function<bool(const std::string&)>& skip,
                    const std::function<void(const PendingApproval&)>& report) {
  auto ch = s.listen([](const Inbound& in) { return in.env.Type == proto::kTypePairHello; });
  JoinRequestMemory memory;
  for (;;) {
    auto in = ch->Recv(ctx);
    if (!in.ok()) break;
    proto::PairHello h;
    if (in->env.DecodeBody(h)) continue;
    if (h.device_pk.empty() || !SameKey(h.device_pk, in->author)) {
      s.logger()->Debug("client: ignoring pair.hello with a mismatched device key");
      continue;
    }
    // Answers to a pairing code belong to Pair.
    if (!h.auth_d.empty() || !h.nonce_c.empty()) continue;
    const std::uint64_t forgotten = memory.Forgotten();
    if (!memory.Hear(h.device_pk)) continue;
    if (forgotten == 0 && memory.Forgotten() != 0) {
      s.logger()->Warn("client: more machines are asking to join than the watcher keeps in mind; forgetting the oldest",
                 {{"kept", memory.Size()}});
    }
    // The filter and the inbox get the key as the machine announced it: the
    // refusals file keeps keys that way.
    if (skip && skip(h.device_pk)) continue;
    if (report) report(PendingApproval{h, s.Now(), memory.Forgotten()});
  }
}

ApproveOutcome ApproveApproval(client::Session& s, const Context& ctx, const std::string& client_name,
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
  if (Error e = s.publish(ctx, LowerKey(approval.DevicePK()), *env)) {
    out.err = Error::Wrap("client: send pair.confirm", e);
    return out;
  }
  state::PeerRecord& r = out.peer;
  r.schema = 1;
  r.peer_pubkey = LowerKey(approval.DevicePK());
  r.name = approval.Hello.hostname;
  r.role = "agent";
  r.paired_at = state::FormatTimeSeconds(s.Now());
  r.proto_version = static_cast<int>(approval.Hello.proto_v);
  r.capabilities = approval.Hello.caps;
  r.last_seen = r.paired_at;
  r.skip_sas = true;
  r.os = approval.Hello.os;
  if (const auto& st = s.store()) {
    if (Error e = st->UpsertPeer(r)) out.err = Error::Wrap("client: save " + r.name, e);
  }
  return out;
}

Error RejectApproval(client::Session& s, const Context& ctx, const std::string& client_name,
                     const PendingApproval& approval) {
  if (approval.DevicePK().empty()) return NoDeviceKey();
  proto::PairConfirm c;
  c.accepted = false;
  c.client_name = client_name;
  auto env = proto::NewEnvelope(proto::kTypePairConfirm, c);
  if (!env.ok()) return Error::Wrap("client: send refusal", env.error());
  if (Error e = s.publish(ctx, LowerKey(approval.DevicePK()), *env)) return Error::Wrap("client: send refusal", e);
  return {};
}

}  // namespace tindrell::enroll
