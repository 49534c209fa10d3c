/*
 * Checks a service configuration file against a fixed table of rules. The file must be readable
 * and parse as JSON; then CheckRule is applied to the rows in turn, and the first broken one ends
 * the check with -1. The reason is logged by the rule itself, and the caller adds a second line
 * with the path.
 */
#include <unistd.h>

#include <cerrno>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_validate";

// required governs absence alone: an optional key that is present must still have the right type
// and, if an array, at least one element.
struct Rule {
  const char* key;
  const char* inside;  // containing top-level object, or null for the top level itself
  json_type type;
  bool required;  // a missing key, or a missing containing object, fails
};

// Checked in this order; the first failure stops the walk.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"ip_sensitive", nullptr, json_type_string, true},
    {"mtu_sensitive", nullptr, json_type_string, true},
    {"link_sensitive", nullptr, json_type_string, true},
    {"hostname_sensitive", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_plimservice", nullptr, json_type_array, true},
    {"conflict_plimservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// True when the rule holds (or does not apply); logs the reason otherwise.
bool CheckRule(json_object* root, const Rule& rule) {
  // A rule without inside is looked up in root directly.
  json_object* holder = root;
  if (rule.inside) {
    if (!json_object_object_get_ex(root, rule.inside, &holder)) {
      // Without init_job_map, its own rule and the one for upstart pass here or below, while sysv
      // is required and fails the file.
      if (!rule.required) return true;
      WLOG_ERR("required object [%s] is not exist", rule.inside);
      return false;
    }
    // A holder of another type fails even an optional rule; the lookup below would find no key in
    // it and let the rule pass.
    if (!json_object_is_type(holder, json_type_object)) {
      WLOG_ERR("[%s] is not a json type object", rule.inside);
      return false;
    }
  }
  json_object* value = nullptr;
  if (!json_object_object_get_ex(holder, rule.key, &value)) {
    if (!rule.required) return true;
    WLOG_ERR("required key [%s] not exist", rule.key);
    return false;
  }
  if (!json_object_is_type(value, rule.type)) {
    WLOG_ERR("[%s] json type is not correct", rule.key);
    return false;
  }
  // The type has matched by now, so value really is an array when its length is asked. "upstart"
  // may be left out, but "upstart": [] fails.
  if (rule.type == json_type_array && json_object_array_length(value) == 0) {
    WLOG_ERR("[%s] json array is empty", rule.key);
    return false;
  }
  return true;
}
}  // namespace

int WLIBCServiceCfgValidate(const char* path) {
  if (!path) {
    WLOG_ERR("Bad Parameters.");
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  if (access(path, R_OK) != 0) {
    // ENOENT alone is reported as not found; other reasons, such as a path component that is not a
    // directory, count as an access error.
    return WLIB_FAIL(errno == ENOENT ? WLIB_ERR_NOT_FOUND_FILE : WLIB_ERR_ACCESS, -1);
  }
  WLIBJsonPtr root(WLIBCJsonFromFile(path));
  if (!root) {
    WLOG_ERR("[%s] is not a json format file.", path);
    return WLIB_FAIL(WLIB_ERR_JSON, -1);
  }
  // A top level that is not an object holds none of the keys; the first rule reports it.
  for (const Rule& rule : kRules) {
    if (!CheckRule(root.get(), rule)) {
      WLOG_ERR("[%s] CheckFromat failed", path);
      return WLIB_FAIL(WLIB_ERR_JSON, -1);
    }
  }
  return 0;
}
