// Time texts shared by every module, so a duration reads the same in the
// window, the console and the command-line program.
#pragma once

#include <chrono>
#include <string>

namespace tindrell::base {

// Go's duration notation: "0s", "85ms", "1.2s", "3m5s", "26h3m12s".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace tindrell::base
