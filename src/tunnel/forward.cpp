#include "tunnel/forward.hpp"


#include "base/detached.hpp"
#include "base/log.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

Error serveForward(const Context& ctx, const std::shared_ptr<net::TCPListener>& ln,
                   const std::shared_ptr<mux::StreamMux>& mux, std::uint8_t kind, base::Bytes payload,
                   RefusalFunc onRefused) {
  for (;;) {
    auto accepted = ln->Accept(ctx);
    if (!accepted.ok()) {
      ln->Close();
      if (ctx.Done()) return {};
      return Error::Wrap("client: accept", accepted.error());
    }
    base::StartDetached([mux, conn = *accepted, kind, payload, onRefused] {
      auto st = mux->OpenStream(kind, payload);
      if (!st.ok()) {
        base::Log()->Warn("client: open tunnel stream failed", {{"err", st.error()}});
        (void)conn->Close();
        return;
      }
      net::spliceReporting(mux->Done(), conn, *st, onRefused);
    });
  }
}

Error RTCSession::Forward(const Context& ctx, const std::string& listenAddr, const std::string& remoteHost,
                          std::int64_t remotePort) {
  return ForwardWithRefusal(ctx, listenAddr, remoteHost, remotePort, nullptr);
}

Error RTCSession::ForwardWithRefusal(const Context& ctx, const std::string& listenAddr, const std::string& remoteHost,
                                     std::int64_t remotePort, RefusalFunc onRefused) {
  const proto::Forward* declared = nullptr;
  for (const auto& f : forwards) {
    if (f.remote_host == remoteHost && f.remote_port == remotePort) {
      declared = &f;
      break;
    }
  }
  if (!declared) {
    return Error::New("client: no forward declared for " + remoteHost + ":" + std::to_string(remotePort));
  }
  // The stream opens with the declared id as four bytes, not with host and port.
  base::Bytes payload(4);
  mux::putU32(payload.data(), declared->id);

  auto ln = net::ListenTCP(listenAddr);
  if (!ln.ok()) return Error::Wrap("client: listen " + listenAddr, ln.error());
  return serveForward(ctx, *ln, mux, mux::kindForward, std::move(payload), std::move(onRefused));
}

}  // namespace tindrell::tunnel
