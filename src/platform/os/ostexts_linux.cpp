#include "platform/ostexts.hpp"

namespace tindrell::platform {

std::string_view ThisComputer() { return "this computer"; }

std::string_view ExampleFilePath() { return "/path/to/file"; }

}  // namespace tindrell::platform
