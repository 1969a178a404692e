// Ctrl-C for a program whose other threads (relay connections, session
// workers) must not be interrupted in the middle of their work: on POSIX the
// signals are blocked in every thread and one watcher thread takes them with
// sigwait, so cancelling runs on an ordinary thread rather than in a signal
// handler. On Windows the console runs its control handler on a thread of
// its own, which serves the same purpose.
#include <cstdio>
#include <tuple>
#include <cstdlib>

#include "cli/cli.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace tindrell::cli {

void InterruptWatch::Interrupt() {
  if (count_.fetch_add(1) == 0) {
    if (!notice_.empty()) std::fprintf(stderr, "%s\n", notice_.c_str());
    cancel_();
    return;
  }
  // The operator asked twice: do not wait for the remote side any longer.
  {
    std::lock_guard lk(hardExitMu_);
    if (beforeHardExit_) beforeHardExit_();
  }
  std::fflush(stdout);
  std::_Exit(kExitInterrupted);
}

void InterruptWatch::BeforeHardExit(std::function<void()> fn) {
  std::lock_guard lk(hardExitMu_);
  beforeHardExit_ = std::move(fn);
}

#ifdef _WIN32

namespace {
std::atomic<InterruptWatch*> g_watch{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (auto* w = g_watch.load()) {
        w->Interrupt();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}
}  // namespace

InterruptWatch::InterruptWatch(std::string notice) : notice_(std::move(notice)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  g_watch.store(this);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_watch.store(nullptr);
  cancel_();
}

#else

namespace {
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

InterruptWatch::InterruptWatch(std::string notice) : notice_(std::move(notice)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  watcher_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done_.load()) return;
      Interrupt();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  done_.store(true);
  // Wakes the watcher's sigwait; it sees done_ and returns.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  cancel_();
}

#endif

}  // namespace tindrell::cli
