#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Ends the run, as a crash the fuzzer records, when a property does not hold.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
