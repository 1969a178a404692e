#include "enroll/enroller.hpp"

#include "client/session.hpp"

namespace tindrell::enroll {

using base::Error;
using base::Result;
using client::SameKey;

namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error ProtoErr(const proto::ErrorCode& code, std::string msg) { return proto::AsError(proto::Error(code, std::move(msg))); }

}  // namespace

Result<std::shared_ptr<ClientEnroller>> ClientEnroller::NewClientEnroller(std::string_view client_pk,
                                                                          std::string client_name,
                                                                          std::chrono::nanoseconds ttl,
                                                                          base::NowFunc now,
                                                                          const pairing::RandomSource& rnd) {
  if (client_pk.empty()) return Error::New("client: enroller needs a client pubkey");
  auto code = pairing::Generate(rnd);
  if (!code.ok()) return code.error();
  auto derived = pairing::Derive(*code);
  if (!derived.ok()) return derived.error();
  auto nonce = pairing::NewNonce(rnd);
  if (!nonce.ok()) return nonce.error();
  std::shared_ptr<ClientEnroller> e(new ClientEnroller());
  e->client_pk_ = AsciiLower(client_pk);
  e->client_name_ = std::move(client_name);
  e->code_ = *code;
  e->derived_ = *derived;
  e->nonce_c_ = *nonce;
  e->now_ = now ? std::move(now) : base::NowFunc(base::SystemNow);
  e->started_ = e->now_();
  if (ttl > std::chrono::nanoseconds::zero()) e->ttl_ = ttl;
  return e;
}

std::string ClientEnroller::AgentPK() const {
  std::lock_guard lk(mu_);
  return agent_pk_;
}

std::string ClientEnroller::SASDigits() const {
  std::lock_guard lk(mu_);
  return sas_;
}

enrollState ClientEnroller::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool ClientEnroller::Done() const {
  std::lock_guard lk(mu_);
  return state_ == enrollState::enrollPaired || state_ == enrollState::enrollDeclined;
}

Result<proto::Envelope> ClientEnroller::Beacon() const {
  auto auth = pairing::BeaconAuth(client_pk_, nonce_c_, derived_.KPair);
  if (!auth.ok()) return auth.error();
  proto::PairBeacon b;
  b.client_pk = client_pk_;
  b.client_name = client_name_;
  b.nonce_c = nonce_c_;
  b.proto_v = proto::kProtocolVersion;
  b.auth_c = *auth;
  return proto::NewEnvelope(proto::kTypePairBeacon, b);
}

Result<proto::PairHello> ClientEnroller::OnHello(const proto::Envelope* env, std::string_view author) {
  std::lock_guard lk(mu_);
  if (state_ != enrollState::enrollAwaitHello) return ProtoErr(proto::kEBadRequest, "hello out of sequence");
  if (env == nullptr || env->Type != proto::kTypePairHello) {
    return ProtoErr(proto::kEUnknownMethod, "want " + std::string(proto::kTypePairHello));
  }
  proto::PairHello h;
  if (auto bad = env->DecodeBody(h)) return ProtoErr(proto::kEBadRequest, "bad hello body: " + bad->Text());
  if (!SameKey(h.device_pk, author)) return ProtoErr(proto::kEDenied, "hello device_pk does not match seal author");
  if (h.nonce_c != nonce_c_) return ProtoErr(proto::kEDenied, "hello echoed the wrong nonce_c");
  if (!pairing::VerifyHelloAuth(h.device_pk, nonce_c_, h.nonce_d, h.auth_d, derived_.KPair)) {
    return ProtoErr(proto::kEDenied, "hello auth_d does not verify against k_pair");
  }
  auto sas = pairing::SAS(client_pk_, h.device_pk, nonce_c_, h.nonce_d, derived_.KSAS);
  if (!sas.ok()) return sas.error();
  agent_pk_ = AsciiLower(h.device_pk);
  nonce_d_ = h.nonce_d;
  sas_ = *sas;
  hello_ = h;
  return h;
}

Result<proto::Envelope> ClientEnroller::Confirm(bool accepted, bool skip_sas) {
  std::lock_guard lk(mu_);
  if (agent_pk_.empty()) return ProtoErr(proto::kEBadRequest, "cannot confirm before a hello");
  if (state_ != enrollState::enrollAwaitHello) return ProtoErr(proto::kEBadRequest, "confirm out of sequence");
  proto::PairConfirm c;
  c.accepted = accepted;
  c.client_name = client_name_;
  c.skip_sas = skip_sas;
  auto env = proto::NewEnvelope(proto::kTypePairConfirm, c);
  if (!env.ok()) return env.error();
  state_ = accepted ? enrollState::enrollConfirmed : enrollState::enrollDeclined;
  return env;
}

Result<std::optional<state::PeerRecord>> ClientEnroller::OnAck(const proto::Envelope* env, std::string_view author) {
  std::lock_guard lk(mu_);
  if (state_ != enrollState::enrollConfirmed && state_ != enrollState::enrollDeclined) {
    return ProtoErr(proto::kEBadRequest, "ack out of sequence");
  }
  if (env == nullptr || env->Type != proto::kTypePairAck) {
    return ProtoErr(proto::kEUnknownMethod, "want " + std::string(proto::kTypePairAck));
  }
  if (!SameKey(author, agent_pk_)) return ProtoErr(proto::kEDenied, "ack from a pubkey that is not the pairing agent");
  proto::PairAck ack;
  if (auto bad = env->DecodeBody(ack)) return ProtoErr(proto::kEBadRequest, "bad ack body: " + bad->Text());
  if (state_ == enrollState::enrollConfirmed && ack.accepted) {
    state::PeerRecord r;
    r.schema = 1;
    r.peer_pubkey = agent_pk_;
    r.name = !ack.name.empty() ? ack.name : !hello_.hostname.empty() ? hello_.hostname : agent_pk_;
    r.role = "agent";
    r.paired_at = state::FormatTimeSeconds(now_());
    r.proto_version = 1;
    r.capabilities = hello_.caps;
    r.last_seen = r.paired_at;
    r.os = hello_.os;
    state_ = enrollState::enrollPaired;
    return std::optional<state::PeerRecord>(std::move(r));
  }
  state_ = enrollState::enrollDeclined;
  return std::optional<state::PeerRecord>();
}

}  // namespace tindrell::enroll
