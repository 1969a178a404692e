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

#include "client/session.hpp"

namespace tindrell::client {

using base::Context;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Chunks held back waiting for an earlier one. An agent sends at most a few
// hundred ahead of what it has had acknowledged; a sender that runs further
// ahead (or sends sequence numbers far in the future) has those chunks
// dropped, as a lost chunk would be, so the map stays within
// SessionTimings::max_pending_chunks chunks and kMaxPendingBytes of data.
constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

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

  if (Error e = publish(ctx, agent, run)) return {{}, e};

  std::int64_t next = 0;
  std::map<std::int64_t, proto::StreamChunk> pending;
  std::size_t pending_bytes = 0;
  std::int64_t total = -1;
  std::optional<proto::ExecResult> result;
  std::int64_t last_acked = -2;
  int repeats = 0;
  bool cancelled = false;

  ackQueue acks([this, &agent, &rid](std::int64_t m) { sendAck(agent, rid, m); });
  auto ack = [&](std::int64_t m) {
    acks.push(m);
    repeats = (m == last_acked) ? repeats + 1 : 0;
    last_acked = m;
  };
  auto complete = [&] { return total >= 0 && next >= total; };

  auto now = Clock::now();
  auto inactivity = now + req_to_;
  auto tick = now + timings_.ack_tick;
  std::optional<Clock::time_point> repair, grace;
  // Once the caller's context has ended, waits stop listening to it (it
  // would wake every wait at once) and only the timers remain.
  const Context background = Context::Background();

  for (;;) {
    auto deadline = std::min(inactivity, tick);
    if (repair) deadline = std::min(deadline, *repair);
    if (grace) deadline = std::min(deadline, *grace);
    const auto wait = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto in = ch->RecvFor(cancelled ? background : ctx, wait);

    if (!cancelled && ctx.Done()) {
      sendCancel(agent, rid);
      cancelled = true;
      grace = Clock::now() + timings_.grace;
    }

    // An inbound envelope is handled first; the timers below are checked
    // after every wake-up, so a steady trickle of envelopes (repeats, junk)
    // cannot hold back the repair, grace or acknowledgement deadlines.
    if (in) {
      inactivity = Clock::now() + req_to_;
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
        const std::int64_t s = env.Seq;
        const bool usable = !env.DecodeBody(chunk);
        const bool repeat = s < next || pending.count(s) != 0;
        const bool beyond = !repeat && (s - next >= timings_.max_pending_chunks ||
                                        pending_bytes + chunk.data.size() > kMaxPendingBytes);
        if (usable && !repeat && !beyond) {
          pending_bytes += chunk.data.size();
          pending.emplace(s, std::move(chunk));
          const std::int64_t before = next;
          for (auto it = pending.find(next); it != pending.end(); it = pending.find(next)) {
            writeChunk(it->second, opts);
            pending_bytes -= it->second.data.size();
            pending.erase(it);
            ++next;
          }
          if (next != before && next != 0 && (next % 8 == 0 || (total >= 0 && next >= total))) ack(next - 1);
          if (result && complete()) return {*result, {}};
        }
      } else {
        // exec.result
        proto::ExecResult r;
        if (auto bad = env.DecodeBody(r)) {
          return {{}, UnreadableAnswer(proto::AsError(*bad))};
        }
        if (st_) (void)st_->TouchPeer(agent, in->at);
        result = r;
        total = env.Seq < 1 ? 0 : env.Seq;
        if (complete()) {
          if (next > 0) acks.push(next - 1);  // final: does not count as a repeat
          return {r, {}};
        }
        log_->Debug("client: stream incomplete at result, repairing",
                    {{"have", next + static_cast<std::int64_t>(pending.size())}, {"want", total}});
        if (next > 0) ack(next - 1);
        if (!repair) repair = Clock::now() + timings_.repair;
      }
    }

    now = Clock::now();
    if (grace && now >= *grace) return {{}, ctx.Err()};
    if (repair && now >= *repair) {
      const std::int64_t have = next + static_cast<std::int64_t>(pending.size());
      // The output received is already written; the caller gets the result
      // with the shortfall stated.
      return {*result, proto::AsError(proto::Error(proto::kEInternal, "incomplete output: received " +
                                                                          std::to_string(have) + " of " +
                                                                          std::to_string(total) + " stream chunks"))};
    }
    if (now >= inactivity) {
      if (!cancelled) {
        if (Error e = republish(background, agent, run)) {
          log_->Debug("client: exec.run retry publish failed", {{"err", e}});
        }
      }
      inactivity = now + req_to_;
    }
    if (now >= tick) {
      tick = now + timings_.ack_tick;
      if (!complete() && next != 0) {
        const std::int64_t j = next - 1;
        if (j != last_acked) {
          acks.push(j);
          repeats = 0;
          last_acked = j;
        } else if (repeats < 4) {
          acks.push(j);
          ++repeats;
        }
      }
    }
  }
}

}  // namespace tindrell::client
