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
#include "wlib/proc.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

constexpr const char kArchive[] = "hda1.tgz";
constexpr long kDefaultBlockMib = 8;
constexpr long kMaxBlockMib = 1024;

struct Request {
  const char* dir = nullptr;
  const char* source = nullptr;
  long block_mib = kDefaultBlockMib;
};

bool Parse(int argc, char** argv, Request* req, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--block-size" || arg.rfind("--block-size=", 0) == 0) {
      const char* v = arg == "--block-size" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 13;
      char* end = nullptr;
      req->block_mib = v ? strtol(v, &end, 10) : 0;
      if (!v || end == v || *end != '\0' || req->block_mib < 1 || req->block_mib > kMaxBlockMib) {
        *error = "--block-size needs a number of MiB from 1 to 1024";
        return false;
      }
    } else if (arg.rfind("--", 0) == 0) {
      *error = "unknown option: " + arg;
      return false;
    } else if (!req->dir) {
      req->dir = argv[i];
    } else if (!req->source) {
      req->source = argv[i];
    } else {
      *error = "one patch directory and one source (a directory or a tar file)";
      return false;
    }
  }
  if (!req->dir || !req->source) *error = "a patch directory and a source (a directory or a tar file) are needed";
  return error->empty();
}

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

int MkpatchRootfs(int argc, char** argv) {
  Request req;
  std::string error;
  if (!Parse(argc, argv, &req, &error)) {
    fprintf(stderr, "mkpatch rootfs: %s\n", error.c_str());
    return kExitUsage;
  }
  struct stat st;
  if (stat(req.dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mkpatch rootfs: %s is not a directory\n", req.dir);
    return kExitFailed;
  }
  if (stat(req.source, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    fprintf(stderr, "mkpatch rootfs: %s is neither a directory nor a tar file\n", req.source);
    return kExitFailed;
  }
  const std::string dir = req.dir;
  const std::string scratch_tar = dir + "/.rootfs.tar";
  const std::string scratch_xz = dir + "/." + kArchive + ".new";
  const bool from_tree = S_ISDIR(st.st_mode);
  const std::string tar = from_tree ? scratch_tar : req.source;
  bool ok = !from_tree || TarTree(req.source, scratch_tar);
  struct stat tar_st;
  // The archive is read later by whoever checks or tries the patch, not only by its maker.
  ok = ok && stat(tar.c_str(), &tar_st) == 0 && Compress(tar, scratch_xz, req.block_mib) &&
       chmod(scratch_xz.c_str(), 0644) == 0 && rename(scratch_xz.c_str(), (dir + "/" + kArchive).c_str()) == 0;
  const int err = errno;
  if (from_tree) unlink(scratch_tar.c_str());
  if (!ok) {
    unlink(scratch_xz.c_str());
    fprintf(stderr, "mkpatch rootfs: cannot make %s/%s from %s%s%s\n", req.dir, kArchive, req.source, err ? ": " : "",
            err ? strerror(err) : "");
    return kExitFailed;
  }
  const long long extract_kib = (static_cast<long long>(tar_st.st_size) + 1023) / 1024;
  printf("%s/%s written (xz blocks of %ld MiB); extract size %lld KiB: mkpatch version ... --extractsize %lld\n",
         req.dir, kArchive, req.block_mib, extract_kib, extract_kib);
  return kExitOk;
}
