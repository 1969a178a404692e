// The byte and message plumbing under the multiplexer: reader and writer
// interfaces in the manner of io.Reader/io.Writer (a count and an error side
// by side, because a write can fail half-way), the connection the multiplexer
// runs over, and msgStream, which turns a message transport (the detached
// data channel, or the in-memory pipe) into such a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"

// Every blocking call here waits on a condition with a context's stop token,
// and leaving such a wait can mean waiting for the stop callback that another
// thread is still running (std::stop_callback's destructor does, on a
// std::binary_semaphore). MinGW's GCC 12 has no futex, and its atomic-wait
// semaphore can lose that release: the thread then sleeps for ever. Under
// Wine a whole run of this module's tests hung at a random test that way,
// each time in a context wait whose canceller had already gone.
// cmake/mingw-w64.cmake takes the POSIX semaphore instead; a build that lost
// the flag (CMAKE_CXX_FLAGS given on the command line replaces it) stops here.
#if defined(_WIN32) && defined(__GLIBCXX__) && !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "build with -D_GLIBCXX_USE_POSIX_SEMAPHORE=1 (see cmake/mingw-w64.cmake): a stop callback's wait can hang otherwise"
#endif

namespace tindrell::mux {

// End of input. Readers return it with a count of 0 once nothing more will come.
extern const base::Error kEOF;            // "EOF"
extern const base::Error kUnexpectedEOF;  // "unexpected EOF"
extern const base::Error kShortWrite;     // "short write"
extern const base::Error kEmptyRead;      // "rtc: empty data channel read"

struct IoResult {
  std::size_t n = 0;
  base::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until at least one byte, an end or an error; a count of 0 always
  // comes with an error (kEOF at a clean end). Fails with ctx.Err() when ctx
  // ends first.
  virtual IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or returns what was written with the reason it stopped.
  virtual IoResult Write(const base::Context& ctx, const std::uint8_t* p, std::size_t n) = 0;
};

// Reads exactly n bytes: kEOF when the input ended before the first byte,
// kUnexpectedEOF when it ended part-way.
base::Error ReadFull(const base::Context& ctx, Reader& r, std::uint8_t* p, std::size_t n);

// What the multiplexer runs over. Write sends p as one message and must not
// block for long (the transports buffer; the multiplexer's drain function is
// what keeps that buffer bounded); Read is the byte-stream view.
class Conn : public Reader {
 public:
  virtual base::Error Write(const std::uint8_t* p, std::size_t n) = 0;
  virtual base::Error Close() = 0;
  using Reader::Read;
};

// Offered by connections that can hand over one whole message per read; the
// multiplexer then parses frames in place instead of re-assembling them.
class messageReader {
 public:
  virtual ~messageReader() = default;
  // Reads exactly one whole message into p (capacity n). A message larger than
  // n is an error. n and err may both be set.
  virtual IoResult ReadMessage(const base::Context& ctx, std::uint8_t* p, std::size_t n) = 0;
};

// A transport of whole messages: the detached WebRTC data channel, or the
// in-memory pipe in pipe.hpp.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // Queues p as one message; does not wait for the other end.
  virtual base::Error Send(const std::uint8_t* p, std::size_t n) = 0;
  // Receives one whole message into p (capacity n) and returns its size;
  // fails when the message is larger than n. kEOF once the transport has
  // closed and nothing is left.
  virtual IoResult Recv(const base::Context& ctx, std::uint8_t* p, std::size_t n) = 0;
  virtual base::Error Close() = 0;
};

// Adapts a MessageTransport to Conn + messageReader. Not safe for concurrent
// readers (the multiplexer has one read loop); writes go straight through.
class msgStream final : public Conn, public messageReader {
 public:
  explicit msgStream(std::shared_ptr<MessageTransport> rw) : rw(std::move(rw)) {}

  IoResult ReadMessage(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  base::Error Write(const std::uint8_t* p, std::size_t n) override { return rw->Send(p, n); }
  base::Error Close() override { return rw->Close(); }

 private:
  IoResult takeLeftover(std::uint8_t* p, std::size_t n);

  std::shared_ptr<MessageTransport> rw;
  std::span<const std::uint8_t> buf;  // unread rest of a message taken by Read (a view of tmp)
  base::Bytes tmp;                    // byte-stream read buffer, made at the first Read
};

}  // namespace tindrell::mux
