// One command on every stored machine a search selects (run --match): a
// bounded number at a time, each machine's output line by line behind its
// name (or raw into one file per machine), then a table of what became of
// each. Our exit code is 0 only when every machine's command exited 0.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "base/lines.hpp"
#include "base/utf8path.hpp"
#include "cli/cli.hpp"
#include "client/fanout.hpp"
#include "nostr/identity.hpp"
#include "platform/fs.hpp"
#include "proto/machinefilter.hpp"
#include "proto/unicode.hpp"

namespace tindrell::cli {

namespace {

// A file name for a machine's output that its name (which a machine may
// have chosen) cannot turn into a path elsewhere: letters, digits, dot,
// dash and underscore only, never starting with a dot; unique within the
// run even on a file system that ignores case.
std::vector<std::string> OutputFileNames(const std::vector<client::FanoutTarget>& targets,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string base;
    for (unsigned char c : names[i]) {
      base += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    base.erase(0, base.find_first_not_of('.'));
    if (base.size() > 64) base.resize(64);
    if (base.empty()) base = targets[i].pubkey.substr(0, 12);
    std::string name = base + ".log";
    auto folded = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (taken.count(folded(name))) name = base + "-" + targets[i].pubkey.substr(0, 12) + ".log";
    taken.insert(folded(name));
    out.push_back(name);
  }
  return out;
}

std::string Padded(const std::string& s, std::size_t width) {
  const std::size_t n = proto::RuneCount(s);
  return s + std::string(width > n ? width - n : 0, ' ');
}

}  // namespace

int RunMany(const Options& o) {
  auto store = state::OpenStore(o.state_dir);
  if (!store) return Fail(store.error());
  auto peers = (*store)->Peers();
  if (!peers) return Fail(peers.error());
  const proto::MachineFilter filter = proto::ParseMachineFilter(*o.match);
  std::vector<client::FanoutTarget> targets;
  std::vector<std::string> raw_names;
  for (const auto& p : *peers) {
    if (!filter.Matches({p.name, p.os, p.tags})) continue;
    std::string label = Printable(p.name);
    if (label.empty()) label = nostr::EncodeNpub(p.peer_pubkey).value_or(p.peer_pubkey);
    targets.push_back({p.peer_pubkey, label});
    raw_names.push_back(p.name);
  }
  if (targets.empty()) return Fail("no stored machine matches " + base::Quote(*o.match) + ".");

  const Duration limit = o.timeout.value_or(kRunTimeout);

  // With --out every machine's output goes raw into its own file, created
  // before anything runs so that a folder we cannot write fails first.
  std::vector<std::unique_ptr<std::ofstream>> files;
  if (o.out) {
    if (base::Error e = platform::MakeDirs(*o.out)) return Fail(e);
    const auto names = OutputFileNames(targets, raw_names);
    for (const auto& name : names) {
      const std::string path = base::PathToUtf8(base::PathFromUtf8(*o.out) / base::PathFromUtf8(name));
      if (base::Error e = platform::WriteFilePrivate(path, "")) return Fail(e);
      auto f = std::make_unique<std::ofstream>(base::PathFromUtf8(path), std::ios::binary | std::ios::app);
      if (!*f) return Fail("cannot write " + path);
      files.push_back(std::move(f));
    }
  }

  // Lines from many machines meet on one terminal, so each one is shown
  // with its control characters made visible: an escape sequence cut by
  // another machine's line would otherwise act on the terminal.
  std::mutex mu;
  // Per machine: standard output, standard error.
  std::vector<std::array<base::LineSplitter, 2>> lines(targets.size());
  auto print = [&](std::size_t i, bool err) {
    return [&, i, err](std::string_view line) {
      const std::string shown = "[" + targets[i].label + "] " + proto::VisibleText(line) + "\n";
      std::FILE* to = err ? stderr : stdout;
      std::fwrite(shown.data(), 1, shown.size(), to);
      std::fflush(to);
    };
  };

  client::FanoutOptions fo;
  fo.Run = CommandOf(o, limit);
  fo.Parallel = o.parallel > 0 ? o.parallel : client::kFanoutParallel;
  fo.Limit = limit;
  fo.Output = [&](std::size_t i, bool err, std::string_view data) {
    std::lock_guard lk(mu);
    if (!files.empty()) {
      files[i]->write(data.data(), static_cast<std::streamsize>(data.size()));
      files[i]->flush();
      return;
    }
    lines[i][err ? 1 : 0].Feed(data, print(i, err));
  };
  fo.Done = [&](std::size_t i, const client::FanoutResult&) {
    std::lock_guard lk(mu);
    for (int err = 0; err < 2; ++err) lines[i][err].Finish(print(i, err == 1));
    if (!files.empty()) files[i]->close();
  };

  InterruptWatch watch("Stopping the command on " + std::to_string(targets.size()) +
                       (targets.size() == 1 ? " machine…" : " machines…"));
  auto conn = Connection::Open(o, *store, watch.ctx());
  if (!conn) return RequestFailed(conn.error(), watch, "");
  const auto results = client::RunOnMany((*conn)->session(), (*conn)->ctx(), targets, fo);
  std::fflush(stdout);
  std::fflush(stderr);

  // The closing table: machine, what became of its command, how long it took.
  bool all_zero = true;
  std::vector<std::string> outcome(targets.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (!r.started || (watch.interrupted() && r.outcome.err)) {
      outcome[i] = r.started ? "stopped" : "not started";
      if (r.started) Record(**store, RunEntry({targets[i].pubkey, targets[i].label}, o, {}, true, r.took));
      all_zero = false;
      continue;
    }
    const RunVerdict v = Judge(r.outcome, limit);
    Record(**store, RunEntry({targets[i].pubkey, targets[i].label}, o, v, false, r.took));
    outcome[i] = v.text.empty() ? "exit " + std::to_string(v.code) : Printable(v.text);
    if (v.cut) outcome[i] += " (output cut short)";
    if (!v.text.empty() || v.code != 0) all_zero = false;
  }
  std::size_t w_name = 7, w_outcome = 6;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    w_name = std::max(w_name, proto::RuneCount(targets[i].label));
    w_outcome = std::max(w_outcome, proto::RuneCount(outcome[i]));
  }
  std::string table = "\n" + Padded("MACHINE", w_name) + "  " + Padded("RESULT", w_outcome) + "  TIME\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    table += Padded(targets[i].label, w_name) + "  " + Padded(outcome[i], w_outcome) + "  " +
             (results[i].started ? base::GoDuration(std::chrono::duration_cast<std::chrono::milliseconds>(results[i].took)) : "-") +
             "\n";
  }
  std::fputs(table.c_str(), stdout);
  std::fflush(stdout);
  if (watch.interrupted()) {
    std::fprintf(stderr, "Stopped.\n");
    return kExitInterrupted;
  }
  return all_zero ? kExitOK : kExitError;
}

}  // namespace tindrell::cli
