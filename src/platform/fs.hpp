// File operations the state directory needs, with the care private files
// want: new files are 0600, new directories 0700, and replacing a file goes
// through a temporary file that is flushed before it is renamed over the old
// one. Paths are UTF-8. Error texts name the operation and the path
// ("open /x/y: permission denied"), never the file's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tindrell::platform {

// The cause carried by every failure that is due to a missing file or
// directory; test with err.Is(kNotExist).
extern const base::Error kNotExist;

// The whole file.
base::Result<std::string> ReadFile(const std::string& path);

// The cause carried by a ReadRegularFile refusal of a file above its bound.
extern const base::Error kFileTooLarge;

// The whole file, for a file someone chose: only a regular file of at most
// maxBytes is read ("read PATH: larger than N bytes" with kFileTooLarge
// otherwise). Links are followed; what they lead to must be a regular file
// too, so a directory, a device (/dev/zero, NUL, CON) or a pipe is refused
// ("read PATH: not a regular file") without a byte read from it. A file
// that grows while it is read is refused once it passes the bound, so
// memory never holds more than maxBytes + 1 of it.
base::Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Creates the directory and any missing parents with mode 0700. Directories
// that already exist are left as they are.
base::Error MakeDirs(const std::string& path);

// Creates or truncates the file in place and writes it, leaving it with mode
// 0600.
base::Error WriteFilePrivate(const std::string& path, std::string_view data);

// Appends one line (`line` without its line break) to the file in a single
// append, creating the file with mode 0600. When the file does not end with
// a line break (a writer died in the middle of a line), one goes first, so
// the new line never joins a torn one.
base::Error AppendLinePrivate(const std::string& path, std::string_view line);

// Removes a file.
base::Error RemoveFile(const std::string& path);

// Renames `from` over `to` (replacing it) and flushes the directory entry so
// the new name survives a crash. On Windows, where a file that is open
// cannot be replaced, it waits up to about two seconds for a reader's
// handle to go.
base::Error RenameReplace(const std::string& from, const std::string& to);

// A freshly created file with a unique name, opened for writing.
class TempFile {
 public:
  // Creates dir/<prefix><random digits>, mode 0600, failing rather than
  // reusing an existing name.
  static base::Result<std::unique_ptr<TempFile>> Create(const std::string& dir, std::string_view prefix);
  ~TempFile();  // closes the file if still open; never removes it
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  base::Error SetPrivateMode();  // 0600
  base::Error Write(std::string_view data);
  base::Error Sync();  // to stable storage
  base::Error Close();

 private:
  TempFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  std::intptr_t handle_;
  bool open_ = true;
};

}  // namespace tindrell::platform
