// tindrell-cli commands that add machines: pairing with a code, and the
// machines that ask to join.
#pragma once

#include "cli/cli.hpp"

namespace tindrell::cli {

int Pair(const Options& o);
int Approvals(const Options& o);
int Approve(const Options& o);
int Refuse(const Options& o);

}  // namespace tindrell::cli
