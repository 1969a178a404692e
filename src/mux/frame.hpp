// The multiplexer's frame: a 12-byte header (type, flags, two reserved bytes,
// the stream id and the payload length, big-endian) and up to 16,384 payload
// bytes. Over the data channel every frame is one message; the format is
// self-delimiting so it also runs over a plain byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "mux/conn.hpp"

namespace tindrell::mux {

// Frame types.
inline constexpr std::uint8_t frameOpen = 1;
inline constexpr std::uint8_t frameData = 2;
inline constexpr std::uint8_t frameClose = 3;
inline constexpr std::uint8_t frameWindow = 4;
inline constexpr std::uint8_t framePing = 5;
inline constexpr std::uint8_t framePong = 6;

// Flags; only meaningful on frameClose.
inline constexpr std::uint8_t flagFIN = 0x01;

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t maxFramePayload = 16384;
// Message buffer of the read loop and the frame write buffer: one whole frame.
inline constexpr std::size_t kReadBufferSize = kHeaderLen + maxFramePayload;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t id = 0;
  // A view of the buffer the frame was read from; valid until the next read.
  std::span<const std::uint8_t> payload;
};

// Writes the header for a payload of `length` bytes into out[0..12).
void putHeader(std::uint8_t* out, std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::uint32_t length);

inline std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Parses one whole message. Bytes beyond the declared length are ignored.
// Errors: a short message (unexpected EOF) and "rtc: frame length %d exceeds
// max %d".
base::Result<Frame> parseFrame(std::span<const std::uint8_t> message);

// Reads one frame from a byte stream. The payload is read into `buf` (reused
// from call to call) and the returned frame views it. kEOF when the stream
// ended cleanly between frames; kUnexpectedEOF when it ended inside one.
base::Result<Frame> readFrame(const base::Context& ctx, Reader& r, base::Bytes& buf);

}  // namespace tindrell::mux
