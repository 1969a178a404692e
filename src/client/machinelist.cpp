#include "client/machinelist.hpp"

#include <algorithm>
#include <utility>

#include "base/hex.hpp"
#include "client/session.hpp"
#include "crypto/crypto.hpp"
#include "proto/json.hpp"
#include "proto/tags.hpp"

namespace tindrell::client {

using base::Context;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

// Attached as the cause when ParseMachineList meets a newer version, so a caller can tell that
// case from damaged data.
const Error kUnsupportedMachineListVersion = Error::Sentinel("machine list: unsupported payload version");

namespace {

// Used by FetchMachineList, and by FetchMachineListWithin when the wait it is given is zero or
// negative.
constexpr Duration kDefaultFetchWait = 8s;
constexpr int kFetchLimit = 8;

// The stored form of one machine, read with the same rules as every other
// record (key names without regard to case, null as absent).
struct Entry {
  int schema = 0;
  std::string peer_pubkey;
  std::string name;
  std::string role;
  std::string paired_at;
  int proto_version = 0;
  std::vector<std::string> capabilities;
  bool skip_sas = false;
  std::string os;
  std::vector<std::string> tags;

  template <class F>
  void Fields(F&& f) {
    // These keys must match the ones WriteEntry emits. A member added on one side only would be
    // written and not restored, or looked for and not found.
    f("schema", schema);
    f("peer_pubkey", peer_pubkey);
    f("name", name);
    f("role", role);
    f("paired_at", paired_at);
    f("proto_version", proto_version);
    f("capabilities", capabilities);
    f("skip_sas", skip_sas, proto::Omit::Empty);
    f("os", os, proto::Omit::Empty);
    f("tags", tags, proto::Omit::Empty);
  }
};

// v starts at 0, so a payload without a version is recognised and refused by ParseMachineList.
struct Payload {
  std::int64_t v = 0;
  std::vector<Entry> peers;

  template <class F>
  void Fields(F&& f) {
    f("v", v);
    f("peers", peers);
  }
};

// Written by hand rather than through the wire marshaller, which writes an
// empty list as null: older and other clients read capabilities as a list.
void WriteEntry(proto::json::Writer& w, const state::PeerRecord& r, const std::vector<std::string>& tags) {
  w.out += "{\"schema\":";
  w.Int(r.schema);
  w.out += ",\"peer_pubkey\":";
  w.String(r.peer_pubkey);
  w.out += ",\"name\":";
  w.String(r.name);
  w.out += ",\"role\":";
  w.String(r.role);
  w.out += ",\"paired_at\":";
  w.String(r.paired_at);
  w.out += ",\"proto_version\":";
  w.Int(r.proto_version);
  w.out += ",\"capabilities\":[";
  for (std::size_t i = 0; i < r.capabilities.size(); ++i) {
    if (i) w.out.push_back(',');
    w.String(r.capabilities[i]);
  }
  w.out.push_back(']');
  if (r.skip_sas) w.out += ",\"skip_sas\":true";
  if (!r.os.empty()) {
    w.out += ",\"os\":";
    w.String(r.os);
  }
  if (!tags.empty()) {
    w.out += ",\"tags\":[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) w.out.push_back(',');
      w.String(tags[i]);
    }
    w.out.push_back(']');
  }
  w.out.push_back('}');
}

// Only keys in the exact form this client writes are restored; anything else
// (upper case, wrong length) could never be addressed and is skipped.
bool validMachineListEntry(const Entry& e) {
  if (e.peer_pubkey.size() != 64) return false;
  return std::all_of(e.peer_pubkey.begin(), e.peer_pubkey.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// NIP-44 with the account's own key on both sides: only the account can read
// what it stored. The caller wipes the key.
Result<crypto::Hash32> machineListConversationKey(const nostr::Identity& id) {
  // The identity gives its public key as hex text, while the key derivation takes raw bytes.
  auto pub = base::HexDecode(id.PublicKey());
  if (!pub.ok()) return Error::Wrap("client: machine list: conversation key", pub.error());
  auto ck = crypto::Nip44ConversationKey(id.Secret(), *pub);
  if (!ck.ok()) return Error::Wrap("client: machine list: conversation key", ck.error());
  return *ck;
}

}  // namespace

Result<std::string> BuildMachineList(const std::vector<state::PeerRecord>& peers) {
  std::vector<const state::PeerRecord*> order;
  order.reserve(peers.size());
  for (const auto& p : peers) order.push_back(&p);
  // Sorted so that the same machines give the same bytes whatever order the
  // store lists them in; change detection compares these bytes.
  std::stable_sort(order.begin(), order.end(),
                   [](const state::PeerRecord* a, const state::PeerRecord* b) { return a->peer_pubkey < b->peer_pubkey; });
  proto::json::Writer w;
  w.out += "{\"v\":";
  w.Int(kMachineListVersion);
  w.out += ",\"peers\":[";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) w.out.push_back(',');
    WriteEntry(w, *order[i], proto::NormaliseTags(order[i]->tags));
  }
  w.out += "]}";
  if (!w.err.empty()) return Error::New("machine list: " + w.err);
  return std::move(w.out);
}

Result<ParsedMachineList> ParseMachineList(std::string_view payload) {
  Payload p;
  if (auto e = proto::json::Unmarshal(payload, p)) return Error::New("machine list: " + *e);
  if (p.v > kMachineListVersion) {
    return Error::WithCause(kUnsupportedMachineListVersion.Text() + ": " + std::to_string(p.v),
                            kUnsupportedMachineListVersion);
  }
  if (p.v <= 0) return Error::New("machine list: missing payload version");
  ParsedMachineList out;
  out.Peers.reserve(p.peers.size());
  for (auto& e : p.peers) {
    if (!validMachineListEntry(e)) {
      ++out.Dropped;
      continue;
    }
    state::PeerRecord r;
    r.schema = e.schema;
    r.peer_pubkey = std::move(e.peer_pubkey);
    r.name = std::move(e.name);
    r.role = std::move(e.role);
    r.paired_at = std::move(e.paired_at);
    r.proto_version = e.proto_version;
    r.capabilities = std::move(e.capabilities);
    r.skip_sas = e.skip_sas;
    r.os = std::move(e.os);
    r.tags = proto::NormaliseTags(e.tags);
    out.Peers.push_back(std::move(r));
  }
  return out;
}

Result<std::string> EncryptMachineList(const nostr::IdentityPtr& id, std::string_view payload) {
  if (!id) return Error::New("client: machine list: nil identity");
  auto ck = machineListConversationKey(*id);
  if (!ck.ok()) return ck.error();
  auto ct = crypto::Nip44Encrypt(payload, *ck);
  // Comes before the check on ct, so that ck is cleared when encryption fails as well.
  // DecryptMachineList keeps the same order.
  base::SecureZero(ck->data(), ck->size());
  if (!ct.ok()) return Error::Wrap("client: machine list: encrypt", ct.error());
  return std::move(*ct);
}

Result<std::string> DecryptMachineList(const nostr::IdentityPtr& id, std::string_view content) {
  if (!id) return Error::New("client: machine list: nil identity");
  auto ck = machineListConversationKey(*id);
  if (!ck.ok()) return ck.error();
  auto pt = crypto::Nip44Decrypt(content, *ck);
  base::SecureZero(ck->data(), ck->size());
  if (!pt.ok()) return Error::Wrap("client: machine list: decrypt", pt.error());
  return std::move(*pt);
}

Result<nostr::Event> SignedMachineListEvent(const nostr::IdentityPtr& id, std::string_view payload,
                                            base::WallTime at) {
  // Also rejects a null id, which is why id can be dereferenced freely below.
  auto content = EncryptMachineList(id, payload);
  if (!content.ok()) return content.error();
  nostr::Event ev;
  ev.pubkey = id->PublicKey();
  ev.created_at = base::UnixSeconds(at);
  ev.kind = kMachineListKind;
  ev.tags = {{"d", std::string(kMachineListDTag)}};
  ev.content = std::move(*content);
  // Signing comes last because a Nostr signature covers the key, time, kind, tags and content;
  // changing any of them afterwards would invalidate the event.
  if (Error e = nostr::Sign(ev, id->Secret())) return Error::Wrap("client: machine list: sign", e);
  return ev;
}

// Repeats on arrival the conditions MachineListFilter asks for, since a relay need not honour a
// filter exactly. The size test comes first because a tag may hold fewer than two elements.
bool IsMachineListEvent(std::string_view own_pubkey, const nostr::Event& ev) {
  if (ev.kind != kMachineListKind || !SameKey(ev.pubkey, own_pubkey)) return false;
  return std::any_of(ev.tags.begin(), ev.tags.end(),
                     [](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "d" && t[1] == kMachineListDTag; });
}

nostr::Filter MachineListFilter(std::string_view own_pubkey) {
  nostr::Filter f;
  f.kinds = {kMachineListKind};
  f.authors = {std::string(own_pubkey)};
  f.tags["d"] = {std::string(kMachineListDTag)};
  f.limit = kFetchLimit;
  return f;
}

// The result points into events, so it is valid only while that vector is neither changed nor
// destroyed. An empty vector gives null.
const nostr::Event* NewestMachineList(const std::vector<nostr::Event>& events) {
  const nostr::Event* best = nullptr;
  for (const auto& ev : events) {
    if (best == nullptr || ev.created_at > best->created_at ||
        (ev.created_at == best->created_at && ev.id > best->id)) {
      best = &ev;
    }
  }
  return best;
}

MergedMachineList MergeMachineList(const std::vector<state::PeerRecord>& local, const std::vector<state::PeerRecord>& fetched) {
  MergedMachineList out;
  out.Peers = local;
  auto present = [&](const std::string& key) {
    return std::any_of(out.Peers.begin(), out.Peers.end(),
                       [&](const state::PeerRecord& r) { return SameKey(r.peer_pubkey, key); });
  };
  for (const auto& r : fetched) {
    if (present(r.peer_pubkey)) continue;
    out.Peers.push_back(r);
    ++out.Added;
  }
  return out;
}

// ---- through the session ----------------------------------------------------

Result<std::string> PublishMachineList(Session& s, const Context& ctx, const std::vector<state::PeerRecord>& peers) {
  auto payload = BuildMachineList(peers);
  if (!payload.ok()) return payload.error();
  // A relay holding two list events of one second keeps either, so a list
  // published in the same second as the one before (switching off right
  // after a change went out) could be replaced by the older one. Every event
  // is dated after the previous, even if the clock stood still or stepped
  // back; a failed publication keeps its second too, since some relay may
  // have taken it.
  const std::int64_t at = s.replaceableSecond();
  auto ev = SignedMachineListEvent(s.Identity(), *payload, base::FromUnixSeconds(at));
  if (!ev.ok()) return ev.error();
  if (Error e = s.publishEvent(ctx, *ev)) return Error::Wrap("client: machine list: publish", e);
  return std::move(*payload);
}

Result<MachineListFetch> FetchMachineList(Session& s, const Context& ctx) {
  return FetchMachineListWithin(s, ctx, kDefaultFetchWait);
}

Result<MachineListFetch> FetchMachineListWithin(Session& s, const Context& ctx, Duration wait) {
  if (wait < 1ns) wait = kDefaultFetchWait;
  const std::string& own = s.PublicKey();
  auto [wctx, release] = base::WithTimeout(ctx, wait);
  auto sub = s.subscribe(wctx, MachineListFilter(own));
  if (!sub.ok()) {
    release();
    return Error::Wrap("client: machine list: subscribe", sub.error());
  }
  // Relays do not say when they have sent everything through the pool, so
  // the whole wait is spent collecting; each relay may hold its own version.
  std::vector<nostr::Event> events;
  for (;;) {
    auto ev = sub->events->Recv(wctx);
    if (!ev.ok()) break;
    if (IsMachineListEvent(own, *ev)) events.push_back(std::move(*ev));
  }
  if (sub->stop) sub->stop();
  release();

  // "Nothing stored" makes the application treat its local list as the whole
  // truth and store it over whatever the relays hold, so it is only said when
  // the relays were actually asked for the whole wait.
  if (ctx.Err().Is(base::kCanceled)) return Error::Wrap("client: machine list: fetch", ctx.Err());
  if (events.empty() && s.Connected() <= 0) return Error::New("client: machine list: fetch: no relay connected");

  MachineListFetch out;
  const nostr::Event* newest = NewestMachineList(events);
  if (newest == nullptr) return out;
  auto payload = DecryptMachineList(s.Identity(), newest->content);
  if (!payload.ok()) return payload.error();
  auto parsed = ParseMachineList(*payload);
  if (!parsed.ok()) return parsed.error();
  out.Found = true;
  out.Peers = std::move(parsed->Peers);
  out.Dropped = parsed->Dropped;
  return out;
}

}  // namespace tindrell::client
