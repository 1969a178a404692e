// The console's run on every machine the table shows: the confirmation,
// each machine's output kept apart while they run and shown as one block
// when that machine is done (so machines never interleave), and the closing
// summary. Output goes through the console's escape filter, per machine.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "appmodel/console/ansi.hpp"
#include "client/fanout.hpp"

namespace tindrell::app {

inline constexpr std::string_view kRunAllLabel = "All shown";
inline constexpr std::string_view kRunAllTip = "Run the command on every machine the list shows, 16 at a time";
inline constexpr std::string_view kRunAllTitle = "Run on every shown machine";
inline constexpr std::string_view kRunAllNone = "No machine in the list accepts commands from here.";
// What one machine may leave in the console; the rest is cut with a note.
inline constexpr std::size_t kFanoutKeepPerMachine = 64 * 1024;

// "Run “uptime” on 12 machines?" plus, when some shown machines take no
// commands, how many are left out.
std::string runAllQuestion(std::string_view command, std::size_t machines, std::size_t leftOut);

// "exit 0", "stopped" or "error: …" (shown harmless).
std::string fanoutResultText(const client::FanoutResult& r, bool stopped);

class fanoutCollector {
 public:
  explicit fanoutCollector(std::size_t machines, std::size_t keep = kFanoutKeepPerMachine);
  // Any thread; one machine's output as it arrives.
  void add(std::size_t i, std::string_view data);
  // The machine's block, "\n── name ──\n<output>  [result]\n"; its kept
  // output is released.
  std::string finish(std::size_t i, std::string_view name, std::string_view result);

 private:
  std::mutex mu_;
  std::size_t keep_;
  std::vector<ansiParser> filters_;
  std::vector<std::string> kept_;
  std::vector<bool> cut_;
};

// "\nSummary: 3 of 4 exited 0\n  name   exit 0   1.2s\n…".
std::string fanoutSummary(const std::vector<std::string>& names, const std::vector<std::string>& results,
                          const std::vector<client::Duration>& took);

}  // namespace tindrell::app
