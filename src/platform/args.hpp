// The program's arguments as UTF-8, which is what every path and text in
// this code is. On Windows the narrow argv that main() receives is in the
// ANSI code page, where a name such as "Programme Ünïcødé" or "工具" does not
// survive; the arguments are read from the wide command line instead.
#pragma once

#include <string>
#include <vector>

namespace tindrell::platform {

// The arguments after the program's name.
std::vector<std::string> Utf8Args(int argc, char** argv);

}  // namespace tindrell::platform
