// One partition's start, size and type, from the first line of the legacy sfdisk listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../wlib_internal.h"
#include "wlib/boot.h"
#include "wlib/proc.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "disk/rc_partition_configs";
constexpr const char kSfdisk[] = "/sbin/sfdisk";
constexpr const char kDevPrefix[] = "/dev/";
constexpr int kLineSize = 256;
constexpr int kFieldCount = 5;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field's text on its own, so that a conversion never reads on into the next field.
struct Field {
  char text[64];
  void Set(const char* begin, const char* end) {
    snprintf(text, sizeof text, "%.*s", static_cast<int>(end - begin), begin);
  }
};
}  // namespace

int64_t RCPartitionLineParse(const char* line, uint64_t* start, uint64_t* type) {
  if (!line) return -1;
  // Fields: device, start, end, size, type. Each must end at a blank or tab; a line feed belongs
  // to the field it follows.
  Field fields[kFieldCount];
  const char* p = line;
  for (Field& field : fields) {
    while (IsBlank(*p)) ++p;
    const char* begin = p;
    while (*p && !IsBlank(*p)) ++p;
    if (p == begin || !*p) return -1;
    field.Set(begin, p);
  }
  if (start) *start = strtoull(fields[1].text, nullptr, 10);
  if (type) *type = strtoull(fields[4].text, nullptr, 16);
  return strtoll(fields[3].text, nullptr, 10);
}

int64_t RCPartitionConfigsWith(const char* sfdisk, int number, const char* disk, uint64_t* start, uint64_t* type) {
  if (number <= 0 || !disk || !sfdisk) return -1;
  if (strncmp(disk, kDevPrefix, sizeof kDevPrefix - 1) == 0) disk += sizeof kDevPrefix - 1;
  char number_arg[64];
  char device_arg[64];
  snprintf(number_arg, sizeof number_arg, "-N%d", number);
  snprintf(device_arg, sizeof device_arg, "/dev/%s", disk);
  wlib::Pipe listing(
      WLIBCProcPopen(sfdisk, "r", "-l", "-uS", number_arg, device_arg, static_cast<const char*>(nullptr)));
  if (!listing.f) return -1;
  char line[kLineSize];
  if (!WLIBCProcFgets(line, sizeof line, listing.f)) return -1;
  return RCPartitionLineParse(line, start, type);
}

int64_t RCPartitionConfigs(int number, const char* disk, uint64_t* start, uint64_t* type) {
  return RCPartitionConfigsWith(kSfdisk, number, disk, start, type);
}
