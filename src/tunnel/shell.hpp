// Shell streams: one multiplexed stream joined to a reader and a writer, and
// this process's standard input and output as such a pair (the CLI's
// interactive shell; the desktop's shell window brings its own).
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/conn.hpp"
#include "mux/mux.hpp"

namespace tindrell::tunnel {

// This process's standard input and output as a reader and a writer.
// Reading standard input returns when its context ends, so an abandoned
// input task does not steal the next keystroke.
std::shared_ptr<mux::Reader> StdinReader();
std::shared_ptr<mux::Writer> StdoutWriter();

// Runs one shell stream until the remote shell's output ends or ctx ends.
// While `in` is StdinReader() and standard input is a terminal, keys are
// passed on raw.
base::Error bridgeShell(const base::Context& ctx, const std::shared_ptr<mux::StreamMux>& mux,
                        std::shared_ptr<mux::Reader> in, mux::Writer& out);

}  // namespace tindrell::tunnel
