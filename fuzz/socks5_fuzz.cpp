// Feeds arbitrary bytes to the SOCKS5 request parser (whole and by growing
// prefixes, as the handshake reads them), the UDP datagram parser and the
// UDP frame reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "slice_reader.hpp"

#include "tunnel/socks5.hpp"

namespace {

using namespace tindrell;

using fuzzing::sliceReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);

  // Once a prefix gives a final answer, every longer input gives the same.
  const auto whole = tunnel::parseSocksRequest(all.first(std::min<std::size_t>(size, tunnel::socksRequestMax)));
  for (std::size_t n = 0; n <= std::min<std::size_t>(size, tunnel::socksRequestMax); ++n) {
    const auto r = tunnel::parseSocksRequest(all.first(n));
    if (r.answer == tunnel::SocksAnswer::Incomplete) continue;
    if (r.answer != whole.answer || r.target != whole.target) std::abort();
    break;
  }
  // At most "[" name "]:" and five port digits.
  if (whole.answer == tunnel::SocksAnswer::Connect && (whole.target.empty() || whole.target.size() > 255 + 3 + 5)) {
    std::abort();
  }

  if (auto d = tunnel::parseSocksUDPDatagram(all)) {
    if (d->address.data() != data + 3 || d->address.size() + 3 + d->data.size() != size) std::abort();
    static std::uint8_t frame[tunnel::proxyUDPFrameMax];
    const std::size_t n = tunnel::putProxyUDPFrame(d->address, d->data, frame);
    if (d->data.size() <= tunnel::proxyUDPDataMax && n != d->address.size() + 2 + d->data.size()) std::abort();
  }

  sliceReader r(data, size, 0x1f);
  tunnel::bufferedReader in(r);
  static auto scratch = std::make_unique<tunnel::proxyUDPScratch>();
  const base::Context ctx;
  while (!tunnel::readProxyUDPFrameInto(ctx, in, *scratch)) {
    if (scratch->prefixLen > tunnel::proxyUDPAddressMax || scratch->payloadLen > tunnel::proxyUDPDataMax) std::abort();
  }
  return 0;
}
