// The SOCKS5 proxy of a tunnel (RTCSession::Socks5, declared in rtcsession.hpp):
// no authentication, CONNECT as kindProxyTCP streams and UDP ASSOCIATE as
// kindProxyUDP streams carrying one frame per datagram. This header holds
// the wire pieces, which have no socket or tunnel in them (socks5wire.cpp),
// so they can be tested and fuzzed alone.
//
// UDP frame, both directions, back to back on the stream (big-endian):
//   ATYP(1) address(4 | 1+n | 16) port(2) length(2) data(length)
// ATYP, address and port are those of the RFC 1928 UDP request header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/conn.hpp"

namespace tindrell::tunnel {

inline constexpr std::uint8_t socksVersion = 0x05;
inline constexpr std::uint8_t socksNoAuth = 0x00;
inline constexpr std::uint8_t socksNoAcceptable = 0xFF;
inline constexpr std::uint8_t socksCmdConnect = 0x01;
inline constexpr std::uint8_t socksCmdUDPAssociate = 0x03;
inline constexpr std::uint8_t socksATYPv4 = 0x01;
inline constexpr std::uint8_t socksATYPDomain = 0x03;
inline constexpr std::uint8_t socksATYPv6 = 0x04;

inline constexpr std::uint8_t socksRepSucceeded = 0x00;
inline constexpr std::uint8_t socksRepFailure = 0x01;
inline constexpr std::uint8_t socksRepCommandNotSupported = 0x07;
inline constexpr std::uint8_t socksRepAddressTypeNotSupported = 0x08;

// A request head, the longest name and a port: 4 + 1 + 255 + 2.
inline constexpr std::size_t socksRequestMax = 262;
// The longest target text a proxy stream carries.
inline constexpr std::size_t socksTargetMax = 255;

inline constexpr std::size_t proxyUDPAddressMax = 259;  // ATYP, length, 255 name bytes, port
inline constexpr std::size_t proxyUDPDataMax = 65535;
inline constexpr std::size_t proxyUDPFrameMax = proxyUDPAddressMax + 2 + proxyUDPDataMax;
// RSV, RSV, FRAG before the address of a datagram to the local application.
inline constexpr std::size_t proxyUDPDatagramMax = 3 + proxyUDPAddressMax + proxyUDPDataMax;

enum class SocksAnswer { Incomplete, Connect, UDPAssociate, CommandNotSupported, AddressTypeNotSupported, BadRequest };

struct SocksRequest {
  SocksAnswer answer = SocksAnswer::Incomplete;
  std::string target;  // "host:port" or "[v6]:port"; CONNECT only
  // UDP ASSOCIATE only: DST.ADDR and DST.PORT, the address the application
  // will send its datagrams from (RFC 1928, section 4). All zeros (or a
  // name) mean it does not know yet: clientIPLen is then 0, clientPort 0.
  std::array<std::uint8_t, 16> clientIP{};
  std::uint8_t clientIPLen = 0;  // 4, 16, or 0 when not given
  std::uint16_t clientPort = 0;
};

// Reads as much of a request as `b` holds; Incomplete asks for more bytes.
SocksRequest parseSocksRequest(std::span<const std::uint8_t> b);

// Every reply this proxy sends: VER, REP, RSV, ATYP 1, address, port.
std::array<std::uint8_t, 10> socksReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr = {},
                                        std::uint16_t port = 0);

// A datagram from the local application: the frame's address part (ATYP
// through port) and the data, both views of the datagram.
struct SocksUDPDatagram {
  std::span<const std::uint8_t> address;
  std::span<const std::uint8_t> data;
};
// nullopt for datagrams that are dropped: too short, fragmented, or of an
// unknown address type.
std::optional<SocksUDPDatagram> parseSocksUDPDatagram(std::span<const std::uint8_t> d);

// Builds one frame into out (capacity proxyUDPFrameMax) and returns its
// size; 0 when the data does not fit a frame.
std::size_t putProxyUDPFrame(std::span<const std::uint8_t> address, std::span<const std::uint8_t> data,
                             std::uint8_t* out);

// The reusable receive area of one UDP association.
struct proxyUDPScratch {
  std::array<std::uint8_t, proxyUDPAddressMax> prefix;
  std::array<std::uint8_t, proxyUDPDataMax> payload;
  std::size_t prefixLen = 0;
  std::size_t payloadLen = 0;
};

// Reads one whole frame. Errors: the reader's (kEOF between frames,
// kUnexpectedEOF inside one) and "client: udp frame bad ATYP %d".
base::Error readProxyUDPFrameInto(const base::Context& ctx, mux::Reader& r, proxyUDPScratch& s);

// Small frames arrive in pieces of a few bytes; reading them through this
// keeps the stream's lock out of the per-byte path.
class bufferedReader final : public mux::Reader {
 public:
  explicit bufferedReader(mux::Reader& src) : src_(src) {}
  mux::IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;

 private:
  mux::Reader& src_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tindrell::tunnel
