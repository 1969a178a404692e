#include "tunnel/shell.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/detached.hpp"
#include "platform/console.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

class stdinReader final : public mux::Reader {
 public:
  mux::IoResult Read(const Context& ctx, std::uint8_t* p, std::size_t n) override {
    auto got = platform::ReadStdin(ctx, p, n);
    if (!got.ok()) return {0, got.error()};
    // A read of zero bytes means the input has ended; passing it on as kEOF lets the copy stop.
    if (*got == 0) return {0, mux::kEOF};
    return {*got, {}};
  }
};

class stdoutWriter final : public mux::Writer {
 public:
  mux::IoResult Write(const Context&, const std::uint8_t* p, std::size_t n) override {
    std::size_t written = 0;
    Error e = platform::WriteStdout(p, n, written);
    // The count is returned along with an error, so a partial write stays visible.
    return {written, e};
  }
};

}  // namespace

std::shared_ptr<mux::Reader> StdinReader() { return std::make_shared<stdinReader>(); }
std::shared_ptr<mux::Writer> StdoutWriter() { return std::make_shared<stdoutWriter>(); }

Error bridgeShell(const Context& ctx, const std::shared_ptr<mux::StreamMux>& mux, std::shared_ptr<mux::Reader> in,
                  mux::Writer& out) {
  auto opened = mux->OpenStream(mux::kindShell, {});
  if (!opened.ok()) return Error::Wrap("client: open shell stream", opened.error());
  std::shared_ptr<mux::Stream> st = *opened;
  // Keys go to the remote shell raw only when they come from this process's
  // own console.
  std::optional<platform::RawConsole> raw;
  if (dynamic_cast<const stdinReader*>(in.get()) != nullptr) raw.emplace();

  // The input task is not waited for: its context ends when this returns,
  // and a reader that ignores contexts ends at its next read, whose write to
  // the closed stream then fails.
  auto [inCtx, inCancel] = base::WithCancel(Context::Background());
  base::StartDetached([st, in, inCtx = inCtx] {
    (void)st->ReadFrom(inCtx, *in);
    (void)st->CloseWrite();
  });

  struct Report {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    Error err;
  } report;
  std::thread output([&] {
    mux::IoResult r = st->WriteTo(Context::Background(), out);
    {
      std::lock_guard lk(report.mu);
      report.err = r.err;
      report.done = true;
    }
    report.cv.notify_all();
  });

  Error result;
  {
    std::unique_lock lk(report.mu);
    const bool finished = report.cv.wait(lk, ctx.Token(), [&] { return report.done; });
    if (finished) {
      result = report.err;
    } else {
      lk.unlock();
      (void)st->Close();
      output.join();
      result = ctx.Err();
    }
  }
  if (output.joinable()) output.join();
  (void)st->Close();
  inCancel();
  return result;
}

Error RTCSession::ShellIO(const Context& ctx, std::shared_ptr<mux::Reader> in, mux::Writer& out) {
  return bridgeShell(ctx, mux, std::move(in), out);
}

Error RTCSession::Shell(const Context& ctx) {
  auto out = StdoutWriter();
  return ShellIO(ctx, StdinReader(), *out);
}

}  // namespace tindrell::tunnel
