// "build OUTDIR ...": a sealed, signed patch from a producer's inputs, made with the single steps in
// their order (rootfs, version, checksum, verify, sign) in a directory beside OUTDIR that is renamed
// into place only when every step passed.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input_content.h"
#include "mkpatch.h"
#include "options.h"
#include "patch_files.h"
#include "signing.h"
#include "version_fields.h"
#include "watched_run.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/owners.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

enum : int {
  kOptKernel = kOptFirstOwn,
  kOptRamdisk,
  kOptGrubCksum,
  kOptRootfs,
  kOptPackage,
  kOptIndexdb,
  kOptHdpackImg,
  kOptUpdater,
  kOptKey,
  kOptPassin,
  kOptBlockSize,
  kOptCodec,
  kOptEmmcBoot,
  kOptAllowDynamic,
  kOptPkcs11Module,
  kOptPrevious,
  kOptField,  // the VERSION fields follow
};

// An input copied into the patch under the name the updater takes it by.
struct Input {
  const char* option;
  const char* patch_name;
  bool required;
  const char* path = nullptr;
};

struct Request {
  const char* out = nullptr;
  Input inputs[6] = {{"--kernel", PATCH_FILE_KERNEL, true},
                     {"--ramdisk", PATCH_FILE_RAMDISK, true},
                     {"--grub-cksum", PATCH_FILE_GRUB_CHECKSUM, true},
                     {"--updater", PATCH_FILE_UPDATER, true},
                     {"--indexdb", PATCH_FILE_INDEXDB, false},
                     {"--hdpack-img", PATCH_FILE_HDPACK_IMG, false}};
  std::vector<const char*> packages;
  const char* rootfs = nullptr;
  const char* key = nullptr;
  const char* passin = nullptr;
  UPDTKey signing_key;             // read before the work starts, so that a key that cannot sign stops the build first
  TokenKey token;                  // or the key on a token, tried before the work starts
  const char* previous = nullptr;  // the last release's patch directory or VERSION
  RootfsCompression how;
  bool block_size_given = false;
  bool emmc_boot = false;
  bool allow_dynamic = false;       // a development build's updater, for the test bed
  bool package_room_given = false;  // else the root file system's extract size
  VersionFields fields;
};

int Parse(MkpatchGlobals* globals, int argc, char** argv, Request* req) {
  std::vector<option> own = {
      {"kernel", required_argument, nullptr, kOptKernel},
      {"ramdisk", required_argument, nullptr, kOptRamdisk},
      {"grub-cksum", required_argument, nullptr, kOptGrubCksum},
      {"rootfs", required_argument, nullptr, kOptRootfs},
      {"package", required_argument, nullptr, kOptPackage},
      {"indexdb", required_argument, nullptr, kOptIndexdb},
      {"hdpack-img", required_argument, nullptr, kOptHdpackImg},
      {"updater", required_argument, nullptr, kOptUpdater},
      {"key", required_argument, nullptr, kOptKey},
      {"passin", required_argument, nullptr, kOptPassin},
      {"block-size", required_argument, nullptr, kOptBlockSize},
      {"codec", required_argument, nullptr, kOptCodec},
      {"emmc-boot", no_argument, nullptr, kOptEmmcBoot},
      {"allow-dynamic", no_argument, nullptr, kOptAllowDynamic},
      {"pkcs11-module", required_argument, nullptr, kOptPkcs11Module},
      {"previous", required_argument, nullptr, kOptPrevious},
  };
  const std::vector<option> fields = VersionFieldOptions(kOptField);
  own.insert(own.end(), fields.begin(), fields.end());
  auto take = [&](int c, const char* arg, std::string* error) {
    switch (c) {
      case kOptKernel: req->inputs[0].path = arg; return true;
      case kOptRamdisk: req->inputs[1].path = arg; return true;
      case kOptGrubCksum: req->inputs[2].path = arg; return true;
      case kOptUpdater: req->inputs[3].path = arg; return true;
      case kOptIndexdb: req->inputs[4].path = arg; return true;
      case kOptHdpackImg: req->inputs[5].path = arg; return true;
      case kOptRootfs: req->rootfs = arg; return true;
      case kOptPackage: req->packages.push_back(arg); return true;
      case kOptKey: req->key = arg; return true;
      case kOptPkcs11Module: req->token.module = arg; return true;
      case kOptPrevious: req->previous = arg; return true;
      case kOptPassin: {
        Secret unused;  // only pass: is refused here; the secret itself is read with the key
        if (strncmp(arg, "pass:", 5) == 0) return MkpatchReadSecret(arg, &unused, error);
        req->passin = arg;
        req->token.passin = arg;
        return true;
      }
      case kOptEmmcBoot: req->emmc_boot = true; return true;
      case kOptAllowDynamic: req->allow_dynamic = true; return true;
      case kOptBlockSize: req->block_size_given = true; return MkpatchParseBlockSize(arg, &req->how.block_mib, error);
      case kOptCodec: return MkpatchParseCodec(arg, &req->how.codec, error);
      default: break;
    }
    if (strcmp(fields[static_cast<size_t>(c - kOptField)].name, "extractsize") == 0) {
      *error = "--extractsize is not given to build: it is the --rootfs archive's, carried along";
      return false;
    }
    return VersionFieldTake(c - kOptField, arg, &req->fields, error);
  };
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.size() != 1) return MkpatchUsageError("build", "give one output directory: build OUTDIR --kernel ...");
  if (req->block_size_given && req->how.codec != WLIBC_CODEC_XZ) {
    return MkpatchUsageError("build", "--block-size is for xz; zstd decompresses fast enough on one core");
  }
  req->out = operands[0];
  if (req->key && MkpatchIsPkcs11Uri(req->key)) {
    Pkcs11Uri uri;
    std::string error;
    if (!MkpatchParsePkcs11Uri(req->key, &uri, &error)) return MkpatchUsageError("build", error);
    req->token.uri = req->key;
  }
  return -1;
}

// The last path component, so a/b/x.tgz gives x.tgz. basename may change the buffer it gets, hence
// the copy; the result is built before that copy goes away.
std::string Base(const char* path) {
  std::string copy = path;
  return basename(copy.data());
}

// stat follows links, so a link to a regular file passes, and CopyFile then opens the file it
// points to.
bool RegularFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// OUTDIR absent or an empty directory, its parent a directory.
bool OutputFree(const char* out, std::string* problem) {
  std::error_code ec;
  const std::filesystem::path path(out);
  if (!std::filesystem::exists(path, ec)) {
    // A bare name such as patch1 has no parent path; the current directory is then the one to
    // test.
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (std::filesystem::is_directory(parent, ec)) return true;
    *problem = std::string(out) + ": its parent directory does not exist";
    return false;
  }
  if (std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec) && !ec) return true;
  *problem = std::string(out) + ": already there and not an empty directory; give a new directory";
  return false;
}

void Warn(const std::string& warning) { fprintf(stderr, "mkpatch build: warning: %s\n", warning.c_str()); }

// The kernel and the ramdisk by their content. Test images are made of arbitrary bytes, so only what is
// surely the other image is refused; what is merely not recognised is a warning.
void BootImageProblems(const char* kernel, const char* ramdisk, std::vector<std::string>* problems) {
  const BootImageKind k = BootImageKindOf(kernel);
  const BootImageKind r = BootImageKindOf(ramdisk);
  const bool kernel_is_ramdisk = k == BootImageKind::kGzip || k == BootImageKind::kCpio;
  const bool ramdisk_is_kernel = r == BootImageKind::kBzImage;
  const std::string kernel_option = std::string("--kernel ") + kernel;
  const std::string ramdisk_option = std::string("--ramdisk ") + ramdisk;
  if (kernel_is_ramdisk && ramdisk_is_kernel) {
    problems->push_back(kernel_option + " and " + ramdisk_option + " are swapped: " + kernel + " is a ramdisk and " +
                        ramdisk + " a kernel (bzImage); give --kernel " + ramdisk + " --ramdisk " + kernel);
    return;
  }
  if (kernel_is_ramdisk) {
    problems->push_back(kernel_option + ": a " + (k == BootImageKind::kGzip ? "gzip file" : "cpio archive") +
                        ", as a ramdisk is, not a kernel: the kernel is a bzImage (\"HdrS\" at 0x202)");
  } else if (k == BootImageKind::kOther) {
    Warn(kernel_option + ": no bzImage header (\"HdrS\" at 0x202); a unit's boot loader cannot start it");
  }
  if (ramdisk_is_kernel) {
    problems->push_back(ramdisk_option +
                        ": a kernel (bzImage), not a ramdisk: the ramdisk is a gzip of a cpio archive");
  } else if (r == BootImageKind::kOther || (r == BootImageKind::kGzip && !GzipHoldsCpio(ramdisk))) {
    Warn(ramdisk_option + ": not a gzip of a cpio archive (\"070701\"), as a ramdisk is");
  }
}

// Every input and field, before anything is written: one line per problem.
std::vector<std::string> Problems(const MkpatchGlobals& globals, Request& req) {
  std::vector<std::string> problems;
  std::string problem;
  if (!OutputFree(req.out, &problem)) problems.push_back(problem);
  for (const auto& in : req.inputs) {
    if (!in.path && in.required) {
      problems.push_back(std::string("missing ") + in.option + " FILE (the patch's " + in.patch_name + ")");
    } else if (in.path && !RegularFile(in.path)) {
      problems.push_back(std::string(in.option) + " " + in.path + ": no such regular file (the patch's " +
                         in.patch_name + ")");
    }
  }
  const Input& kernel = req.inputs[0];
  const Input& ramdisk = req.inputs[1];
  if (kernel.path && ramdisk.path && RegularFile(kernel.path) && RegularFile(ramdisk.path)) {
    BootImageProblems(kernel.path, ramdisk.path, &problems);
  }
  const Input& updater = req.inputs[3];
  if (updater.path && RegularFile(updater.path)) {
    bool dynamic = false;
    problem = UpdaterProblem(updater.path, req.allow_dynamic, &dynamic);
    if (!problem.empty()) problems.push_back(std::string("--updater ") + updater.path + ": " + problem);
    if (dynamic) Warn(std::string("--updater ") + updater.path + " is dynamically linked: a unit cannot run it");
  }
  std::vector<std::string> names;
  for (const char* p : req.packages) {
    const std::string name = Base(p);
    if (!RegularFile(p)) problems.push_back(std::string("--package ") + p + ": no such regular file");
    // The checksum record and the signed manifest hold one name per line, split at blanks.
    if (name.find_first_of(" \t\r\n\\") != std::string::npos) {
      problems.push_back("--package " + UPDTPrintableName(p) +
                         ": a name with a blank, tab, line break or backslash, which the checksum record or the "
                         "signed manifest cannot carry; rename the file");
    }
    for (const auto& n : names) {
      if (n == name) problems.push_back(std::string("--package ") + p + ": a second package named " + name);
    }
    names.push_back(name);
  }
  for (const auto& [key, input] : {std::pair{"indexdbextractsize", 4}, std::pair{"plimhdpackimgextractsize", 5}}) {
    const char* path = req.inputs[input].path;
    long long kib = 0;
    if (path && RegularFile(path) && MkpatchArchiveExtractKib(path, &kib, &problem)) {
      problem = VersionSizeInBytes(req.fields, key, kib, path);
      if (!problem.empty()) problems.push_back(problem);
    }
  }
  struct stat rootfs_st;
  if (req.package_room_given && req.rootfs && stat(req.rootfs, &rootfs_st) == 0 && S_ISREG(rootfs_st.st_mode)) {
    // The packages' room defaults to the root file system's extract size: a tar's own size.
    problem = VersionSizeInBytes(req.fields, "packageextractsize", (rootfs_st.st_size + 1023) / 1024, req.rootfs);
    if (!problem.empty()) problems.push_back(problem);
  }
  if (!req.rootfs) {
    problems.push_back("missing --rootfs DIR|TAR (the root file system, archived as hda1.tgz)");
  } else if (!MkpatchRootfsSourceUsable(req.rootfs, &problem)) {
    problems.push_back("--rootfs " + problem);
  }
  if (!req.key) {
    problems.push_back("missing --key PRIVATE-KEY|PKCS11-URI (the patch is signed last)");
  } else if (!req.token.uri.empty()) {
    // A signature of a probe: the token, its PIN and its key are tried before anything is compressed.
    std::string unused;
    if (!MkpatchPkcs11Sign(req.token.uri, req.token.module, req.token.passin, "mkpatch build: probe", &unused, &problem,
                           &req.token.pin)) {
      problems.push_back("--key " + req.token.uri + ": " + problem);
    }
  } else if (access(req.key, R_OK) != 0) {
    problems.push_back(std::string("--key ") + req.key + ": " + strerror(errno));
  } else {
    req.signing_key = MkpatchReadPrivateKey(req.key, req.passin, &problem);
    if (!req.signing_key) problems.push_back(problem);
  }
  // The checksum program, tried on the kernel, so that a wrong one stops the build before it starts.
  if (req.inputs[0].path && RegularFile(req.inputs[0].path)) {
    std::string dir = req.inputs[0].path;
    char line[WLIB_CKSUM_LINE_MAX + 1];
    const std::string name = Base(req.inputs[0].path);
    if (WLIBCChecksumLineMake(dirname(dir.data()), name.c_str(), globals.cksum, -1, line, sizeof line, nullptr) ==
        WLIB_ERR_ACCESS) {
      problems.push_back(MkpatchCksumAdvice(globals.cksum));
    }
  }
  return problems;
}

// The markers that change what the updater does with a whole patch; build never writes them.
constexpr const char* kMarkers[] = {"noflashupdate", ".update_plimboot1"};

// A marker left in a directory the inputs come from: a patch assembled there by hand would ship it.
void WarnOfMarkers(const std::string& dir, const char* where) {
  for (const char* marker : kMarkers) {
    const std::string path = (dir.empty() ? "." : dir) + "/" + marker;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const bool skips = strcmp(marker, "noflashupdate") == 0;
    Warn(path + ": the marker " + marker + " is left " + where + " (build leaves it out; a patch that holds it " +
         (skips ? "skips the whole boot-media phase" : "also writes the factory partition in a group update") +
         "): remove it");
  }
}

// The last release's productversion, from its patch directory or VERSION file; "" when it has none.
std::string PreviousField(const char* previous, const char* key) {
  struct stat st;
  std::string path = previous;
  if (stat(previous, &st) == 0 && S_ISDIR(st.st_mode)) path += std::string("/") + PATCH_FILE_VERSION;
  char value[128] = "";
  return WLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) > 0 ? value : "";
}

// Choices a unit takes but that are likely not what was meant: said on stderr, the build goes on.
void WarnOfRisks(const Request& req) {
  if (req.how.codec == WLIBC_CODEC_ZSTD) {
    Warn(
        "--codec zstd: a unit short of room stages hda1.tgz as it is (PlimUpgrade.tar.gz), and the new system's first "
        "boot must then read zstd; build with xz unless every unit's new system reads zstd");
  }
  struct stat st;
  if (req.rootfs && stat(req.rootfs, &st) == 0 && S_ISDIR(st.st_mode)) {
    const TreeFacts tree = MkpatchTreeFacts(req.rootfs);
    if (tree.not_root > 0) {
      Warn(std::string("--rootfs ") + req.rootfs + ": " + std::to_string(tree.not_root) +
           " entries not owned by root (the first: " + tree.first_not_root + ", uid " + std::to_string(tree.first_uid) +
           "): they land on the unit with that uid; build as root from a tree that root owns");
    }
    WarnOfMarkers(req.rootfs, "at the top of the root tree");
  }
  std::vector<std::string> dirs;
  for (const auto& in : req.inputs) {
    std::string copy = in.path ? in.path : "";
    const std::string dir = in.path ? dirname(copy.data()) : "";
    if (!in.path || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
    WarnOfMarkers(dir, "beside the inputs");
  }
  const std::string* product = VersionFieldValue(req.fields, "productversion");
  if (req.previous && product) {
    const std::string last = PreviousField(req.previous, "productversion");
    const std::string major = PreviousField(req.previous, "majorversion");
    const std::string minor = PreviousField(req.previous, "minorversion");
    const std::string* new_major = VersionFieldValue(req.fields, "majorversion");
    const std::string* new_minor = VersionFieldValue(req.fields, "minorversion");
    if (!last.empty() && last == *product && new_major && new_minor && (major != *new_major || minor != *new_minor)) {
      Warn("productversion " + *product + " is the last release's (--previous " + req.previous + ", version " + major +
           "." + minor + "), while this patch is " + *new_major + "." + *new_minor +
           ": the unit announces the update under the old name; give --productversion");
    }
  }
}

// A copy of an input, written whole and synced before it counts.
bool CopyFile(const char* from, const std::string& to, mode_t mode, std::string* error) {
  wlib::Fd in(open(from, O_RDONLY | O_CLOEXEC));
  // O_EXCL and O_NOFOLLOW refuse a name that exists already or is a link. The file starts out as
  // 0600 and gets its mode through fchmod, which the umask does not affect. Close is tested too
  // because some file systems report a write error only there. A partial copy is left behind here:
  // MkpatchBuild removes the whole directory.
  wlib::Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = in.fd >= 0 && out.fd >= 0 && WLIBCFileCopyData(in.fd, out.fd) == 0 && fchmod(out.fd, mode) == 0 &&
            fsync(out.fd) == 0 && out.Close() == 0;
  if (!ok) *error = std::string("cannot copy ") + from + " to " + to + ": " + strerror(errno);
  return ok;
}

// The program's argument vector for a step run through its own command.
int RunStep(int (*step)(MkpatchGlobals*, int, char**), MkpatchGlobals* globals, std::vector<std::string> args) {
  // The step expects what main gets: writable strings and a null pointer after the last. args is
  // passed by value, so the pointers stay valid while the step runs. {"checksum", dir} becomes an
  // argc of 2 and three pointers.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return step(globals, static_cast<int>(args.size()), argv.data());
}

// The patch in dir, step by step; false once a step failed (it has said why).
bool Make(MkpatchGlobals* globals, Request* req, const std::string& dir) {
  std::string error;
  bool ok = true;
  for (const auto& in : req->inputs) {
    if (ok && in.path) {
      const bool program = strcmp(in.patch_name, PATCH_FILE_UPDATER) == 0;
      ok = CopyFile(in.path, dir + "/" + in.patch_name, program ? 0755 : 0644, &error);
    }
  }
  if (ok && !req->packages.empty()) ok = mkdir((dir + "/packages").c_str(), 0755) == 0;
  for (const char* p : req->packages) ok = ok && CopyFile(p, dir + "/packages/" + Base(p), 0644, &error);
  long long extract_kib = 0;
  ok = ok && MkpatchMakeRootfs(dir.c_str(), req->rootfs, req->how, &extract_kib, &error);
  if (!ok) {
    fprintf(stderr, "mkpatch build: %s\n", error.empty() ? strerror(errno) : error.c_str());
    return false;
  }
  printf("%s: hda1.tgz written; extract size %lld KiB\n", req->out, extract_kib);
  VersionFieldSet(&req->fields, "extractsize", std::to_string(extract_kib));
  if (!req->package_room_given) VersionFieldSet(&req->fields, "packageextractsize", std::to_string(extract_kib));
  if (!WriteFileAtomic(dir, PATCH_FILE_VERSION, VersionText(req->fields), &error)) {
    fprintf(stderr, "mkpatch build: %s\n", error.c_str());
    return false;
  }
  std::vector<std::string> verify = {"verify", dir};
  if (req->emmc_boot) verify.emplace_back("--emmc-boot");
  return RunStep(MkpatchChecksum, globals, {"checksum", dir}) == kExitOk &&
         RunStep(MkpatchVerify, globals, verify) == kExitOk && MkpatchInterruption() == 0 &&
         MkpatchSignWithKey(dir.c_str(), req->signing_key.get(), req->token.uri.empty() ? nullptr : &req->token) ==
             kExitOk;
}

// The sizes build gives unless told otherwise: the packages' room is the root file system's, the
// index and disk-pack archives' their own.
void Defaults(Request* req) {
  VersionFields& f = req->fields;
  const std::string* major = VersionFieldValue(f, "majorversion");
  const std::string* minor = VersionFieldValue(f, "minorversion");
  if (!VersionFieldValue(f, "buildphase")) VersionFieldSet(&f, "buildphase", "GM");
  // Major 3 and minor 1 give 3.1; with either missing the field stays unset.
  if (!VersionFieldValue(f, "productversion") && major && minor) {
    VersionFieldSet(&f, "productversion", *major + "." + *minor);
  }
  // Placeholders until the archives are made; the forms and lengths are checked on these.
  VersionFieldSet(&f, "extractsize", "0");
  // The numbers are positions in req->inputs. A size the user gave is kept; an input that was not
  // given, or whose size cannot be measured, gets 0.
  for (const auto& [key, input] : {std::pair{"indexdbextractsize", 4}, std::pair{"plimhdpackimgextractsize", 5}}) {
    if (VersionFieldValue(f, key)) continue;
    long long kib = 0;
    std::string error;
    const char* path = req->inputs[input].path;
    if (path && !MkpatchArchiveExtractKib(path, &kib, &error)) kib = 0;
    VersionFieldSet(&f, key, std::to_string(kib));
  }
}
}  // namespace

int MkpatchBuild(MkpatchGlobals* globals, int argc, char** argv) {
  Request req;
  const int status = Parse(globals, argc, argv, &req);
  if (status >= 0) return status;
  req.package_room_given = VersionFieldValue(req.fields, "packageextractsize") != nullptr;
  if (!req.package_room_given) VersionFieldSet(&req.fields, "packageextractsize", "0");
  Defaults(&req);
  std::vector<std::string> problems = Problems(*globals, req);
  for (const auto& p : problems) fprintf(stderr, "mkpatch build: %s\n", p.c_str());
  // Build never forces: a unit would refuse what the checks refuse.
  if (!MkpatchVersionChecked(req.fields, false) || !problems.empty()) {
    fprintf(stderr, "mkpatch build: nothing written\n");
    return kExitFailed;
  }
  WarnOfRisks(req);
  std::string out = req.out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::string dir = out + ".build.XXXXXX";
  // From here on an interruption removes the half-made patch before the process ends by it.
  MkpatchCatchInterrupts();
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "mkpatch build: cannot create a directory beside %s: %s\n", out.c_str(), strerror(errno));
    return kExitFailed;
  }
  req.how.show_progress = true;
  bool ok = chmod(dir.c_str(), 0755) == 0 && Make(globals, &req, dir);
  // rename replaces an empty directory at OUTDIR.
  ok = ok && MkpatchInterruption() == 0;
  if (ok && rename(dir.c_str(), out.c_str()) != 0) {
    fprintf(stderr, "mkpatch build: cannot rename %s to %s: %s\n", dir.c_str(), out.c_str(), strerror(errno));
    ok = false;
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (MkpatchInterruption() != 0) {
      fprintf(stderr, "mkpatch build: interrupted (%s); %s not made, its scratch directory removed\n",
              strsignal(MkpatchInterruption()), out.c_str());
      MkpatchEndByInterruption();
    }
    fprintf(stderr, "mkpatch build: %s not made\n", out.c_str());
    return kExitFailed;
  }
  printf("%s: patch built, verified and signed\n", out.c_str());
  return kExitOk;
}
