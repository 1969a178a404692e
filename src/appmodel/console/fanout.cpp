/*
 * Words the question before a command runs on several machines, gathers each machine's output
 * apart, and words the results and summary. add() filters and stores output by machine index, and
 * finish() turns one machine's store into a block closed by its result text. fanoutSummary()
 * compares such result texts, so the wording of fanoutResultText() is also data. One mutex guards
 * the collector's filters, stores and cut marks, so add() and finish() may run on different
 * threads.
 */
#include "appmodel/console/fanout.hpp"

#include <algorithm>
#include <chrono>

#include "base/timefmt.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::string runAllQuestion(std::string_view command, std::size_t machines, std::size_t leftOut) {
  std::string s = "Run \xe2\x80\x9c" + proto::VisibleText(command) + "\xe2\x80\x9d on " + std::to_string(machines) +
                  (machines == 1 ? " machine?" : " machines?");
  if (leftOut > 0) {
    s += " " + std::to_string(leftOut) + (leftOut == 1 ? " shown machine does" : " shown machines do") +
         " not accept commands from here and " + (leftOut == 1 ? "is" : "are") + " left out.";
  }
  return s;
}

std::string fanoutResultText(const client::FanoutResult& r, bool stopped) {
  // An error after a stop reads as "stopped", while a machine that finished without an error keeps
  // its own result.
  if (!r.started || (stopped && r.outcome.err)) return "stopped";
  if (r.outcome.err) return "error: " + proto::VisibleText(r.outcome.err.Text());
  const proto::ExecResult& x = r.outcome.result;
  if (x.signal && !x.signal->empty()) return "ended by signal " + proto::VisibleText(*x.signal);
  if (x.timed_out) return "ran out of time";
  return "exit " + std::to_string(x.exit_code);
}

fanoutCollector::fanoutCollector(std::size_t machines, std::size_t keep)
    : keep_(keep), filters_(machines), kept_(machines), cut_(machines, false) {}

void fanoutCollector::add(std::size_t i, std::string_view data) {
  std::lock_guard lk(mu_);
  if (i >= kept_.size()) return;
  // The filter sees every byte, so a sequence split across the cut is still
  // removed whole; only what it lets through is bounded.
  const std::string shown = filters_[i].Feed(data);
  std::string& k = kept_[i];
  if (k.size() + shown.size() > keep_) {
    // Fills only the room left: with keep_ 10, 8 bytes kept and 5 arriving, 2 are appended and the
    // block is marked cut. std::min keeps the unsigned subtraction from wrapping.
    k.append(shown, 0, keep_ - std::min(keep_, k.size()));
    cut_[i] = true;
  } else {
    k += shown;
  }
}

std::string fanoutCollector::finish(std::size_t i, std::string_view name, std::string_view result) {
  std::lock_guard lk(mu_);
  std::string block = "\n\xe2\x94\x80\xe2\x94\x80 " + proto::VisibleText(name) + " \xe2\x94\x80\xe2\x94\x80\n";
  if (i < kept_.size()) {
    block += kept_[i];
    if (!kept_[i].empty() && kept_[i].back() != '\n') block += '\n';
    if (cut_[i]) block += "  (output cut here)\n";
    // Swapping with an empty string lets go of the buffer, which clear() need not do.
    std::string().swap(kept_[i]);
  }
  block += "  [" + std::string(result) + "]\n";
  return block;
}

std::string fanoutSummary(const std::vector<std::string>& names, const std::vector<std::string>& results,
                          const std::vector<client::Duration>& took) {
  std::size_t zero = 0, width = 0, rwidth = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Must match fanoutResultText() exactly; results and took need an entry for every name.
    if (results[i] == "exit 0") ++zero;
    width = std::max(width, proto::RuneCount(proto::VisibleText(names[i])));
    rwidth = std::max(rwidth, proto::RuneCount(results[i]));
  }
  std::string s = "\nSummary: " + std::to_string(zero) + " of " + std::to_string(names.size()) + " exited 0\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = proto::VisibleText(names[i]);
    // width is the largest count of this same visible form, so the padding cannot go below zero.
    s += "  " + name + std::string(width - proto::RuneCount(name), ' ') + "  " + results[i];
    if (took[i] > client::Duration::zero()) {
      s += std::string(rwidth - proto::RuneCount(results[i]), ' ') + "  " + base::GoDuration(std::chrono::duration_cast<std::chrono::milliseconds>(took[i]));
    }
    s += "\n";
  }
  return s;
}

}  // namespace tindrell::app
