// Loopback TCP and UDP sockets whose blocking calls a Context can
// interrupt, on two shared network threads. Forwards, the SOCKS5 proxy and
// the tests' stand-in agents build on these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/conn.hpp"

namespace tindrell::net {

// A UDP peer address: 4 or 16 address bytes and a port.
struct UDPAddr {
  std::array<std::uint8_t, 16> ip{};
  bool v6 = false;
  std::uint16_t port = 0;
  bool operator==(const UDPAddr&) const = default;
  // 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address.
  bool Loopback() const;
};

// ---- sockets -------------------------------------------------------------
// Blocking calls on the shared network threads. A call whose context ends
// fails with the context's error and cancels every operation pending on the
// same socket at that moment, so only end a context when the socket is
// finished with.

class TCPConn final : public mux::Reader, public mux::Writer {
 public:
  struct Impl;
  explicit TCPConn(std::unique_ptr<Impl> impl);
  ~TCPConn() override;

  // kEOF once the peer has finished sending.
  mux::IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  mux::IoResult Write(const base::Context& ctx, const std::uint8_t* p, std::size_t n) override;
  // Half close: the peer reads its end; reading goes on here.
  base::Error CloseWrite();
  base::Error Close();
  std::uint16_t LocalPort() const;
  // The other end's address and port (zeros once the socket has closed).
  struct UDPAddr RemoteAddr() const;

 private:
  std::unique_ptr<Impl> impl;
};

class TCPListener {
 public:
  struct Impl;
  explicit TCPListener(std::unique_ptr<Impl> impl);
  ~TCPListener();

  base::Result<std::shared_ptr<TCPConn>> Accept(const base::Context& ctx);
  std::uint16_t Port() const;
  void Close();

 private:
  std::unique_ptr<Impl> impl;
};

class UDPSocket {
 public:
  struct Impl;
  explicit UDPSocket(std::unique_ptr<Impl> impl);
  ~UDPSocket();

  // One datagram into p (capacity n); its size and sender.
  base::Result<std::size_t> ReceiveFrom(const base::Context& ctx, std::uint8_t* p, std::size_t n, UDPAddr& from);
  base::Error SendTo(const base::Context& ctx, const std::uint8_t* p, std::size_t n, const UDPAddr& to);
  std::uint16_t Port() const;
  void Close();

 private:
  std::unique_ptr<Impl> impl;
};

// "host:port" or "[v6]:port"; a host name is resolved, the first address wins.
base::Result<std::shared_ptr<TCPListener>> ListenTCP(const std::string& address);
base::Result<std::shared_ptr<TCPConn>> DialTCP(const base::Context& ctx, const std::string& host,
                                               std::uint16_t port);
// Port 0 lets the system choose.
base::Result<std::shared_ptr<UDPSocket>> ListenUDP(const std::string& host, std::uint16_t port);

}  // namespace tindrell::net
