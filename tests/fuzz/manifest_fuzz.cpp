// The signed manifest's reader over any text: refused with a reason, or read into paths that stay
// inside the patch directory and that its writer gives back as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "patch_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  UPDT_MANIFEST manifest;
  std::string error;
  if (!UPDTManifestParse(text, &manifest, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  for (const auto& entry : manifest.digests) {
    // Every part of the path a plain name: nothing leads out of the patch directory or back up.
    std::string parts = entry.first + "/";
    for (size_t start = 0, end; (end = parts.find('/', start)) != std::string::npos; start = end + 1) {
      std::string part = parts.substr(start, end - start);
      if (part.empty() || part == "." || part == ".." || part.find('\n') != std::string::npos) abort();
    }
  }
  UPDT_MANIFEST again;
  if (!UPDTManifestParse(UPDTManifestText(manifest), &again, &error) || again.digests != manifest.digests) abort();
  return 0;
}
