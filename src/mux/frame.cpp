/*
 * Encodes the frame header and decodes frames from a whole message or from a byte stream. Both
 * decoders check the declared length against maxFramePayload before using it. The frame they
 * return views the caller's memory, so it must be used before that memory is filled again.
 */
#include "mux/frame.hpp"

#include <string>

namespace tindrell::mux {

namespace {

base::Error lengthError(std::uint32_t length) {
  return base::Error::New("rtc: frame length " + std::to_string(length) + " exceeds max " +
                          std::to_string(maxFramePayload));
}

base::Error truncated() { return base::Error::Wrap("rtc: read frame", kUnexpectedEOF); }

}  // namespace

void putHeader(std::uint8_t* out, std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::uint32_t length) {
  out[0] = type;
  out[1] = flags;
  out[2] = 0;
  out[3] = 0;
  putU32(out + 4, id);
  putU32(out + 8, length);
}

base::Result<Frame> parseFrame(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderLen) return truncated();
  const std::uint32_t length = getU32(message.data() + 8);
  if (length > maxFramePayload) return lengthError(length);
  // The size is at least 12 here, so the subtraction cannot wrap: a 20-byte message leaves 8, and
  // a declared length of 9 is truncated.
  if (message.size() - kHeaderLen < length) return truncated();
  Frame f;
  f.type = message[0];
  f.flags = message[1];
  f.id = getU32(message.data() + 4);
  f.payload = message.subspan(kHeaderLen, length);
  return f;
}

base::Result<Frame> readFrame(const base::Context& ctx, Reader& r, base::Bytes& buf) {
  std::uint8_t hdr[kHeaderLen];
  if (base::Error err = ReadFull(ctx, r, hdr, kHeaderLen)) {
    if (err.Is(kUnexpectedEOF)) return truncated();
    return err;
  }
  const std::uint32_t length = getU32(hdr + 8);
  if (length > maxFramePayload) return lengthError(length);
  // Growing straight to the maximum means one resize serves all later frames.
  if (buf.size() < length) buf.resize(maxFramePayload);
  if (length > 0) {
    if (base::Error err = ReadFull(ctx, r, buf.data(), length)) {
      // The header has been read, so even an end before the first payload byte falls inside a
      // frame.
      if (err.Is(kEOF) || err.Is(kUnexpectedEOF)) return truncated();
      return err;
    }
  }
  Frame f;
  f.type = hdr[0];
  f.flags = hdr[1];
  f.id = getU32(hdr + 4);
  f.payload = std::span<const std::uint8_t>(buf.data(), length);
  return f;
}

}  // namespace tindrell::mux
