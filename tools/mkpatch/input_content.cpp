/*
 * Classifies input files from a few bytes at fixed places, without loading them whole.
 * BootImageKindOf and UpdaterProblem read through InputBytes and take a short result as a sign of
 * what the file is not. GzipHoldsCpio runs gzip instead, since the cpio magic shows only after
 * decompression.
 */
#include "input_content.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "run_place.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
/// A newc cpio archive, the form an initramfs takes.
bool IsCpio(const std::string& head) { return head.rfind("070701", 0) == 0 || head.rfind("070702", 0) == 0; }
}  // namespace

// Makes a single pread, so a caller must check the returned size before indexing. The buffer is
// allocated in full first, so callers keep size bounded.
std::string InputBytes(const char* path, off_t offset, size_t size) {
  wlib::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string bytes(size, '\0');
  ssize_t n = fd.fd < 0 ? -1 : pread(fd.fd, bytes.data(), size, offset);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

BootImageKind BootImageKindOf(const char* path) {
  constexpr off_t kHeaderMagic = 0x202;
  const std::string head = InputBytes(path, 0, kHeaderMagic + 4);
  // The size test comes first because compare throws when its position is past the end. A file
  // under 518 bytes (0x202 + 4) goes on to the shorter magics.
  if (head.size() == kHeaderMagic + 4 && head.compare(kHeaderMagic, 4, "HdrS") == 0) return BootImageKind::kBzImage;
  // Where plain char is signed, as on x86, 0x8b would compare as -117 and not match.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b) {
    return BootImageKind::kGzip;
  }
  return IsCpio(head) ? BootImageKind::kCpio : BootImageKind::kOther;
}

bool GzipHoldsCpio(const char* path) {
  wlib::Pipe gunzip(WLIBCProcPopen("/bin/gzip", "re", "-dc", path, nullptr));
  char head[6] = {};
  const size_t n = gunzip.f ? fread(head, 1, sizeof head, gunzip.f) : 0;
  // Its status is of no use: closing the pipe early stops it.
  (void)gunzip.Close();
  return IsCpio(std::string(head, n));
}

std::string UpdaterProblem(const char* path, bool allow_dynamic, bool* dynamic) {
  struct stat st;
  if (stat(path, &st) != 0) return "missing";
  const std::string head = InputBytes(path, 0, sizeof(Elf64_Ehdr));
  if (head.size() < EI_NIDENT || head.compare(0, SELFMAG, ELFMAG) != 0) {
    return head.rfind("#!", 0) == 0 ? "a script, not a program" : "not an ELF program";
  }
  // Class and byte order are settled before the header is copied into a native Elf64 struct, whose
  // fields would otherwise be misread.
  if (head[EI_CLASS] != ELFCLASS64 || head[EI_DATA] != ELFDATA2LSB || head.size() < sizeof(Elf64_Ehdr)) {
    return "a program for another architecture (not 64-bit little-endian); the unit is x86-64";
  }
  Elf64_Ehdr ehdr;
  memcpy(&ehdr, head.data(), sizeof ehdr);
  if (ehdr.e_machine != EM_X86_64) {
    return "a program for another architecture (ELF machine " + std::to_string(ehdr.e_machine) +
           "); the unit is x86-64 (machine 62)";
  }
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    // Entry i lies at e_phoff + i * e_phentsize: with 64 and 56, entry 2 is at 176.
    const std::string ph = InputBytes(
        path, static_cast<off_t>(ehdr.e_phoff + static_cast<uint64_t>(i) * ehdr.e_phentsize), sizeof(Elf64_Phdr));
    if (ph.size() < sizeof(Elf64_Phdr)) return "a damaged ELF program (its program headers cannot be read)";
    Elf64_Phdr phdr;
    memcpy(&phdr, ph.data(), sizeof phdr);
    // The flag is set but not cleared here, so the caller initialises it.
    if (phdr.p_type == PT_INTERP && allow_dynamic) {
      *dynamic = true;
    } else if (phdr.p_type == PT_INTERP) {
      const std::string interpreter =
          InputBytes(path, static_cast<off_t>(phdr.p_offset), std::min<uint64_t>(phdr.p_filesz, 4096));
      return "is dynamically linked (needs " + interpreter.substr(0, interpreter.find('\0')) +
             "): a unit runs it on its old system; " + MkpatchStaticUpdaterHint();
    }
  }
  if ((st.st_mode & 0111) == 0) return "not executable; chmod +x it";
  return "";
}
