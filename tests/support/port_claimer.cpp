// A test process beside another, as far as ports go: asks for `count` ports
// the way a test does and prints each it was handed (0 when none), one a line.
// The ports test runs it against the ports it holds itself.
#include <cstdio>
#include <cstdlib>

#include "support/ports.hpp"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int i = 0; i < count; ++i) std::printf("%u\n", static_cast<unsigned>(tindrell::testsupport::FreeLoopbackPort()));
  return 0;
}
