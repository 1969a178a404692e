// Gift-wrap and proof-of-work costs: opening a prepared gift wrap, mining
// NIP-13 nonces at the pairing difficulty (18 bits) against raw SHA-256 over
// the same bytes, and the replay cache at its production size.
//
// With TINDRELL_BENCH_WRAPS=path the prepared wraps and the mining template
// are written to that file (when it does not exist yet) or read from it, so
// that tests/interop/bench.mjs measures nostr-tools on the very same events
// (scripts/bench-compare.sh does this).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "nostr/pow.hpp"
#include "nostr/replay.hpp"
#include "nostr/wrap.hpp"
#include "proto/proto.hpp"

namespace {

using namespace tindrell;
namespace json = boost::json;

constexpr int kWraps = 64;
constexpr int kMineBits = 18;

struct Fixture {
  std::shared_ptr<const nostr::Identity> recipient;
  std::vector<std::string> wrap_texts;
  std::vector<nostr::Event> wraps;
  nostr::Event mine_template;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "wrap_bench: %s\n", what.c_str());
  std::exit(1);
}

// A typical reply: an exec.result-sized body with some non-ASCII text.
proto::Envelope SampleEnvelope() {
  auto env = proto::NewEnvelope(proto::kTypeExecResult);
  env.RID = proto::NewID();
  std::string out;
  while (out.size() < 700) out += "line of output \u00e9\u00e8 ok\\n";
  env.Body = R"({"exit_code":0,"stdout":")" + out + R"(","stderr":"","duration_ms":42})";
  return env;
}

Fixture Make() {
  Fixture f;
  auto sender = nostr::NewIdentity();
  auto recipient = nostr::NewIdentity();
  if (!sender.ok() || !recipient.ok()) Die("cannot make keys");
  f.recipient = std::make_shared<const nostr::Identity>(*recipient);
  auto sender_ptr = std::make_shared<const nostr::Identity>(*sender);
  for (int i = 0; i < kWraps; ++i) {
    auto env = SampleEnvelope();
    auto w = nostr::WrapPoW(base::Context::Background(), sender_ptr, f.recipient->PublicKey(), 0, env, 0,
                            base::FromUnixSeconds(env.TS));
    if (!w.ok()) Die(w.error().Text());
    f.wrap_texts.push_back(w->ToJSON());
  }
  // The pairing beacon is what gets mined: a wrap of a small envelope.
  auto beacon = proto::NewEnvelope(proto::kTypePairBeacon);
  beacon.Body = R"({"code_hash":"4f1c2a","machine":"build-server-01","caps":["exec","fs","svc","rtc"]})";
  auto w = nostr::WrapPoW(base::Context::Background(), sender_ptr, f.recipient->PublicKey(), 0, beacon, 0,
                          base::FromUnixSeconds(beacon.TS));
  if (!w.ok()) Die(w.error().Text());
  f.mine_template = *w;
  f.mine_template.id.clear();
  f.mine_template.sig.clear();
  return f;
}

void Save(const Fixture& f, const std::string& path) {
  json::object o;
  o["recipient_sec"] = f.recipient->SecretKeyHex();  // a throwaway benchmark key
  json::array wraps;
  for (const auto& t : f.wrap_texts) wraps.push_back(json::string(t));
  o["wraps"] = std::move(wraps);
  o["mine_event"] = json::parse(f.mine_template.ToJSON());
  o["mine_bits"] = kMineBits;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::serialize(o);
  if (!out) Die("cannot write " + path);
}

Fixture Load(const std::string& text) {
  Fixture f;
  const json::value doc = json::parse(text);
  auto recipient = nostr::IdentityFromHex(std::string(doc.at("recipient_sec").as_string()));
  if (!recipient.ok()) Die(recipient.error().Text());
  f.recipient = std::make_shared<const nostr::Identity>(*recipient);
  for (const auto& w : doc.at("wraps").as_array()) f.wrap_texts.emplace_back(w.as_string());
  auto ev = nostr::EventFromJSON(doc.at("mine_event"));
  if (!ev.ok()) Die(ev.error().Text());
  f.mine_template = *ev;
  return f;
}

const Fixture& Get() {
  static const Fixture f = [] {
    Fixture fx;
    const char* path = std::getenv("TINDRELL_BENCH_WRAPS");
    std::ifstream in(path ? path : "", std::ios::binary);
    if (path && in) {
      std::stringstream ss;
      ss << in.rdbuf();
      fx = Load(ss.str());
    } else {
      fx = Make();
      if (path && *path) Save(fx, path);
    }
    for (const auto& t : fx.wrap_texts) {
      auto ev = nostr::EventFromJSON(t);
      if (!ev.ok()) Die(ev.error().Text());
      fx.wraps.push_back(*ev);
    }
    return fx;
  }();
  return f;
}

void BM_Unwrap(benchmark::State& state) {
  const Fixture& f = Get();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = nostr::Unwrap(f.recipient, f.wraps[i++ % f.wraps.size()]);
    if (!v.ok()) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unwrap);

// What a receiver does with a relay message: parse the event text, then open it.
void BM_UnwrapFromJSON(benchmark::State& state) {
  const Fixture& f = Get();
  std::size_t i = 0;
  for (auto _ : state) {
    auto ev = nostr::EventFromJSON(f.wrap_texts[i++ % f.wrap_texts.size()]);
    auto v = nostr::Unwrap(f.recipient, *ev);
    if (!v.ok()) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnwrapFromJSON);

// Whole mining runs at 18 bits, each from a different created_at so the
// work varies as in real use; attempts/s is the stable figure.
void BM_Mine18(benchmark::State& state) {
  const Fixture& f = Get();
  std::int64_t attempts = 0;
  std::int64_t seed = 0;
  for (auto _ : state) {
    nostr::Event ev = f.mine_template;
    ev.created_at += seed++;
    if (auto err = nostr::Mine(base::Context::Background(), ev, kMineBits)) state.SkipWithError(err.Text().c_str());
    attempts += std::stoll(ev.tags.back()[1]) + 1;
  }
  state.counters["attempts_per_s"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
  state.counters["attempts_per_run"] =
      benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Mine18)->Iterations(24)->Unit(benchmark::kMillisecond);

// Raw SHA-256 over the full canonical form of the event being mined (the
// bytes one naive attempt would hash).
void BM_Sha256MineBytes(benchmark::State& state) {
  const Fixture& f = Get();
  nostr::Event ev = f.mine_template;
  ev.tags.push_back({"nonce", "123456", std::to_string(kMineBits)});
  const std::string bytes = nostr::Serialize(ev);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha256(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256MineBytes);

std::vector<std::string> Ids(std::size_t n, std::uint64_t salt) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = crypto::Sha256(std::to_string(salt) + ":" + std::to_string(i));
    ids.push_back(base::HexEncode(h.data(), h.size()));
  }
  return ids;
}

// A full cache (16,384 entries) seeing ids it holds.
void BM_ReplaySeenHit(benchmark::State& state) {
  nostr::ReplayCache cache;
  const auto ids = Ids(nostr::kDefaultReplaySize, 1);
  for (const auto& id : ids) cache.Seen(id);
  std::size_t i = 0;
  for (auto _ : state) {
    const bool seen = cache.Seen(ids[i++ % ids.size()]);
    if (!seen) state.SkipWithError("expected a hit");
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaySeenHit);

// A full cache seeing new ids: every call evicts the oldest entry.
void BM_ReplaySeenMissEvict(benchmark::State& state) {
  nostr::ReplayCache cache;
  const auto ids = Ids(2 * nostr::kDefaultReplaySize, 2);
  for (std::size_t k = 0; k < nostr::kDefaultReplaySize; ++k) cache.Seen(ids[k]);
  std::size_t i = nostr::kDefaultReplaySize;
  for (auto _ : state) {
    const bool seen = cache.Seen(ids[i++ % ids.size()]);
    if (seen) state.SkipWithError("expected a miss");
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaySeenMissEvict);

}  // namespace
