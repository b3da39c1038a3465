// Linked into every target: the program's logging is off while fuzzing. A
// fuzzer feeds millions of bad inputs, and a line for each would only slow it.
#include "base/logging.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vemo::log::root()->set_level(spdlog::level::off);
  return 0;
}
