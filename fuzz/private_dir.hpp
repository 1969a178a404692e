// A private temporary folder for fuzzers that read files, on /dev/shm when
// there is one (the disk would be the bottleneck), removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tindrell::fuzzing {

// Made once, on the first call; `name` becomes part of the folder's name.
// The name lives on the heap for the whole run: the clean-up at exit must
// not read a string that static destruction has already freed.
inline const std::string& PrivateDir(const char* name) {
  static const std::string* const root = [name] {
    const char* shm = "/dev/shm";
    std::string base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/tindrell-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* kept = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(PrivateDir(""), ec);
    });
    return kept;
  }();
  return *root;
}

// Writes `text` as the file `name` in `dir`; a fuzzer cannot go on without it.
inline void PutFile(const std::string& dir, std::string_view name, std::string_view text) {
  std::ofstream f(dir + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) std::abort();
}

}  // namespace tindrell::fuzzing
