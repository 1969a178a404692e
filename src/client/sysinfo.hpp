// The machine's description of itself as a short text report, shared by the
// desktop console and the command-line program. Every field comes from the
// agent, so every text field is shown through proto::VisibleText.
#pragma once

#include <cstdint>
#include <string>

#include "proto/bodies.hpp"

namespace tindrell::client {

// "1023 B", "1.5 KiB", "1024.0 KiB", "1.0 MiB", up to EiB.
std::string humanBytes(std::uint64_t n);
// The report, one line feed after every line.
std::string formatInfo(const proto::SysInfoOK& info);

}  // namespace tindrell::client
