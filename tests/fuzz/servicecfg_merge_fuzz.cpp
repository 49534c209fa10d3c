// Fuzzes the merged view of a service's files with a different definition, override and run-time file
// each (NUL-separated in the input; a flag byte leaves any of them out). The merged object must be
// the definition with each top-level key of the override, then of the run-time file, put in its place.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "wlib/servicecfg.h"

namespace {

const std::string& Root() { return fuzz::ServiceRoot(); }

std::string PathOf(int kind) {
  char path[4096];
  if (WLIBCServiceCfgConfigPathGetAt(Root().c_str(), kind, "fz", path, sizeof path) != 0) abort();
  return path;
}

// The layer as the reader parses it on its own: an object, or nothing.
WLIBJsonPtr Layer(int kind) {
  std::string path = PathOf(kind);
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  WLIBJsonPtr obj(WLIBCJsonFromFile(path.c_str()));
  if (!json_object_is_type(obj.get(), json_type_object)) return nullptr;
  return obj;
}

void Apply(json_object* into, json_object* layer) {
  if (!layer) return;
  json_object_object_foreach(layer, key, value) {
    json_object_object_del(into, key);
    json_object_object_add(into, key, json_object_get(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t absent = in.Byte();
  for (int kind : {WLIB_SERVICE_CFG_DEFINITION, WLIB_SERVICE_CFG_OVERRIDE, WLIB_SERVICE_CFG_RUNTIME}) {
    std::string text = in.Until('\0');
    std::string path = PathOf(kind);
    unlink(path.c_str());
    if (!(absent & (1 << kind))) fuzz::WriteFile(path, text.data(), text.size());
  }

  WLIBJsonPtr definition(WLIBCServiceCfgRootObjectGetAt(Root().c_str(), "fz", WLIB_SERVICE_CFG_DEFINITION));
  WLIBJsonPtr override_layer = Layer(WLIB_SERVICE_CFG_OVERRIDE);
  WLIBJsonPtr runtime_layer = Layer(WLIB_SERVICE_CFG_RUNTIME);
  WLIBJsonPtr merged(WLIBCServiceCfgRootObjectGetMergedAt(Root().c_str(), "fz"));
  if (!definition) {
    if (merged) abort();
    return 0;
  }
  if (!merged) abort();
  Apply(definition.get(), override_layer.get());
  Apply(definition.get(), runtime_layer.get());
  if (!json_object_equal(definition.get(), merged.get())) abort();
  return 0;
}
