/*
 * Implements contexts as a tree of shared states, each with its own stop source. End is the single
 * way a state ends, whether through a cancel function, a deadline timer or the parent's stop
 * callback. A child holds its parent strongly, while callbacks, timers and cancel functions hold
 * states weakly, so no ownership cycle forms. The blocking waits sleep on the state's stop token.
 */
#include "base/context.hpp"

#include "base/channel.hpp"

#include <condition_variable>
#include <mutex>

namespace tindrell::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error kChannelClosed = Error::Sentinel("channel closed");

struct Context::State {
  std::stop_source src;
  mutable std::mutex mu;
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's state (and our registration in it) valid
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;
  Timer timer;

  // The first call wins; later ones leave the error and cause untouched.
  void End(const Error& e, const Error& c) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
    }
    // The error is stored before the stop is requested, so a woken waiter finds Err() set. The
    // lock is released first because stop callbacks run inside this call and may lock mu to read
    // the error.
    src.request_stop();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return s_->src.stop_requested(); }

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->src.get_token(); }

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies this private condition variable, and the predicate stays false, so only the
  // stop token ends the wait.
  cv.wait(lk, s_->src.get_token(), [] { return false; });
}

bool Context::WaitUntil(SteadyTime t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, s_->src.get_token(), t, [] { return false; });
  return Done();
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

void CancelFunc::operator()() const { (*this)(Error()); }

void CancelFunc::operator()(const Error& cause) const {
  if (auto s = s_.lock()) s->End(kCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  // The inherited deadline needs no timer here: the parent's end reaches this state through the
  // callback.
  s->deadline = parent.s_->deadline;
  std::weak_ptr<Context::State> weak = s;
  // The raw pointer stays valid while the callback uses it, because the locked child owns its
  // parent.
  Context::State* p = parent.s_.get();
  // If the parent has already ended the callback runs here, at once.
  s->parent_cb.emplace(parent.s_->src.get_token(), std::function<void()>([weak, p] {
                         if (auto child = weak.lock()) {
                           Error e, c;
                           {
                             std::lock_guard lk(p->mu);
                             e = p->err;
                             c = p->cause;
                           }
                           child->End(e ? e : kCanceled, c);
                         }
                       }));
  CancelFunc cancel;
  cancel.s_ = s;
  return {Context(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  // A child cannot outlast its parent: if the parent ends in 5 s and 8 s is asked for, the 5 s
  // deadline stays.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx.s_->deadline = deadline;
  if (deadline <= std::chrono::steady_clock::now()) {
    ctx.s_->End(kDeadlineExceeded, Error());
  } else {
    // The state owns its timer, so a strong pointer in the timer's function would keep the state
    // alive in a cycle.
    std::weak_ptr<Context::State> weak = ctx.s_;
    ctx.s_->timer = Timer::At(deadline, [weak] {
      if (auto s = weak.lock()) s->End(kDeadlineExceeded, Error());
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace tindrell::base
