// Remote command execution: the request, in-order reassembly of the agent's
// numbered output chunks, batched acknowledgements, re-sending when the agent
// falls silent, repair of a stream still incomplete at the result, and
// cancellation with a grace period.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "client/chunkorder.hpp"
#include "client/resend.hpp"
#include "client/session.hpp"

namespace tindrell::client {

using base::Context;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Acknowledgements leave the run's loop at once and are published in order
// from a thread of the run's own. A publication waits for every relay (up to
// the publish timeout each), and a loop that waited with it read no output
// meanwhile: one relay slow to answer held a command's output to one
// acknowledgement per wait (2 MB behind a relay answering after 2 s took 75
// times as long). While one is on its way only the newest waiting one is
// kept, as it says everything an earlier one said. The run returns once the
// last one has gone, as it did when it sent them itself.
class ackQueue {
 public:
  explicit ackQueue(std::function<void(std::int64_t)> send) : send_(std::move(send)) {}
  ackQueue(const ackQueue&) = delete;
  ackQueue& operator=(const ackQueue&) = delete;
  ~ackQueue() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    if (sender_.joinable()) sender_.join();
  }

  void push(std::int64_t seq) {
    {
      std::lock_guard lk(mu_);
      waiting_ = seq;
      if (!sender_.joinable()) sender_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

  // An acknowledgement the agent may not have had: the same one sent again
  // counts as a repeat.
  void ack(std::int64_t seq) {
    push(seq);
    repeats_ = (seq == last_) ? repeats_ + 1 : 0;
    last_ = seq;
  }
  // On the acknowledgement tick: a new one goes out, the last one again at
  // most four times in a row.
  void again(std::int64_t seq) {
    if (seq != last_) {
      push(seq);
      repeats_ = 0;
      last_ = seq;
    } else if (repeats_ < 4) {
      push(seq);
      ++repeats_;
    }
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return waiting_ || closing_; });
      if (!waiting_) return;
      const std::int64_t seq = *waiting_;
      waiting_.reset();
      lk.unlock();
      send_(seq);
      lk.lock();
    }
  }

  const std::function<void(std::int64_t)> send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int64_t> waiting_;
  bool closing_ = false;
  std::thread sender_;
  // Touched by the run's own thread only.
  std::int64_t last_ = -2;
  int repeats_ = 0;
};

void writeChunk(const proto::StreamChunk& c, const RunOptions& opts) {
  if (c.data.empty()) return;
  const std::string_view text(reinterpret_cast<const char*>(c.data.data()), c.data.size());
  if (c.fd == "stdout" && opts.Stdout) {
    opts.Stdout(text);
  } else if (c.fd == "stderr" && opts.Stderr) {
    opts.Stderr(text);
  }
}

}  // namespace

Session::RunOutcome Session::Run(const Context& ctx, const std::string& agent, const RunOptions& opts) {
  proto::ExecRequest req;
  req.shell = opts.Shell;
  req.command = opts.Command;
  req.argv = opts.Argv;
  req.cwd = opts.Cwd;
  req.env = opts.Env;
  req.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Timeout).count();
  req.stdin_data = opts.Stdin;
  req.elevate = opts.Elevate;
  auto built = proto::NewEnvelope(proto::kTypeExecRun, req);
  if (!built.ok()) return {{}, built.error()};
  proto::Envelope run = std::move(*built);
  const std::string rid = run.ID;

  auto ch = listen([rid, agent](const Inbound& in) {
    return SameKey(in.author, agent) && in.env.RID == rid &&
           (in.env.Type == proto::kTypeError || in.env.Type == proto::kTypeStream ||
            in.env.Type == proto::kTypeExecResult);
  });

  // The agent's output may come through relays that have not yet confirmed
  // the request (or never will): it is read while the request is on its way.
  auto sending = publishAside(ctx, agent, run);
  if (!sending.ok()) return {{}, sending.error()};
  std::optional<FirstSending> first = std::move(*sending);

  ChunkOrder order(timings_.max_pending_chunks);
  std::optional<proto::ExecResult> result;
  bool cancelled = false;
  ackQueue acks([this, &agent, &rid](std::int64_t m) { sendAck(agent, rid, m); });
  const auto write = [&opts](const proto::StreamChunk& c) { writeChunk(c, opts); };

  Resend resend(*this, agent, run, "client: exec.run retry publish failed");
  auto tick = Clock::now() + timings_.ack_tick;
  std::optional<Clock::time_point> repair, grace;
  // Once the caller's context has ended, waits stop listening to it (it
  // would wake every wait at once) and only the timers remain.
  const Context background = Context::Background();

  for (;;) {
    // No re-send while the first sending is out; the first is due an
    // interval after it has ended.
    auto deadline = first ? tick : std::min(resend.Due(), tick);
    if (repair) deadline = std::min(deadline, *repair);
    if (grace) deadline = std::min(deadline, *grace);
    const auto wait = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto in = ch->RecvFor(cancelled ? background : first ? first->Wake() : ctx, wait);

    if (first) {
      if (in) {
        first.reset();  // the agent has the request, whatever the relays say
      } else if (auto sent = first->Ended()) {
        if (*sent) return {{}, *sent};  // nothing came: the request was not published
        first.reset();
        resend.Postpone();
      } else if (ctx.Done()) {
        // Given up while the request was still on its way: returned at once,
        // as when its publication ended with the caller's context.
        return {{}, ctx.Err()};
      }
    }

    if (!cancelled && ctx.Done()) {
      sendCancel(agent, rid);
      cancelled = true;
      grace = Clock::now() + timings_.grace;
    }

    // An inbound envelope is handled first; the timers below are checked
    // after every wake-up, so a steady trickle of envelopes (repeats, junk)
    // cannot hold back the repair, grace or acknowledgement deadlines.
    if (in) {
      resend.Postpone();  // the agent is there: only its silence calls for a re-send
      const proto::Envelope& env = in->env;
      if (env.Type == proto::kTypeError) {
        proto::Error pe;
        if (auto bad = env.DecodeBody(pe)) {
          return {{}, proto::AsError(proto::Error(proto::kEInternal, "undecodable error: " + bad->Text()))};
        }
        return {{}, proto::AsError(pe)};
      }
      if (env.Type == proto::kTypeStream) {
        proto::StreamChunk chunk;
        if (!env.DecodeBody(chunk) && order.Offer(env.Seq, std::move(chunk), write) > 0) {
          const std::int64_t next = order.Next();
          if (next % 8 == 0 || order.Complete()) acks.ack(next - 1);
          if (result && order.Complete()) return {*result, {}};
        }
      } else {
        // exec.result
        proto::ExecResult r;
        if (auto bad = env.DecodeBody(r)) {
          return {{}, UnreadableAnswer(proto::AsError(*bad))};
        }
        if (st_) (void)st_->TouchPeer(agent, in->at);
        result = r;
        order.End(env.Seq);
        if (order.Complete()) {
          if (order.Next() > 0) acks.push(order.Next() - 1);  // final: does not count as a repeat
          return {r, {}};
        }
        log_->Debug("client: stream incomplete at result, repairing", {{"have", order.Have()}, {"want", order.Total()}});
        if (order.Next() > 0) acks.ack(order.Next() - 1);
        if (!repair) repair = Clock::now() + timings_.repair;
      }
    }

    const auto now = Clock::now();
    if (grace && now >= *grace) return {{}, ctx.Err()};
    if (repair && now >= *repair) {
      // The output received is already written; the caller gets the result
      // with the shortfall stated.
      return {*result, proto::AsError(proto::Error(proto::kEInternal, "incomplete output: received " +
                                                                          std::to_string(order.Have()) + " of " +
                                                                          std::to_string(order.Total()) +
                                                                          " stream chunks"))};
    }
    if (cancelled) {
      if (now >= resend.Due()) resend.Postpone();
    } else if (!first) {
      resend.IfDue(background);
    }
    if (now >= tick) {
      tick = now + timings_.ack_tick;
      if (!order.Complete() && order.Next() != 0) acks.again(order.Next() - 1);
    }
  }
}

}  // namespace tindrell::client
