#include "platform/args.hpp"

namespace tindrell::platform {

// Linux hands the bytes over as they were given; UTF-8 by convention.
std::vector<std::string> Utf8Args(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace tindrell::platform
