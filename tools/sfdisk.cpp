// Stand-in for the appliance's legacy partition listing: "sfdisk -l -uS -N<n> /dev/<disk>" prints
// one line "/dev/<disk><n>  START  END  SIZE  TYPE  SYSTEM" (sectors of 512 bytes, TYPE in hex)
// read from the disk's partition table. Without -N every partition gets its line.
#include <blkid/blkid.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
constexpr const char kWlibModule[] = "sfdisk";

// unique_ptr calls this only for a non-null probe, so a failed open needs no special case.
struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

int Usage() {
  fprintf(stderr, "usage: %s -l -uS [-N<n>] /dev/<disk>\n", kWlibModule);
  return 1;
}

// A type without a name here still shows its hex value in the TYPE column.
const char* SystemName(int type) {
  switch (type) {
    case 0x00: return "Empty";
    case 0x05: return "Extended";
    case 0x0b: return "W95 FAT32";
    case 0x0c: return "W95 FAT32 (LBA)";
    case 0x0f: return "W95 Ext'd (LBA)";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0x85: return "Linux extended";
    case 0x8e: return "Linux LVM";
    case 0xee: return "GPT";
    case 0xfd: return "Linux raid autodetect";
    default: return "Unknown";
  }
}

void PrintLine(const char* disk, blkid_partition part) {
  // A disk whose name ends in a digit names its partitions with a "p" ("/dev/md0p1").
  size_t len = strlen(disk);
  // "/dev/sda" and 1 give "/dev/sda1"; "/dev/nvme0n1" and 1 give "/dev/nvme0n1p1".
  const char* sep = len > 0 && isdigit(static_cast<unsigned char>(disk[len - 1])) ? "p" : "";
  long long start = static_cast<long long>(blkid_partition_get_start(part));
  long long size = static_cast<long long>(blkid_partition_get_size(part));
  // END is the last sector itself: start 2048 and size 100 give 2147. A size of 0 shows the start,
  // not the sector before it.
  long long end = size > 0 ? start + size - 1 : start;
  int type = blkid_partition_get_type(part);
  printf("%s%s%d  %lld  %lld  %lld  %x  %s\n", disk, sep, blkid_partition_get_partno(part), start, end, size,
         static_cast<unsigned>(type), SystemName(type));
}

// Accepts 1 to 4096 with nothing after the digits. 0 must stay out because main uses it for "no -N
// given". An overflowing number comes back from strtol as a huge value and fails the range test;
// out is left alone on failure.
bool ParseNumber(const char* text, int* out) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 4096) return false;
  *out = static_cast<int>(value);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  int number = 0;
  int opt;
  while ((opt = getopt(argc, argv, "lu:N:")) != -1) {
    switch (opt) {
      case 'l': list = true; break;
      case 'u':
        // Only sector units are provided.
        if (strcmp(optarg, "S") != 0) return Usage();
        break;
      case 'N':
        if (!ParseNumber(optarg, &number)) return Usage();
        break;
      default: return Usage();
    }
  }
  // Exactly one operand must remain after the options, and -l is required.
  if (!list || optind + 1 != argc) return Usage();
  const char* disk = argv[optind];

  ProbePtr probe(blkid_new_probe_from_filename(disk));
  if (!probe) {
    fprintf(stderr, "%s: cannot open %s\n", kWlibModule, disk);
    return 1;
  }
  // A new probe looks for superblocks by default and not for partitions; only the partition table
  // is wanted here.
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  // The list and its partitions belong to the probe: they are not freed separately and are valid
  // only while probe lives.
  blkid_partlist parts = blkid_probe_get_partitions(probe.get());
  if (parts == nullptr) {
    fprintf(stderr, "%s: %s: no partition table\n", kWlibModule, disk);
    return 1;
  }
  if (number == 0) {
    // A table without partitions prints nothing and still exits with 0.
    int count = blkid_partlist_numof_partitions(parts);
    for (int i = 0; i < count; ++i) PrintLine(disk, blkid_partlist_get_partition(parts, i));
    return 0;
  }
  // Looks up by partition number, not by place in the list: on a disk with partitions 1 and 3, -N3
  // finds the second entry and -N2 fails.
  blkid_partition part = blkid_partlist_get_partition_by_partno(parts, number);
  if (part == nullptr) {
    fprintf(stderr, "%s: %s: no partition %d\n", kWlibModule, disk, number);
    return 1;
  }
  PrintLine(disk, part);
  return 0;
}
