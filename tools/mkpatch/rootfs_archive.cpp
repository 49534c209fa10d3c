// "rootfs DIR SOURCE [--block-size MIB]": the root-file-system archive DIR/hda1.tgz, xz in blocks so that
// an xz of 5.4 or later decompresses it on every core, and the extract size its VERSION must declare.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mkpatch.h"
#include "options.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

constexpr const char kArchive[] = "hda1.tgz";
constexpr long kDefaultBlockMib = 8;
constexpr long kMaxBlockMib = 1024;
constexpr int kOptBlockSize = kOptFirstOwn;

struct Request {
  const char* dir = nullptr;
  const char* source = nullptr;
  long block_mib = kDefaultBlockMib;
};

// A tar of the tree, made by the machine's tar: numeric owners, as the unit has no names for them.
bool TarTree(const char* tree, const std::string& tar) {
  const char* const args[] = {"--numeric-owner", "-C", tree, "-cf", tar.c_str(), ".", nullptr};
  return WLIBCProcExecv("/bin/tar", 0, args) == 0;
}

bool Compress(const std::string& tar, const std::string& out, long block_mib) {
  std::string block = "--block-size=" + std::to_string(block_mib) + "MiB";
  const char* const args[] = {"-z", "-c", "-T0", block.c_str(), tar.c_str(), nullptr};
  return WLIBCProcExecvToFile("/usr/bin/xz", 0, args, out.c_str(), 0) == 0;
}
}  // namespace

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

bool MkpatchMakeRootfs(const char* dir_path, const char* source, long block_mib, long long* extract_kib,
                       std::string* error) {
  struct stat st;
  if (stat(source, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    *error = std::string(source) + " is neither a directory nor a tar file";
    return false;
  }
  const std::string dir = dir_path;
  const std::string scratch_tar = dir + "/.rootfs.tar";
  const std::string scratch_xz = dir + "/." + kArchive + ".new";
  const bool from_tree = S_ISDIR(st.st_mode);
  const std::string tar = from_tree ? scratch_tar : source;
  bool ok = !from_tree || TarTree(source, scratch_tar);
  struct stat tar_st;
  // The archive is read later by whoever checks or tries the patch, not only by its maker.
  ok = ok && stat(tar.c_str(), &tar_st) == 0 && Compress(tar, scratch_xz, block_mib) &&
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
  // "totals <streams> <blocks> <compressed> <uncompressed> ..."
  wlib::Pipe list(WLIBCProcPopen("/usr/bin/xz", "re", "--robot", "--list", archive.c_str(), nullptr));
  long long uncompressed = -1;
  char line[512];
  while (list.f && WLIBCProcFgets(line, sizeof line, list.f)) {
    long long streams = 0;
    long long blocks = 0;
    long long compressed = 0;
    if (sscanf(line, "totals\t%lld\t%lld\t%lld\t%lld", &streams, &blocks, &compressed, &uncompressed) != 4) {
      uncompressed = -1;
    }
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
  const std::vector<option> own = {{"block-size", required_argument, nullptr, kOptBlockSize}};
  auto take = [&](int, const char* arg, std::string* error) {
    return MkpatchParseBlockSize(arg, &req.block_mib, error);
  };
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.size() != 2) {
    return MkpatchUsageError("rootfs", "give a patch directory and a source (a directory or a tar file)");
  }
  req.dir = operands[0];
  req.source = operands[1];
  struct stat st;
  if (stat(req.dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mkpatch rootfs: %s is not a directory\n", req.dir);
    return kExitFailed;
  }
  long long extract_kib = 0;
  std::string error;
  if (!MkpatchMakeRootfs(req.dir, req.source, req.block_mib, &extract_kib, &error)) {
    fprintf(stderr, "mkpatch rootfs: %s\n", error.c_str());
    return kExitFailed;
  }
  printf("%s/%s written (xz blocks of %ld MiB); extract size %lld KiB: mkpatch version ... --extractsize %lld\n",
         req.dir, kArchive, req.block_mib, extract_kib, extract_kib);
  return kExitOk;
}
