// Stand-in for the appliance's checksum tool as the updater calls it: "cksum -o 3 FILE...".
// Prints "CRC SIZE NAME" per file, CRC being the standard 32-bit CRC (zlib's crc32) in unsigned
// decimal. With no file it reads standard input and prints "CRC SIZE".
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "cksum";

/// 0 with the CRC and byte count of everything fd yields; errno on a read error.
int Checksum(int fd, uint32_t* crc, uint64_t* size) {
  unsigned char buf[65536];
  uLong value = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    value = crc32(value, buf, static_cast<uInt>(n));
    total += static_cast<uint64_t>(n);
  }
  *crc = static_cast<uint32_t>(value);
  *size = total;
  return 0;
}

int Usage() {
  fprintf(stderr, "usage: %s -o 3 [file ...]\n", kWlibModule);
  return 1;
}

int SumFile(const char* name) {
  wlib::Fd file(open(name, O_RDONLY | O_CLOEXEC));
  int err = file.fd < 0 ? errno : 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  if (err == 0) err = Checksum(file.fd, &crc, &size);
  if (err != 0) {
    fprintf(stderr, "%s: %s: %s\n", kWlibModule, name, strerror(err));
    return 1;
  }
  printf("%u %llu %s\n", crc, static_cast<unsigned long long>(size), name);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  bool algorithm_given = false;
  int opt;
  while ((opt = getopt(argc, argv, "o:")) != -1) {
    if (opt != 'o') return Usage();
    // Only the third algorithm, the standard CRC-32, is provided.
    if (strcmp(optarg, "3") != 0) {
      fprintf(stderr, "%s: algorithm %s is not supported\n", kWlibModule, optarg);
      return 1;
    }
    algorithm_given = true;
  }
  if (!algorithm_given) return Usage();

  if (optind == argc) {
    uint32_t crc = 0;
    uint64_t size = 0;
    int err = Checksum(STDIN_FILENO, &crc, &size);
    if (err != 0) {
      fprintf(stderr, "%s: stdin: %s\n", kWlibModule, strerror(err));
      return 1;
    }
    printf("%u %llu\n", crc, static_cast<unsigned long long>(size));
    return 0;
  }
  int status = 0;
  for (int i = optind; i < argc; ++i) status |= SumFile(argv[i]);
  if (fflush(stdout) != 0) status = 1;
  return status;
}
