#include <cstdio>
#include <iostream>
#include <string>

#include "cli/pairing_cmds.hpp"
#include "enroll/enroller.hpp"
#include "enroll/pair.hpp"
#include "nostr/identity.hpp"

namespace tindrell::cli {

namespace {

constexpr const char* kClientName = "tindrell-cli";

// The operator's answer on the terminal; anything but yes is no.
bool AskYes() {
  std::string line;
  // End of input counts as no, so a closed standard input cannot confirm a pairing.
  if (!std::getline(std::cin, line)) return false;
  return line == "y" || line == "Y" || line == "yes" || line == "YES" || line == "Yes";
}

}  // namespace

int Pair(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto id = (*store)->Identity();
  if (!id) return Fail(id.error());

  InterruptWatch watch("");
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  auto enroller = enroll::ClientEnroller::NewClientEnroller(id->PublicKey(), kClientName);
  if (!enroller) return Fail(enroller.error());

  std::printf("Pairing code: %s\n", (*enroller)->Code().String().c_str());
  std::printf("Type it on the machine. Waiting for it to answer (the code is valid for one hour)...\n");
  std::fflush(stdout);

  enroll::PairOptions opts;
  opts.Confirm = [](const proto::PairHello& h, const std::string& sas) -> base::Result<bool> {
    auto npub = nostr::EncodeNpub(h.device_pk);
    std::printf("\n%s (%s/%s) answered, key %s.\n", Printable(h.hostname).c_str(), Printable(h.os).c_str(),
                Printable(h.arch).c_str(), npub ? npub->c_str() : Printable(h.device_pk).c_str());
    std::printf("Its screen must show the same six digits: %s %s\n", sas.substr(0, 3).c_str(), sas.substr(3).c_str());
    std::printf("Do they match? [y/N] ");
    std::fflush(stdout);
    return AskYes();
  };
  base::Context ctx = (*conn)->ctx();
  base::CancelFunc cancel;
  if (o.timeout) std::tie(ctx, cancel) = base::WithTimeout(ctx, *o.timeout);
  auto out = enroll::Pair((*conn)->session(), ctx, *enroller, opts);
  cancel();
  const auto& r = out.result;
  if (out.err) {
    if (r.Peer) std::printf("The machine accepted but could not be saved.\n");
    return RequestFailed(out.err, watch, "No machine answered in time.");
  }
  if (!r.Accepted) {
    std::printf("Pairing refused; nothing was saved.\n");
    return kExitError;
  }
  if (!r.Peer) {
    std::printf("The machine did not accept the pairing.\n");
    return kExitError;
  }
  Record(**store, {"", std::string(activity::action::kPair), r.Peer->peer_pubkey, r.Peer->name, "", "ok", 0});
  std::printf("Paired with %s.\n", Printable(r.Peer->name).c_str());
  return kExitOK;
}

}  // namespace tindrell::cli
