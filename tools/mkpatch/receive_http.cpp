// URLs as a source: not in this build.
#include <cstring>

#include "mkpatch.h"
#include "receive_source.h"

int ReceiveFromUrl(const std::string& url, const RECEIVE_URL_OPTIONS&, ReceiveSink*, std::string* error) {
  *error = url + ": URLs are not supported by this build";
  return kExitFailed;
}

bool ReceiveSourceIsUrl(const char* source) {
  return strncmp(source, "http://", 7) == 0 || strncmp(source, "https://", 8) == 0;
}
