// What each of the two hammering processes does to the shared state
// directory, and so what must be there when both are done. hammer.cpp
// carries it out; sharedstate_test.cpp checks the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace tindrell::hammer {

// 2 x 500: a thousand changes in all.
inline constexpr int kOpsPerProcess = 500;
// Imports in the account scenario; the other process keeps touching
// machines until the last one is done.
inline constexpr int kImports = 20;
inline constexpr int kMachinesPerImport = 5;
// Small enough that the activity log is moved aside once during a run, and
// large enough that it is moved aside only once, so that no line of either
// process may be missing afterwards.
inline constexpr std::int64_t kActivityRotateBytes = 8000;
// Own forwards per machine are bounded; each process spreads its own over
// machines of this many.
inline constexpr int kForwardsPerMachine = 30;

enum class Op { AddMachine, TouchMachine, Setting, Forward, PortPin, Refusal, Activity };
inline constexpr int kOpKinds = 7;
inline Op OpAt(int i) { return static_cast<Op>(i % kOpKinds); }

// 64 hex digits unique to (process or import, op, kind): the kind, the
// first number, "f", then the second number padded with zeros.
inline std::string Key(int proc, int i, char kind) {
  std::string head = std::string(1, kind) + std::to_string(proc) + "f";
  std::string tail = std::to_string(i);
  return head + std::string(64 - head.size() - tail.size(), '0') + tail;
}
inline std::string MachineKey(int proc, int i) { return Key(proc, i, 'a'); }
inline std::string RefusedKey(int proc, int i) { return Key(proc, i, 'b'); }
inline std::string SettingKey(int proc, int i) { return "hammer" + std::to_string(proc) + "_" + std::to_string(i); }
inline std::string ForwardMachine(int proc, int i) {
  return "p" + std::to_string(proc) + "-m" + std::to_string(i / kOpKinds / kForwardsPerMachine);
}
inline std::string ForwardName(int i) { return "f" + std::to_string(i); }
inline std::string PinMachine(int proc) { return "p" + std::to_string(proc); }
inline std::string PinName(int i) { return "n" + std::to_string(i); }
inline int PinPort(int proc, int i) { return 1024 + proc * kOpsPerProcess + i; }
inline std::string ActivityDetail(int proc, int i) { return "p" + std::to_string(proc) + " op " + std::to_string(i); }
// A distinct second for every touch, so that every touch writes.
inline base::WallTime TouchTime(int proc, int i) {
  return base::WallTime(std::chrono::seconds(1'800'000'000LL + proc * 100'000LL + i));
}

// Machines an import brings are named after their account, so that a
// machine of one account found beside another's key is seen at once.
inline std::string ImportedName(const std::string& accountKey, int j) {
  return "import-" + accountKey.substr(0, 12) + "-" + std::to_string(j);
}
inline std::string ImportedKey(int import, int j) { return Key(import, j, 'c'); }

}  // namespace tindrell::hammer
