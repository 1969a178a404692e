// The version this build carries. Only version.cpp is compiled with it, so
// a build of another version (a release) recompiles one file, not every
// file of every module.
#pragma once

namespace tindrell::base {

const char* BuildVersion();

}  // namespace tindrell::base
