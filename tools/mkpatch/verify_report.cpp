#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "options.h"
#include "patch_signature.h"
#include "version_info.h"
#include "wlib/checksum.h"
#include "wlib/keyvalue.h"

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

constexpr int kOptEmmcBoot = kOptFirstOwn;
constexpr int kOptRecordOnly = kOptFirstOwn + 1;
constexpr int kOptTrusted = kOptFirstOwn + 2;

// -1 to go on, or the exit status.
int Parse(MkpatchGlobals* globals, int argc, char** argv, Request* req) {
  const std::vector<option> own = {{"emmc-boot", no_argument, nullptr, kOptEmmcBoot},
                                   {"record-only", no_argument, nullptr, kOptRecordOnly},
                                   {"trusted", required_argument, nullptr, kOptTrusted}};
  auto take = [&](int c, const char* arg, std::string*) {
    if (c == kOptEmmcBoot) req->emmc_boot = true;
    if (c == kOptRecordOnly) req->record_only = true;
    if (c == kOptTrusted) req->trusted.push_back(arg);
    return true;
  };
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.size() != 1) return MkpatchUsageError("verify", "give one patch directory: verify DIR [options]");
  req->dir = operands[0];
  return -1;
}

// Line number of the record (1 = the first), or empty.
std::string RecordLine(const char* dir, long number) {
  std::ifstream in(std::string(dir) + "/" + WLIB_CHECKSUM_RECORD);
  std::string line;
  for (long i = 0; i < number && std::getline(in, line);) ++i;
  return in ? line : std::string();
}

// Why a line failed, in a producer's words where the verifier's code covers several causes: a file
// whose checksum or size is no longer the recorded one was changed after the record was made.
std::string FailureText(const char* dir, const char* cksum, int rc, const WLIB_CKSUM_VERIFY_INFO& info) {
  const std::string line = "line " + std::to_string(info.line);
  if (rc == WLIB_ERR_ACCESS) {
    return (info.line > 0 && info.path[0] ? line + " (" + info.path + "): " : "") + MkpatchCksumAdvice(cksum);
  }
  WLIB_CKSUM_LINE recorded;
  WLIB_CKSUM_LINE now;
  char made[WLIB_CKSUM_LINE_MAX + 1];
  if (rc == WLIB_ERR_FORMAT && info.line > 0 && info.path[0] &&
      WLIBCChecksumLineParse(RecordLine(dir, info.line).c_str(), &recorded) == 0 &&
      WLIBCChecksumLineMake(dir, info.path, cksum, -1, made, sizeof made, nullptr) == 0 &&
      WLIBCChecksumLineParse(made, &now) == 0 &&
      (strcmp(recorded.checksum, now.checksum) != 0 || strcmp(recorded.size, now.size) != 0)) {
    return line + ": " + info.path + ": checksum or size differs from the record (the file changed after " +
           WLIB_CHECKSUM_RECORD + " was made: run mkpatch checksum again, then sign again) [0x3800]";
  }
  char why[WLIB_CKSUM_PATH_MAX + 256];
  WLIBCChecksumVerifyDescribe(rc, &info, why, sizeof why);
  return why;
}

// The whole record, line by line, as the verifier reads it.
int CheckRecord(const char* dir, const char* cksum, const ScratchDir& scratch, WLIB_CKSUM_VERIFY_INFO* info,
                std::string* why) {
  int rc = WLIBCPatchChecksumVerifyWith(dir, cksum, scratch.File().c_str(), info);
  if (rc != 0) *why = FailureText(dir, cksum, rc, *info);
  return rc;
}

bool ReportRecord(const char* dir, const char* cksum, const ScratchDir& scratch) {
  WLIB_CKSUM_VERIFY_INFO info;
  std::string why;
  int rc = CheckRecord(dir, cksum, scratch, &info, &why);
  if (rc == 0) {
    printf("%s: %s verifies: %d data line%s, %s\n", dir, WLIB_CHECKSUM_RECORD, info.data_lines,
           info.data_lines == 1 ? "" : "s", info.summary ? "summary line matches" : "no summary line");
    return true;
  }
  printf("%s: %s FAILS%s%s\n", dir, WLIB_CHECKSUM_RECORD, info.line > 0 ? " at " : ": ", why.c_str());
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
WLIBC_ARCHIVE_CODEC CodecOf(const std::string& path) {
  unsigned char head[WLIBC_ARCHIVE_HEAD_BYTES] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return WLIBCArchiveCodecOf(head, static_cast<size_t>(in.gcount()));
}

// VERSION's extract size against the root-file-system archive's: one too small lets the space checks
// pass a volume the archive does not fit on. Only an xz or zstd archive and a VERSION that gives the size
// are compared: the record and boot image checks speak for the rest.
bool ReportExtractSize(const char* dir) {
  const std::string archive = std::string(dir) + "/hda1.tgz";
  const std::string version = std::string(dir) + "/VERSION";
  struct stat st;
  char declared_text[128] = {};
  if (lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || lstat(version.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || CodecOf(archive) == WLIBC_CODEC_UNKNOWN ||
      WLIBCFileGetKeyValue(version.c_str(), "extractsize", declared_text, sizeof declared_text, 0) <= 0) {
    return true;
  }
  long long need = 0;
  std::string error;
  if (!MkpatchArchiveExtractKib(archive, &need, &error)) {
    printf("%s: %s\n", dir, error.c_str());
    return false;
  }
  const long long declared = UPDTVersionNumber(declared_text, INT64_MIN, INT64_MAX);
  if (declared < need) {
    printf(
        "%s: VERSION's extractsize %lld KiB is smaller than hda1.tgz's extract size %lld KiB (the space checks "
        "would pass a volume it does not fit on): give --extractsize %lld\n",
        dir, declared, need, need);
    return false;
  }
  printf("%s: extractsize %lld KiB holds hda1.tgz's extract size %lld KiB\n", dir, declared, need);
  if (CodecOf(archive) == WLIBC_CODEC_ZSTD) {
    printf(
        "%s: hda1.tgz is zstd: the updater decompresses it when the volume has room; otherwise it stages it as it "
        "is, and the new system's first boot must then read zstd\n",
        dir);
  }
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

bool MkpatchRecordVerifies(const char* dir, const char* cksum, std::string* why) {
  ScratchDir scratch;
  if (!scratch.ok()) {
    *why = std::string("cannot create a scratch directory: ") + strerror(errno);
    return false;
  }
  WLIB_CKSUM_VERIFY_INFO info;
  if (CheckRecord(dir, cksum, scratch, &info, why) == 0) return true;
  *why = std::string(WLIB_CHECKSUM_RECORD) + " fails" + (info.line > 0 ? " at " : ": ") + *why;
  return false;
}

int MkpatchVerify(MkpatchGlobals* globals, int argc, char** argv) {
  Request req;
  const int status = Parse(globals, argc, argv, &req);
  if (status >= 0) return status;
  const char* cksum = globals->cksum;
  // Nothing of a patch that is not what its signer made is worth reading further.
  if (!req.trusted.empty() && !ReportSignature(req.dir, req.trusted)) return kExitFailed;
  ScratchDir scratch;
  if (!scratch.ok()) {
    perror("mkpatch: cannot create a scratch directory");
    return kExitFailed;
  }
  bool ok = ReportRecord(req.dir, cksum, scratch);
  if (!req.record_only && !ReportBootImages(req.dir, cksum, scratch, req.emmc_boot)) ok = false;
  if (!req.record_only && !ReportExtractSize(req.dir)) ok = false;
  return ok ? kExitOk : kExitFailed;
}
