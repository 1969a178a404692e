// One multiplexed stream: a bidirectional, flow-controlled byte stream over
// the tunnel's multiplexer. Any number of threads may read, write and close
// one stream at once; Read and Write block independently of each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "mux/conn.hpp"

namespace tindrell::mux {

class StreamMux;

extern const base::Error kStreamClosed;    // "rtc: stream closed"
// The end a reader sees after the other end sent more than the credit it was
// granted: the stream was reset and what it had buffered dropped.
extern const base::Error kCreditExceeded;  // "rtc: stream reset: the other end sent past its credit"

inline constexpr std::uint64_t initialWindow = 262144;
inline constexpr std::uint64_t windowUpdateThreshold = 131072;
// A drained receive buffer bigger than this gives its storage back, so one
// burst does not pin memory for the life of a long idle stream.
inline constexpr std::size_t kReceiveBufferRelease = 65536;
inline constexpr std::size_t kCopyBufferSize = 16384;

class Stream final : public Reader, public Writer {
 public:
  Stream(std::weak_ptr<StreamMux> mux, std::uint32_t id, std::uint8_t kind, base::Bytes payload);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t ID() const { return id; }
  std::uint8_t Kind() const { return kind; }
  const base::Bytes& Payload() const { return payload; }

  // Blocks until at least one byte or an end is there. Buffered bytes always
  // come before the end. The end is kEOF after the other end's half close or
  // reset (or the multiplexer's shutdown), kStreamClosed after a local Close.
  IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  // Blocks until all of p is sent, the stream's write side ends
  // (kStreamClosed), the multiplexer shuts down or ctx ends; returns the bytes
  // sent so far with the reason.
  IoResult Write(const base::Context& ctx, const std::uint8_t* p, std::size_t n) override;

  // Copy loops over pooled 16 KiB buffers. The end of the source is success.
  IoResult ReadFrom(const base::Context& ctx, Reader& src);
  IoResult WriteTo(const base::Context& ctx, Writer& dst);

  // Half close: the other end reads its end of stream; reading goes on here.
  base::Error CloseWrite();
  // Full close (a reset towards the other end). Runs once; later calls
  // return the first call's result and send nothing.
  base::Error Close();

 private:
  friend class StreamMux;

  // Called by the multiplexer's read loop; never block.
  // False when the data goes beyond the credit granted to the other end; the
  // data is not taken then.
  bool deliverData(std::span<const std::uint8_t> data);
  // The other end broke the flow control: drop what is buffered, end both
  // directions with kCreditExceeded / kStreamClosed, reset the stream
  // towards the other end and forget it. Runs instead of Close.
  void resetForViolation();
  void addCredit(std::uint32_t increment);
  void remoteFIN();
  void remoteReset();
  // Receive buffer storage held now.
  std::size_t heldBytes();

  const std::weak_ptr<StreamMux> mux;
  const std::uint32_t id;
  const std::uint8_t kind;
  const base::Bytes payload;

  std::mutex mu;
  std::condition_variable_any rcond;
  std::condition_variable_any wcond;
  base::Bytes rbuf;
  std::size_t rpos = 0;  // read position in rbuf
  base::Error rErr;
  std::uint64_t consumed = 0;
  // Bytes the other end may still send: the initial window plus every grant,
  // less what arrived. Unread bytes never exceed initialWindow because of it.
  std::uint64_t recvCredit = initialWindow;
  std::uint64_t sendCredit = initialWindow;
  bool wClosed = false;
  bool closed = false;
  std::once_flag closeOnce;
  base::Error closeErr;
};

}  // namespace tindrell::mux
