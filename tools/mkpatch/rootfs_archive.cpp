// "rootfs DIR SOURCE [--codec xz|zstd] [--block-size MIB]": the root-file-system archive DIR/hda1.tgz, xz
// in blocks so that an xz of 5.4 or later decompresses it on every core, or zstd, which decompresses
// several times faster on one; and the extract size its VERSION must declare.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "input_content.h"
#include "mkpatch.h"
#include "options.h"
#include "patch_files.h"
#include "watched_run.h"
#include "wlib/archive.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

constexpr const char kArchive[] = PATCH_FILE_ROOT_ARCHIVE;
constexpr long kDefaultBlockMib = 8;
constexpr long kMaxBlockMib = 1024;
constexpr int kOptBlockSize = kOptFirstOwn;
constexpr int kOptCodec = kOptFirstOwn + 1;
// zstd for a patch: made once, decompressed on every unit. Level 19 with its window cut from 8 MiB to
// 2 MiB: the unit's decompression then works within the processor's caches and took half the time on
// the benchmark's 64 MiB tar, for an archive 1 % larger.
constexpr const char kZstdLevel[] = "-19";
constexpr const char kZstdWindow[] = "--zstd=wlog=21";

struct Request {
  const char* dir = nullptr;
  const char* source = nullptr;
  RootfsCompression how;
  bool block_size_given = false;
};

constexpr off_t kExtMagicAt = 1080;    // the ext2/3/4 superblock's s_magic, 0xEF53
constexpr off_t kIsoMagicAt = 0x8001;  // ISO 9660's "CD001" in the first volume descriptor
constexpr off_t kTarMagicAt = 257;     // "ustar" in a POSIX or GNU tar header

// The memory the compression may take, the tool's own and tar's (which runs before it) besides: the
// whole build stays within 512 MiB.
constexpr long kCompressionBudgetMib = 480;
// Measured with 100 MiB of random data: xz at its default preset 6 takes 94 MiB for its encoder and
// about three blocks of buffers per thread; zstd -19 with a 2 MiB window 54 MiB per worker, 32 besides.
constexpr long kXzEncoderMib = 94;
constexpr long kXzBlocksPerThread = 3;
constexpr long kZstdWorkerMib = 54;
constexpr long kZstdBaseMib = 32;

// What a file given as the root file system's tar is instead, by its first bytes; "" for a tar.
// The compression of a file by its first bytes: xz and zstd as the updater tells them; "" for none known.
const char* CompressionOf(const std::string& head) {
  switch (WLIBCArchiveCodecOf(reinterpret_cast<const unsigned char*>(head.data()), head.size())) {
    case WLIBC_CODEC_XZ: return "xz (.txz, .tar.xz)";
    case WLIBC_CODEC_ZSTD: return "zstd (.tar.zst)";
    case WLIBC_CODEC_UNKNOWN: break;
  }
  if (head.compare(0, 2, "\x1f\x8b", 2) == 0) return "gzip (.tar.gz, .tgz)";
  if (head.compare(0, 3, "BZh", 3) == 0) return "bzip2 (.tar.bz2)";
  return "";
}

std::string NotATar(const std::string& head) {
  if (const char* compression = CompressionOf(head); compression[0] != '\0') {
    return std::string("a compressed file, ") + compression +
           ", where an uncompressed tar or a tree is taken: give the tree or the tar itself (mkpatch compresses it)";
  }
  if (head.size() >= kTarMagicAt + 5 && head.compare(kTarMagicAt, 5, "ustar") == 0) return "";
  const std::string image = " where a tree or a tar is taken: mount it and give the tree, or a tar of it";
  if (head.size() >= kExtMagicAt + 2 && head.compare(kExtMagicAt, 2, "\x53\xef", 2) == 0) {
    return "an ext2/3/4 file-system image" + image;
  }
  if (head.size() >= kIsoMagicAt + 5 && head.compare(kIsoMagicAt, 5, "CD001") == 0) return "an ISO 9660 image" + image;
  return "not a tar archive (no \"ustar\" header) and not a directory";
}

// A tar of the tree, made by the machine's tar: numeric owners, as the unit has no names for them.
bool TarTree(const char* tree, const std::string& tar, const RootfsCompression& how, long long tree_bytes) {
  const char* const args[] = {"/bin/tar", "--numeric-owner", "-C", tree, "-cf", tar.c_str(), ".", nullptr};
  return MkpatchRunWatched(args[0], args, nullptr, {"archiving the root file system", tree_bytes, how.show_progress});
}

bool Compress(const std::string& tar, const std::string& out, const RootfsCompression& how, long long tar_bytes) {
  const std::string threads = "-T" + std::to_string(MkpatchCompressionThreads(how));
  const WatchedWork work{"compressing the root file system", tar_bytes, how.show_progress};
  if (how.codec == WLIBC_CODEC_ZSTD) {
    // From a file, zstd writes the content size into the frame: the extract size can be read back.
    const char* const args[] = {"/usr/bin/zstd", "-q",        "-c",        threads.c_str(),
                                kZstdLevel,      kZstdWindow, tar.c_str(), nullptr};
    return MkpatchRunWatched(args[0], args, out.c_str(), work);
  }
  std::string block = "--block-size=" + std::to_string(how.block_mib) + "MiB";
  const char* const args[] = {"/usr/bin/xz", "-z", "-c", threads.c_str(), block.c_str(), tar.c_str(), nullptr};
  return MkpatchRunWatched(args[0], args, out.c_str(), work);
}

// The fifth field of xz --robot --list's "totals" line (tab-separated), -1 for another line.
long long TotalsUncompressed(const char* line) {
  constexpr char kTotals[] = "totals\t";
  if (strncmp(line, kTotals, sizeof kTotals - 1) != 0) return -1;
  const char* field = line + sizeof kTotals - 1;
  for (int skip = 0; skip < 3; ++skip) {
    field = strchr(field, '\t');
    if (field == nullptr) return -1;
    ++field;
  }
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(field, &end, 10);
  return errno == 0 && end != field && (*end == '\t' || *end == '\n' || *end == '\0') && value >= 0 ? value : -1;
}

// The uncompressed size of a zstd archive from its frames' headers.
bool ZstdExtractKib(const std::string& archive, long long* extract_kib, std::string* error) {
  wlib::Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || st.st_size == 0) {
    *error = archive + ": cannot be read" + (errno ? std::string(": ") + strerror(errno) : "");
    return false;
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (map == MAP_FAILED) {
    *error = archive + ": cannot be read: " + strerror(errno);
    return false;
  }
  int64_t size = WLIBCZstdContentSize(static_cast<const unsigned char*>(map), static_cast<size_t>(st.st_size));
  munmap(map, static_cast<size_t>(st.st_size));
  if (size < 0) {
    *error = archive +
             ": a zstd archive whose frames do not all give their size (made from a pipe?): "
             "make it with mkpatch rootfs --codec zstd";
    return false;
  }
  *extract_kib = (size + 1023) / 1024;
  return true;
}
}  // namespace

int MkpatchCompressionThreads(const RootfsCompression& how) {
  const long per_thread =
      how.codec == WLIBC_CODEC_ZSTD ? kZstdWorkerMib : kXzEncoderMib + kXzBlocksPerThread * how.block_mib;
  const long budget = kCompressionBudgetMib - (how.codec == WLIBC_CODEC_ZSTD ? kZstdBaseMib : 0);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  long threads = budget / per_thread;
  if (cores > 0 && threads > cores) threads = cores;
  return threads < 1 ? 1 : static_cast<int>(threads);
}

TreeFacts MkpatchTreeFacts(const char* tree) {
  TreeFacts facts;
  struct stat top;
  if (lstat(tree, &top) == 0 && top.st_uid != 0) {
    facts.not_root = 1;
    facts.first_not_root.assign(1, '.');  // not = ".": GCC 12 -O2 sees a false overlap (-Wrestrict)
    facts.first_uid = top.st_uid;
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) facts.holds_a_file = true;
    if (S_ISREG(st.st_mode)) facts.bytes += st.st_size;
    if (st.st_uid != 0 && facts.not_root++ == 0) {
      facts.first_not_root = it->path().lexically_relative(tree).string();
      facts.first_uid = st.st_uid;
    }
  }
  return facts;
}

bool MkpatchParseBlockSize(const char* text, long* block_mib, std::string* error) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxBlockMib) {
    *error = std::string("--block-size ") + text + ": not a number of MiB from 1 to 1024";
    return false;
  }
  *block_mib = v;
  return true;
}

bool MkpatchParseCodec(const char* text, WLIBC_ARCHIVE_CODEC* codec, std::string* error) {
  if (strcmp(text, "xz") == 0) {
    *codec = WLIBC_CODEC_XZ;
  } else if (strcmp(text, "zstd") == 0) {
    *codec = WLIBC_CODEC_ZSTD;
  } else {
    *error = std::string("--codec ") + text + ": give xz (the default) or zstd";
    return false;
  }
  return true;
}

bool MkpatchRootfsSourceUsable(const char* source, std::string* problem) {
  struct stat st;
  const std::string head = std::string(source) + ": ";
  if (stat(source, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    *problem = head + "neither a directory nor a tar file";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (MkpatchTreeFacts(source).holds_a_file) return true;
    *problem = head + "a directory with no file in it: give the root file system's tree";
    return false;
  }
  const std::string what = NotATar(InputBytes(source, 0, kIsoMagicAt + 5));
  if (what.empty()) return true;
  *problem = head + what;
  return false;
}

bool MkpatchMakeRootfs(const char* dir_path, const char* source, const RootfsCompression& how, long long* extract_kib,
                       std::string* error) {
  struct stat st;
  if (stat(source, &st) != 0 || !MkpatchRootfsSourceUsable(source, error)) return false;
  const std::string dir = dir_path;
  const std::string scratch_tar = dir + "/.rootfs.tar";
  const std::string scratch_xz = dir + "/." + kArchive + ".new";
  const bool from_tree = S_ISDIR(st.st_mode);
  const std::string tar = from_tree ? scratch_tar : source;
  bool ok = !from_tree || TarTree(source, scratch_tar, how, MkpatchTreeFacts(source).bytes);
  struct stat tar_st;
  // The archive is read later by whoever checks or tries the patch, not only by its maker.
  ok = ok && stat(tar.c_str(), &tar_st) == 0 && Compress(tar, scratch_xz, how, tar_st.st_size) &&
       chmod(scratch_xz.c_str(), 0644) == 0 && rename(scratch_xz.c_str(), (dir + "/" + kArchive).c_str()) == 0;
  const int err = errno;
  if (from_tree) unlink(scratch_tar.c_str());
  if (!ok) {
    unlink(scratch_xz.c_str());
    *error = "cannot make " + dir + "/" + kArchive + " from " + source + (err ? ": " : "") + (err ? strerror(err) : "");
    return false;
  }
  *extract_kib = (static_cast<long long>(tar_st.st_size) + 1023) / 1024;
  return true;
}

bool MkpatchArchiveExtractKib(const std::string& archive, long long* extract_kib, std::string* error) {
  unsigned char head[WLIBC_ARCHIVE_HEAD_BYTES] = {};
  {
    wlib::Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t n = fd.fd < 0 ? -1 : pread(fd.fd, head, sizeof head, 0);
    if (n > 0 && WLIBCArchiveCodecOf(head, static_cast<size_t>(n)) == WLIBC_CODEC_ZSTD) {
      return ZstdExtractKib(archive, extract_kib, error);
    }
  }
  // "totals <streams> <blocks> <compressed> <uncompressed> ..."
  wlib::Pipe list(WLIBCProcPopen("/usr/bin/xz", "re", "--robot", "--list", archive.c_str(), nullptr));
  long long uncompressed = -1;
  char line[512];
  while (list.f && WLIBCProcFgets(line, sizeof line, list.f)) {
    uncompressed = TotalsUncompressed(line);
    if (uncompressed >= 0) break;
  }
  // Read to the end, so that xz is not stopped by a closed pipe.
  while (list.f && WLIBCProcFgets(line, sizeof line, list.f)) {
  }
  const bool listed = list.f && list.Close() == 0;
  if (!listed || uncompressed < 0) {
    *error = archive + ": not an xz archive that xz --list reads";
    return false;
  }
  *extract_kib = (uncompressed + 1023) / 1024;
  return true;
}

int MkpatchRootfs(MkpatchGlobals* globals, int argc, char** argv) {
  Request req;
  const std::vector<option> own = {{"block-size", required_argument, nullptr, kOptBlockSize},
                                   {"codec", required_argument, nullptr, kOptCodec}};
  auto take = [&](int c, const char* arg, std::string* error) {
    if (c == kOptCodec) return MkpatchParseCodec(arg, &req.how.codec, error);
    req.block_size_given = true;
    return MkpatchParseBlockSize(arg, &req.how.block_mib, error);
  };
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.size() != 2) {
    return MkpatchUsageError("rootfs", "give a patch directory and a source (a directory or a tar file)");
  }
  req.dir = operands[0];
  req.source = operands[1];
  if (req.block_size_given && req.how.codec != WLIBC_CODEC_XZ) {
    return MkpatchUsageError("rootfs", "--block-size is for xz; zstd decompresses fast enough on one core");
  }
  struct stat st;
  if (stat(req.dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mkpatch rootfs: %s is not a directory\n", req.dir);
    return kExitFailed;
  }
  long long extract_kib = 0;
  std::string error;
  if (!MkpatchMakeRootfs(req.dir, req.source, req.how, &extract_kib, &error)) {
    fprintf(stderr, "mkpatch rootfs: %s\n", error.c_str());
    return kExitFailed;
  }
  if (req.how.codec == WLIBC_CODEC_ZSTD) {
    printf("%s/%s written (zstd); extract size %lld KiB: mkpatch version ... --extractsize %lld\n", req.dir, kArchive,
           extract_kib, extract_kib);
  } else {
    printf("%s/%s written (xz blocks of %ld MiB); extract size %lld KiB: mkpatch version ... --extractsize %lld\n",
           req.dir, kArchive, req.how.block_mib, extract_kib, extract_kib);
  }
  return kExitOk;
}
