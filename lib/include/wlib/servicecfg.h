// Service definition files (JSON): locations, validation, listing, the merged view and string lists.
#pragma once
#include <json-c/json.h>

#include <memory>

#include "wlib/strlist.h"

// Owner of one json-c reference.
struct WLIBJsonPut {
  void operator()(json_object* obj) const { json_object_put(obj); }
};
using WLIBJsonPtr = std::unique_ptr<json_object, WLIBJsonPut>;

// The largest service file read; a larger one is refused as a format error.
#define WLIB_SERVICE_CFG_FILE_MAX (4 << 20)

/// Parses the JSON file at path. It must be a regular file (opened without blocking, so a FIFO is
/// refused at once) of at most WLIB_SERVICE_CFG_FILE_MAX bytes. A new object, or null with the error
/// record set: 0x0700 no file, 0x0900 not a regular file that can be read, 0x3800 too large (logged),
/// 0x4000 not JSON.
json_object* WLIBCJsonFromFile(const char* path);

// File kinds of one service.
#define WLIB_SERVICE_CFG_DEFINITION 0  // the definition; must exist and be valid
#define WLIB_SERVICE_CFG_OVERRIDE 1    // persistent overrides
#define WLIB_SERVICE_CFG_RUNTIME 2     // run-time settings, lost at reboot

#define WLIB_SERVICE_CFG_DIR "/usr/plim/etc/plimservice.d"
#define WLIB_SERVICE_CFG_ERROR_DIR "/usr/plim/etc/plimservice.d/error"
#define WLIB_SERVICE_CFG_DEFINITION_FMT "/usr/plim/etc/plimservice.d/%s.cfg"
#define WLIB_SERVICE_CFG_OVERRIDE_FMT "/usr/plim/etc/plimservice.override/%s.cfg"
#define WLIB_SERVICE_CFG_RUNTIME_FMT "/run/plimservice/service/%s.cfg"

// Config-info types: the string lists that can be read and written (one value, not a mask).
#define WLIB_SERVICE_INFO_VOLUME 0x001
#define WLIB_SERVICE_INFO_SHARE 0x002
#define WLIB_SERVICE_INFO_UPSTART 0x004
#define WLIB_SERVICE_INFO_SYSV 0x008
#define WLIB_SERVICE_INFO_REQUIRED 0x010
#define WLIB_SERVICE_INFO_CONFLICT 0x020
#define WLIB_SERVICE_INFO_FIREWALL 0x040
#define WLIB_SERVICE_INFO_CUSTOM 0x080
#define WLIB_SERVICE_INFO_REQUEST 0x100

/// Where the list of one config-info type lives.
struct WLIB_SERVICE_INFO {
  int type;
  const char* key;
  const char* inside;  // containing top-level object, or null for the top level
  int kind;            // the file kind it is written to
};

/// The entry of type, or null when type is not exactly one of the types above.
const WLIB_SERVICE_INFO* WLIBCServiceCfgInfoFind(int type);

/// Appends the names of all services with a valid definition file. 0, or -1 (0x0D00).
int WLIBCServiceEnum(WLIBStrList** list);

/// Appends the full paths of the valid definition files; invalid ones are moved into the error
/// directory. 0, or -1 (0x0D00).
int WLIBCServiceCfgEnum(WLIBStrList** list);

/// 0 when the definition file at path passes every rule; -1 otherwise (0x0D00, 0x0700, 0x8100, 0x4000).
int WLIBCServiceCfgValidate(const char* path);

/// Writes the path of service's file of kind into path (cut to size). 0, or -1 (0x0D00).
int WLIBCServiceCfgConfigPathGet(int kind, const char* service, char* path, int size);

/// The file's JSON object, owned by the caller; null on failure. A missing override or run-time
/// file gives an empty object; one whose top level is not an object is deleted and gives null.
json_object* WLIBCServiceCfgRootObjectGet(const char* service, int kind);

/// The definition with the override's and then the run-time file's top-level keys put in place of
/// its own. Owned by the caller; null on failure.
json_object* WLIBCServiceCfgRootObjectGetMerged(const char* service);

/// Writes obj to the file of kind through a temporary file and a rename. 0, or -1.
int WLIBCServiceCfgRootObjectSet(const char* service, json_object* obj, int kind);

/// Appends the string elements of obj's array key that the list lacks. The list's count afterwards;
/// 0 when the key is missing or not an array; -1 (0x0D00 bad argument, 0x0200 out of memory).
int WLIBCServiceCfgListGetFromArray(json_object* obj, const char* key, WLIBStrList** list);

/// Appends the strings of the list of type in the merged view. 0, or -1.
int WLIBCServiceCfgConfigInfoGet(const char* service, int type, WLIBStrList** list);

/// Replaces the list of type in its file by list's items; an empty or null list removes it. 0, or -1.
int WLIBCServiceCfgConfigInfoSet(const char* service, int type, const WLIBStrList* list);

/// 1 with key's string value copied (cut to size); 0 when absent; -1 on failure (0x0D00, 0x4000).
int WLIBCServiceCfgStringValueGet(const char* service, const char* key, char* value, int size);

/// 1 when the merged view's is_package is exactly "yes"; 0 otherwise.
int WLIBCServiceIsPackage(const char* service);

// The same operations under another root directory (the files then live below root; "" is the
// system itself). The public forms above call these with "".
int WLIBCServiceEnumAt(const char* root, WLIBStrList** list);
int WLIBCServiceCfgEnumAt(const char* root, WLIBStrList** list);
int WLIBCServiceCfgConfigPathGetAt(const char* root, int kind, const char* service, char* path, int size);
json_object* WLIBCServiceCfgRootObjectGetAt(const char* root, const char* service, int kind);
json_object* WLIBCServiceCfgRootObjectGetMergedAt(const char* root, const char* service);
int WLIBCServiceCfgRootObjectSetAt(const char* root, const char* service, json_object* obj, int kind);
int WLIBCServiceCfgConfigInfoGetAt(const char* root, const char* service, int type, WLIBStrList** list);
int WLIBCServiceCfgConfigInfoSetAt(const char* root, const char* service, int type, const WLIBStrList* list);
int WLIBCServiceCfgStringValueGetAt(const char* root, const char* service, const char* key, char* value, int size);
int WLIBCServiceIsPackageAt(const char* root, const char* service);
