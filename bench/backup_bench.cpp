// Account export and import at this client's own cost (scrypt N 2^17, r 8,
// p 1: about 128 MiB), where scrypt is nearly all of the time. Each
// benchmark also reports Node's scrypt at the same parameters, measured in
// the same run, and the ratio of our wall time to it (goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "state/backup.hpp"
#include "nostr/identity.hpp"
#include "support/process.hpp"

using namespace tindrell;

namespace {

const std::string kPass = "correct horse battery staple";

std::vector<state::PeerRecord> Machines(int n) {
  std::vector<state::PeerRecord> out;
  for (int i = 0; i < n; ++i) {
    state::PeerRecord r;
    r.schema = 1;
    r.peer_pubkey = std::string(62, 'a') + std::to_string(10 + i);
    r.name = "machine-" + std::to_string(i);
    r.role = "agent";
    r.paired_at = "2026-01-01T00:00:00Z";
    r.proto_version = 1;
    r.capabilities = {"exec.run", "fs.read", "proxy"};
    r.last_seen = r.paired_at;
    out.push_back(r);
  }
  return out;
}

// Milliseconds per scrypt(N 2^17, r 8, p 1, 32 bytes) in Node's crypto, the
// median of five runs after one warm-up in one Node process; 0 when Node or
// its answer is missing.
double NodeScryptMs() {
  static const double ms = [] {
    testsupport::ChildProcess node;
    const std::string script =
        "const c=require('node:crypto');const o={N:131072,r:8,p:1,maxmem:268435456};"
        "const s=c.randomBytes(16);c.scryptSync('warm',s,32,o);const t=[];"
        "for(let i=0;i<5;i++){const a=process.hrtime.bigint();c.scryptSync('" + kPass + "',s,32,o);"
        "t.push(Number(process.hrtime.bigint()-a)/1e6);}t.sort((x,y)=>x-y);console.log('scrypt_ms='+t[2]);";
    if (!node.Start({"node", "-e", script})) return 0.0;
    auto got = node.WaitFor(R"(scrypt_ms=([0-9.]+))", std::chrono::seconds(120));
    return got ? std::stod(*got) : 0.0;
  }();
  return ms;
}

void Report(benchmark::State& state, double total_ms) {
  const double node = NodeScryptMs();
  const double ours = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = ours;
  state.counters["node_scrypt_ms"] = node;
  if (node > 0) state.counters["ratio_to_node"] = ours / node;
}

void BM_ExportBackup(benchmark::State& state) {
  auto id = nostr::NewIdentity();
  const auto peers = Machines(20);
  const std::map<std::string, std::string> settings = {{"clientName", "Desk"}, {"machineListSync", "true"}};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = state::ExportBundleWithSettings(*id, &peers, {"wss://relay.example.com"}, settings, kPass);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  Report(state, total);
}

void BM_ImportBackup(benchmark::State& state) {
  auto id = nostr::NewIdentity();
  const auto peers = Machines(20);
  auto doc = state::ExportBundleWithSettings(*id, &peers, {}, {}, kPass);
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = state::Import(*doc, kPass);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  Report(state, total);
}

BENCHMARK(BM_ExportBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
