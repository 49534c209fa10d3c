// The receive's reader over any bytes, fed in pieces of any size, with no trusted key: whatever it
// takes, it writes only names inside the patch, files 0644 or 0755, each whole before the next, and
// never more bytes than it said might still come.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "receive_stream.h"

namespace {

class CheckingWriter : public ReceiveWriter {
 public:
  bool MakeDirectory(const std::string& name, std::string* /*error*/) override {
    Inside(name);
    if (open_ || !made_.insert(name).second) abort();
    return true;
  }
  bool OpenFile(const std::string& name, mode_t mode, std::string* /*error*/) override {
    Inside(name);
    if (open_ || (mode != 0644 && mode != 0755) || !made_.insert(name).second) abort();
    open_ = true;
    return true;
  }
  bool Write(const char* /*data*/, size_t /*size*/, std::string* /*error*/) override {
    if (!open_) abort();
    return true;
  }
  bool CloseFile(std::string* /*error*/) override {
    if (!open_) abort();
    open_ = false;
    return true;
  }
  bool Drop(std::string* /*error*/) override {
    made_.clear();
    open_ = false;
    return true;
  }

 private:
  static void Inside(const std::string& name) {
    if (TarInsideName(name) != name || !UPDTManifestPathValid(name)) abort();
  }
  std::set<std::string> made_;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t piece = input.Byte();
  std::string bytes = input.Rest();
  CheckingWriter writer;
  ReceiveStream stream(RECEIVE_RULES{}, &writer);
  std::string error;
  uint64_t limit = UINT64_MAX;  // the least end of the tar the stream has told
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, 1 + piece * 37U);
    if (!stream.Take(bytes.data() + at, n, &error)) {
      if (error.empty() || !stream.refused()) abort();
      return 0;
    }
    at += n;
    if (stream.taken() > limit) abort();
    uint64_t most = stream.MostStillExpected();
    if (most != UINT64_MAX) limit = std::min(limit, stream.taken() + most);
  }
  if (!stream.Finish(&error) && error.empty()) abort();
  return 0;
}
