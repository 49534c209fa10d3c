#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "patch_authenticity.h"
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
// A private scratch directory, so that the check needs no fixed name in /tmp.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/mkpatch.XXXXXX";
    if (!mkdtemp(path_.data())) path_.clear();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink(File().c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File() const { return path_ + "/cksum.tmp"; }

 private:
  std::string path_;
};

struct Request {
  const char* dir = nullptr;
  bool emmc_boot = false;
  bool record_only = false;
  std::vector<const char*> trusted;  // public keys: the signature must verify with one of them
};

bool Parse(int argc, char** argv, Request* req) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--emmc-boot") == 0) {
      req->emmc_boot = true;
    } else if (strcmp(argv[i], "--record-only") == 0) {
      req->record_only = true;
    } else if (strcmp(argv[i], "--trusted") == 0 && i + 1 < argc) {
      req->trusted.push_back(argv[++i]);
    } else if (strncmp(argv[i], "--", 2) == 0 || req->dir) {
      return false;
    } else {
      req->dir = argv[i];
    }
  }
  return req->dir != nullptr;
}

// The whole record, line by line, as the verifier reads it.
bool ReportRecord(const char* dir, const char* cksum, const ScratchDir& scratch) {
  WLIB_CKSUM_VERIFY_INFO info;
  int rc = WLIBCPatchChecksumVerifyWith(dir, cksum, scratch.File().c_str(), &info);
  if (rc == 0) {
    printf("%s: %s verifies: %d data line%s, %s\n", dir, WLIB_CHECKSUM_RECORD, info.data_lines,
           info.data_lines == 1 ? "" : "s", info.summary ? "summary line matches" : "no summary line");
    return true;
  }
  char why[WLIB_CKSUM_PATH_MAX + 256];
  WLIBCChecksumVerifyDescribe(rc, &info, why, sizeof why);
  printf("%s: %s FAILS%s%s\n", dir, WLIB_CHECKSUM_RECORD, info.line > 0 ? " at " : ": ", why);
  printf("%d data line%s passed before the failure\n", info.data_lines, info.data_lines == 1 ? "" : "s");
  return false;
}

// The boot images as the updater installs them.
bool ReportBootImages(const char* dir, const char* cksum, const ScratchDir& scratch, bool emmc_boot) {
  BootCheck check = MkpatchBootCheck(dir, cksum, scratch.path(), emmc_boot);
  for (const auto& problem : check.problems) printf("%s: boot images: %s\n", dir, problem.c_str());
  if (!check.problems.empty()) return false;
  std::string images;
  for (const auto& name : check.copied) images += (images.empty() ? "" : ", ") + name;
  printf("%s: boot images %s: %d record line%s taken over, verified as the boot partition's record\n", dir,
         images.c_str(), check.lines, check.lines == 1 ? "" : "s");
  return true;
}
// The signature with the given keys and every file against the signed manifest, as the updater of a
// unit that trusts those keys checks them.
bool ReportSignature(const char* dir, const std::vector<const char*>& trusted) {
  std::vector<UPDTKey> keys;
  for (const char* path : trusted) {
    std::string error;
    UPDTKey key = MkpatchReadPublicKey(path, &error);
    if (!key) {
      printf("%s: trusted key %s\n", dir, error.c_str());
      return false;
    }
    keys.push_back(std::move(key));
  }
  UPDT_AUTHENTICITY auth;
  UPDTPatchCheckSigned(dir, keys, false, &auth);
  if (!auth.refusal.empty()) {
    printf("%s: NOT AUTHENTIC: %s\n", dir, auth.refusal.c_str());
    return false;
  }
  printf("%s: %s verifies with a trusted key; %zu file%s match it\n", dir, UPDT_SIGNATURE_NAME, auth.files.size(),
         auth.files.size() == 1 ? "" : "s");
  return true;
}
}  // namespace

int MkpatchVerify(const char* cksum, int argc, char** argv) {
  Request req;
  if (!Parse(argc, argv, &req)) {
    fprintf(stderr,
            "mkpatch: usage: mkpatch [--cksum PATH] verify DIR [--emmc-boot] [--record-only] [--trusted KEY]...\n");
    return kExitUsage;
  }
  // Nothing of a patch that is not what its signer made is worth reading further.
  if (!req.trusted.empty() && !ReportSignature(req.dir, req.trusted)) return kExitFailed;
  ScratchDir scratch;
  if (!scratch.ok()) {
    perror("mkpatch: cannot create a scratch directory");
    return kExitFailed;
  }
  bool ok = ReportRecord(req.dir, cksum, scratch);
  if (!req.record_only && !ReportBootImages(req.dir, cksum, scratch, req.emmc_boot)) ok = false;
  return ok ? kExitOk : kExitFailed;
}
