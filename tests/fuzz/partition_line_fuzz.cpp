// The partition listing line parser over any text: -1 or the parsed values, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wlib/boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  uint64_t start = 0;
  uint64_t type = 0;
  RCPartitionLineParse(line.c_str(), &start, &type);
  return 0;
}
