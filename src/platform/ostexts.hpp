// The words the windows use for this computer and its files, which differ by
// OS: a Linux desktop is not "this PC", and its paths have no drive letter.
#pragma once

#include <string_view>

namespace tindrell::platform {

// "this PC" on Windows, "this computer" on Linux.
std::string_view ThisComputer();

// An example path to a file in a cue text: "C:\path\to\file.txt" on
// Windows, "/path/to/file" on Linux.
std::string_view ExampleFilePath();

}  // namespace tindrell::platform
