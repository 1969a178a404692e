#include "platform/ostexts.hpp"

namespace tindrell::platform {

std::string_view ThisComputer() { return "this PC"; }

std::string_view ExampleFilePath() { return R"(C:\path\to\file.txt)"; }

}  // namespace tindrell::platform
