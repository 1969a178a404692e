// Costs on the hot paths: event ids and proof-of-work hashing (SHA-256 over
// event-sized input, and the copy-a-prefix pattern the miner uses), opening
// a NIP-44 payload, and checking a Schnorr signature.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto.hpp"

namespace {

using namespace tindrell::crypto;

void BM_Sha256(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'e');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sha256(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(200);

// The miner hashes everything before the nonce once, then per attempt
// copies that state and adds the nonce and the rest of the event.
void BM_Sha256PrefixCopy(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const std::string prefix(total - 24, 'p');
  Sha256Hasher base;
  base.Update(prefix);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    Sha256Hasher h(base);
    const std::string tail = std::to_string(nonce++) + "\"]],\"content\":\"\"]";
    h.Update(std::string_view(tail).substr(0, 24));
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sha256PrefixCopy)->Arg(64)->Arg(200);

void BM_Nip44Decrypt1K(benchmark::State& state) {
  auto a = SecretKey::Generate();
  auto b = SecretKey::Generate();
  auto ck = Nip44ConversationKey(*a, XOnlyPublicKey(*b));
  const auto payload = Nip44Encrypt(std::string(1024, 'm'), *ck);
  for (auto _ : state) {
    auto plain = Nip44Decrypt(*payload, *ck);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_Nip44Decrypt1K);

void BM_SchnorrVerify(benchmark::State& state) {
  auto sk = SecretKey::Generate();
  const Hash32 pub = XOnlyPublicKey(*sk);
  const Hash32 msg = Sha256("event id");
  const Sig64 sig = SchnorrSign(*sk, msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SchnorrVerify(pub, msg, sig));
  }
}
BENCHMARK(BM_SchnorrVerify);

}  // namespace
