// Files a reader of chosen files must refuse without reading them whole: a
// link to /dev/zero, a folder, a pipe and a sparse file one byte over a
// bound, all in a folder of their own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.hpp"

namespace tindrell::testsupport {

struct OddFiles {
  explicit OddFiles(std::uintmax_t bound, const std::string& suffix = ".tindrell-backup") {
    zero = dir.path() / ("zero" + suffix);
    std::filesystem::create_symlink("/dev/zero", zero);
    folder = dir.path() / ("folder" + suffix);
    std::filesystem::create_directory(folder);
    fifo = dir.path() / ("fifo" + suffix);
#ifndef _WIN32  // no pipes in a Windows folder
    made = mkfifo(fifo.c_str(), 0600) == 0;
#endif
    // Sparse: one byte over the bound costs no disk.
    big = dir.path() / ("big" + suffix);
    std::ofstream(big) << "{";
    std::filesystem::resize_file(big, bound + 1);
  }
  TempDir dir;
  std::filesystem::path zero, folder, fifo, big;
  bool made = false;  // whether the pipe could be made
};

}  // namespace tindrell::testsupport
