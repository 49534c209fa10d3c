// What the fuzz targets share: a private scratch directory, silent logging, and a reader that turns
// the input bytes into the values a target needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

/// A directory of this process's own, made once (on a memory file system when there is one) and
/// removed at exit.
const std::string& ScratchDir();

/// Replaces path with size bytes of data; aborts when it cannot.
void WriteFile(const std::string& path, const void* data, size_t size);

/// A root directory inside the scratch directory that holds the service files' directories.
const std::string& ServiceRoot();

/// Reads the whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// Takes values from the front of the input; once it is used up, every value is zero or empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t Byte();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  bool Bool() { return (Byte() & 1) != 0; }
  /// Bytes up to the next occurrence of sep (taken off too) or the end of the input.
  std::string Until(char sep);
  /// Everything that is left.
  std::string Rest();

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
