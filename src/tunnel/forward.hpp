// Forwards: a loopback listener whose every accepted connection becomes one
// multiplexed stream to a target the tunnel declared when it was dialled.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/mux.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::tunnel {

// Serves `ln` until ctx ends (no error) or accepting fails; each connection
// gets a stream of `kind` with `payload` from `open`.
base::Error serveForward(const base::Context& ctx, const std::shared_ptr<net::TCPListener>& ln,
                         const std::shared_ptr<mux::StreamMux>& mux, std::uint8_t kind, base::Bytes payload,
                         RefusalFunc onRefused);

}  // namespace tindrell::tunnel
