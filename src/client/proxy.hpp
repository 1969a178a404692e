// The client ends of a tunnel's streams: loopback TCP and UDP sockets that a
// Context can interrupt, the splice that joins an accepted connection to a
// multiplexed stream, and the pieces of forwards and the shell. The
// RTCSession methods themselves are declared in rtc.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/rtc.hpp"
#include "rtc/conn.hpp"
#include "rtc/stream.hpp"

namespace tindrell::client {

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

class TCPConn final : public rtc::Reader, public rtc::Writer {
 public:
  struct Impl;
  explicit TCPConn(std::unique_ptr<Impl> impl);
  ~TCPConn() override;

  // kEOF once the peer has finished sending.
  rtc::IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  rtc::IoResult Write(const base::Context& ctx, const std::uint8_t* p, std::size_t n) override;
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

// ---- splice --------------------------------------------------------------

// What two copy tasks of one connection record, under its own lock.
struct spliceProgress {
  std::mutex mu;
  bool remoteSentBytes = false;
  bool localClosedFirst = false;
  bool reported = false;

  // True exactly once: the remote end finished without a byte while the
  // local end was still sending or waiting.
  bool remoteEndedSayingNothing();
};

// Copies both ways until both directions have ended, then closes the stream
// and the connection. Blocks until then. When `tunnel` ends first (the
// multiplexer's Done), both copies stop at once, even one blocked on a local
// application that stopped reading or writing: bytes it has not taken by
// then are dropped with the tunnel.
void spliceReporting(const base::Context& tunnel, const std::shared_ptr<TCPConn>& conn,
                     const std::shared_ptr<rtc::Stream>& st, const RefusalFunc& onRefused);
// The same without a tunnel to follow, for the agent's end played by tests
// and benchmarks: it ends only with its two sources.
inline void spliceReporting(const std::shared_ptr<TCPConn>& conn, const std::shared_ptr<rtc::Stream>& st,
                            const RefusalFunc& onRefused) {
  spliceReporting(base::Context::Background(), conn, st, onRefused);
}

// Serves `ln` until ctx ends (no error) or accepting fails; each connection
// gets a stream of `kind` with `payload` from `open`.
base::Error serveForward(const base::Context& ctx, const std::shared_ptr<TCPListener>& ln,
                         const std::shared_ptr<rtc::StreamMux>& mux, std::uint8_t kind, base::Bytes payload,
                         RefusalFunc onRefused);

// ---- shell ---------------------------------------------------------------

// This process's standard input and output as a reader and a writer.
// Reading standard input returns when its context ends, so an abandoned
// input task does not steal the next keystroke.
std::shared_ptr<rtc::Reader> StdinReader();
std::shared_ptr<rtc::Writer> StdoutWriter();

base::Error bridgeShell(const base::Context& ctx, const std::shared_ptr<rtc::StreamMux>& mux,
                        std::shared_ptr<rtc::Reader> in, rtc::Writer& out);

}  // namespace tindrell::client
