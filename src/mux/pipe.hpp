// An in-memory message pipe: two connected MessageTransport ends that behave
// like a detached data channel. Sends never wait; each end counts the bytes it
// has queued that the other end has not yet received (its buffered amount),
// and DrainFunc builds the multiplexer's drain wait on that count. Used by the
// tests and benchmarks, and wherever two multiplexers meet in one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/conn.hpp"
#include "mux/mux.hpp"

namespace tindrell::mux {

extern const base::Error kPipeClosed;  // "rtc: pipe closed"

class PipeEnd final : public MessageTransport {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

  // Fails with kPipeClosed once either end has closed.
  base::Error Send(const std::uint8_t* p, std::size_t n) override;
  // Messages queued before a close are still delivered, then kEOF.
  IoResult Recv(const base::Context& ctx, std::uint8_t* p, std::size_t n) override;
  // Closes both directions.
  base::Error Close() override;

  // Bytes sent from this end that the other end has not received yet.
  std::size_t BufferedAmount() const;

  // A drain wait like the data channel's: above `high` buffered bytes a writer
  // waits until the amount has fallen to `low`, the pipe closes, ctx ends or
  // the multiplexer stops.
  DrainFunc Drain(std::size_t high = drainHighWater, std::size_t low = 262144);

 private:
  std::shared_ptr<Shared> s_;
  int side_;  // index of the queue this end sends on
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewMessagePipe();

}  // namespace tindrell::mux
