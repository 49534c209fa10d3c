// "info": what a patch is, from its directory or its packed tar: the release and model its VERSION
// gives as the updater reads it, its images, root file system and packages, and its signature.
#include <fcntl.h>
#include <getopt.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot_image_table.h"
#include "mkpatch.h"
#include "patch_facts.h"
#include "patch_files.h"
#include "patch_manifest.h"
#include "patch_signature.h"
#include "receive_source.h"
#include "receive_stream.h"
#include "tar_format.h"
#include "version_info.h"
#include "wlib/owners.h"

namespace {

constexpr const char kRootfs[] = PATCH_FILE_ROOT_ARCHIVE;
// The trailing slash makes the prefix test in Describe match only entries inside the directory,
// not another name that merely begins with the same letters.
constexpr const char kPackagesDir[] = PATCH_FILE_PACKAGES "/";
// 64 << 10 is 65536 bytes. ReadVersion applies this limit only to a VERSION that came out of a
// tar.
constexpr size_t kVersionMax = 64 << 10;

// The signature's state as info reports it.
struct SignatureState {
  // These exact strings are compared in UnitService, PrintText and MkpatchInfo, so a changed or
  // added state must be carried through all three. PrintText treats whatever it does not recognise
  // as not authentic.
  std::string state = "unsigned";  // "unsigned", "signed" (key not checked), "verified", "not authentic"
  // key is the --trusted argument as typed, and fingerprint belongs to the same key. Both are
  // filled as soon as the signature verifies, so they can be set even when a later file check
  // turns the state to "not authentic".
  std::string key, fingerprint, reason;
};

// Hashes the DER form of the public key with SHA-256, so the result depends on the key and not on
// how its file is laid out. An empty result means the key could not be encoded, and the JSON then
// shows null.
std::string Fingerprint(EVP_PKEY* key) {
  // Starting from a null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is
  // released with OPENSSL_free below.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return "";
  UPDTDigest digest;
  EVP_Digest(der, static_cast<size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "SHA256:" + UPDTDigestHex(digest);
}

// The signature of a tar's files: the manifest verifies with key, lists every file with its digest and
// covers every directory. "" when it does, else why not.
std::string TarSignatureProblem(const PatchFacts& facts, const UPDT_MANIFEST& manifest) {
  // The comparison runs both ways: this pass finds files the manifest lacks or that differ from
  // it, the next finds manifest entries the tar lacks. The first problem found is the one
  // returned.
  for (const auto& [name, digest] : facts.digests) {
    // A manifest cannot hold its own digest, and the signature is made over the finished manifest,
    // so neither file is expected in the list.
    if (name == UPDT_MANIFEST_NAME || name == UPDT_SIGNATURE_NAME) continue;
    auto it = manifest.digests.find(name);
    if (it == manifest.digests.end()) return UPDTPrintableName(name) + ": not listed in the signed manifest";
    if (it->second != digest) return UPDTPrintableName(name) + ": its digest does not match the signed manifest";
  }
  // Presence is enough here, because the pass above has already compared the digest of each file
  // that is in the tar.
  for (const auto& [name, digest] : manifest.digests) {
    if (!facts.digests.contains(name)) return UPDTPrintableName(name) + ": listed in the signed manifest but missing";
  }
  std::string empty = UPDTUncoveredDirectory(manifest, facts.directories);
  if (!empty.empty()) return UPDTPrintableName(empty) + ": a directory the signed manifest does not cover";
  return "";
}

// keys: the --trusted files, read, in their order.
void CheckSignature(const char* patch, const PatchFacts& facts, const std::vector<const char*>& trusted,
                    const std::vector<UPDTKey>& keys, SignatureState* sig) {
  // With no signature file the state stays "unsigned" unless the caller gave keys; asking for a
  // trusted key turns a missing signature into a failure.
  if (!facts.files.contains(UPDT_SIGNATURE_NAME)) {
    if (!trusted.empty()) {
      sig->state = "not authentic";
      sig->reason = std::string(UPDT_SIGNATURE_NAME) + ": missing (the patch is not signed)";
    }
    return;
  }
  sig->state = "signed";
  // Without keys nothing more can be proved, so the state stays "signed" and neither the manifest
  // nor the files are looked at.
  if (trusted.empty()) return;
  std::string text;
  std::string signature;
  // For a tar the two texts were kept in facts.small while it was read; for a directory they are
  // read from disk now. A text absent from facts.small becomes an empty string and goes through
  // the same verification.
  if (facts.form == "tar") {
    auto m = facts.small.find(UPDT_MANIFEST_NAME);
    auto s = facts.small.find(UPDT_SIGNATURE_NAME);
    text = m == facts.small.end() ? "" : m->second;
    signature = s == facts.small.end() ? "" : s->second;
  } else {
    struct stat st;
    std::string ignored;
    UPDTReadSmallFile(AT_FDCWD, (std::string(patch) + "/" + UPDT_MANIFEST_NAME).c_str(), UPDT_MANIFEST_MAX_SIZE, &text,
                      &st, &ignored);
    UPDTReadSmallFile(AT_FDCWD, (std::string(patch) + "/" + UPDT_SIGNATURE_NAME).c_str(), 4096, &signature, &st,
                      &ignored);
  }
  // The failing verdict is set before the loop, so it stands by itself when no key verifies.
  sig->state = "not authentic";
  sig->reason = std::string(UPDT_SIGNATURE_NAME) + ": does not verify with any --trusted key";
  // keys and trusted run in parallel, so one index serves both. With keys A and B and a signature
  // made by B, index 0 is skipped and index 1 reports trusted[1].
  for (size_t i = 0; i < keys.size(); ++i) {
    EVP_PKEY* key = keys[i].get();
    if (!UPDTSignatureVerify(key, text, signature)) continue;
    sig->key = trusted[i];
    sig->fingerprint = Fingerprint(key);
    // A good signature only vouches for the manifest text, so the files must still be held against
    // it: a tar through the digests in facts, a directory through UPDTPatchCheckSigned. Either way
    // reason is overwritten, and an empty reason means success.
    if (facts.form == "tar") {
      UPDT_MANIFEST manifest;
      std::string why;
      sig->reason = UPDTManifestParse(text, &manifest, &why) ? TarSignatureProblem(facts, manifest)
                                                             : std::string(UPDT_MANIFEST_NAME) + ": " + why;
    } else {
      std::vector<UPDTKey> verifying;
      // The list owns its keys, and the caller's list keeps the original, so this one gets a
      // duplicate. Passing only the key that verified ties the answer to the key being reported.
      verifying.emplace_back(EVP_PKEY_dup(key));
      UPDT_AUTHENTICITY auth;
      UPDTPatchCheckSigned(patch, verifying, false, &auth);
      sig->reason = auth.refusal;
    }
    // The first key that verifies the signature settles the matter: the loop ends here even if the
    // files did not match.
    if (sig->reason.empty()) sig->state = "verified";
    break;
  }
}

// Whether a unit's update service (with trusted keys) takes the patch once it is unpacked into upd@te:
// no entry its group or others may write, and signed by a key it trusts. takes: 1 yes, 0 no, -1 not known
// (signed, but no key given to check it with). A tar also goes through the checks of the unit's
// receive (with the trusted keys), the way a unit takes a shipped patch.
struct ServiceVerdict {
  // UnitService returns this struct as {takes, reason}, which leaves the members below at their
  // defaults; keep these two first and in this order.
  int takes = -1;
  std::string reason;
  // Set by MkpatchInfo for a tar. receive_refusal means something only when this is true, since it
  // is also empty when no receive check was run.
  bool packed = false;
  std::string receive_refusal{};  // "<member>: <reason>"; "" when the receive takes it
};

// A writer that keeps nothing: the tar goes through the receive's own checks, not a copy of them.
class NoWriter : public ReceiveWriter {
 public:
  // Each operation reports success, so a refusal comes from the checks of the stream and not from
  // a failed write.
  bool MakeDirectory(const std::string& /*name*/, std::string* /*error*/) override { return true; }
  bool OpenFile(const std::string& /*name*/, mode_t /*mode*/, std::string* /*error*/) override { return true; }
  bool Write(const char* /*data*/, size_t /*size*/, std::string* /*error*/) override { return true; }
  bool CloseFile(std::string* /*error*/) override { return true; }
  bool Drop(std::string* /*error*/) override { return true; }
};

// Why the unit's receive refuses the tar; "" when it takes it. Without keys the receive also checks
// the record against the files it wrote, which this does not.
std::string ReceiveRefusal(const char* tar, const std::vector<UPDTKey>& keys) {
  NoWriter none;
  RECEIVE_RULES rules;
  // rules keeps a pointer to the caller's list, so keys must outlive the stream.
  rules.keys = &keys;
  ReceiveStream stream(rules, &none);
  std::string error;
  // A failed read ends the matter only if the stream itself refused the contents. Otherwise Finish
  // has the last word, and its error becomes the answer.
  if (ReceiveFromFile(tar, RECEIVE_PROGRESS_OPTIONS(), &stream, &error) != kExitOk && stream.refused()) return error;
  return stream.Finish(&error) ? "" : error;
}

ServiceVerdict UnitService(const PatchFacts& facts, const SignatureState& sig) {
  // Permissions are judged before the signature, so a patch that is both writable by others and
  // unsigned reports the permission problem. others_may_write is itself the reason text.
  if (!facts.others_may_write.empty()) return {0, facts.others_may_write};
  if (sig.state == "unsigned") {
    return {0, std::string("not signed (no ") + UPDT_SIGNATURE_NAME +
                   "); only a unit without trusted keys runs it, unchecked"};
  }
  if (sig.state == "not authentic") return {0, "NOT AUTHENTIC: " + sig.reason};
  if (sig.state == "signed") return {-1, ""};
  return {1, ""};
}

// VERSION read by the updater's own reader; for a tar, from a private copy.
bool ReadVersion(const char* patch, const PatchFacts& facts, UPDT_PATCH_INFO* info, std::string* problem) {
  if (!facts.files.contains(PATCH_FILE_VERSION)) {
    *problem = "VERSION is missing: the updater refuses the patch";
    return false;
  }
  // A directory patch is read in place; for a tar, dir is switched to the scratch directory below.
  std::string dir = patch;
  std::string scratch;
  // UPDTGetPatchInfo takes a directory, so the VERSION text from a tar has to be written into one
  // first.
  if (facts.form == "tar") {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
    // so scratch then holds the real directory name.
    scratch = std::string(base && *base ? base : "/tmp") + "/mkpatch-info.XXXXXX";
    if (!mkdtemp(scratch.data())) {
      *problem = std::string("cannot make a scratch directory: ") + strerror(errno);
      return false;
    }
    auto v = facts.small.find(PATCH_FILE_VERSION);
    std::string error;
    // VERSION can be listed in facts.files without its text being in facts.small, so its presence
    // is checked again here. The scratch directory is removed before this early return.
    if (v == facts.small.end() || v->second.size() > kVersionMax ||
        !WriteFileAtomic(scratch, PATCH_FILE_VERSION, v->second, &error)) {
      rmdir(scratch.c_str());
      *problem = "VERSION cannot be read";
      return false;
    }
    dir = scratch;
  }
  int result = 0;
  // A return of 0 means success; result receives the status that the problem text quotes on
  // failure.
  bool ok = UPDTGetPatchInfo(dir.c_str(), info, &result) == 0;
  // scratch is set only for a tar. This test is what keeps the unlink away from the VERSION of a
  // directory patch, and the file must go first because rmdir removes only empty directories.
  if (!scratch.empty()) {
    unlink((scratch + "/" PATCH_FILE_VERSION).c_str());
    rmdir(scratch.c_str());
  }
  if (!ok) *problem = "the updater cannot read VERSION (it stops with status " + std::to_string(result) + ")";
  return ok;
}

// Major 1, minor 2 and build 345 give "1.2-345".
std::string Release(const UPDT_PATCH_INFO& v) {
  return std::to_string(v.majorversion) + "." + std::to_string(v.minorversion) + "-" + std::to_string(v.buildnumber);
}

struct Report {
  bool has_version = false;
  // Meaningful only when has_version is true; otherwise the printers must not present its numbers
  // as facts.
  UPDT_PATCH_INFO version = {};
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, uint64_t>> images, packages;
  bool has_rootfs = false;
  // Stays unknown when there is no root archive, or when no leading bytes of it were kept.
  WLIBC_ARCHIVE_CODEC rootfs_codec = WLIBC_CODEC_UNKNOWN;
  // bytes is the sum of the file sizes in the patch, not the size of the tar around them.
  uint64_t rootfs_size = 0, bytes = 0;
  SignatureState sig;
  ServiceVerdict service;
};

// Fills everything except sig and service, which MkpatchInfo adds afterwards. Problems are
// collected rather than ending the work, so a patch without VERSION still has its images and
// packages listed.
Report Describe(const char* patch, const PatchFacts& facts) {
  Report r;
  std::string problem;
  r.has_version = ReadVersion(patch, facts, &r.version, &problem);
  if (!r.has_version) r.problems.push_back(problem);
  const PLIM_BOOT_IMAGE* table = PLIMBootImageTable();
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) {
    // Only table entries whose action is a copy are reported. An optional image that is absent is
    // passed over silently; a required one becomes a problem.
    if (PLIMBootImageAction(&table[i], 0) != PLIM_BOOT_ACTION_COPY) continue;
    auto it = facts.files.find(table[i].patch_name);
    if (it != facts.files.end()) {
      r.images.push_back(*it);
    } else if (table[i].required) {
      r.problems.push_back(std::string(table[i].patch_name) + " is missing: the updater refuses the patch");
    }
  }
  for (const auto& [name, size] : facts.files) {
    r.bytes += size;
    if (name.compare(0, strlen(kPackagesDir), kPackagesDir) == 0) r.packages.emplace_back(name, size);
  }
  auto rootfs = facts.files.find(kRootfs);
  r.has_rootfs = rootfs != facts.files.end();
  if (r.has_rootfs) r.rootfs_size = rootfs->second;
  auto head = facts.heads.find(kRootfs);
  if (head != facts.heads.end()) {
    // The codec is recognised from the first bytes of the archive, not from its name.
    r.rootfs_codec =
        WLIBCArchiveCodecOf(reinterpret_cast<const unsigned char*>(head->second.data()), head->second.size());
  }
  return r;
}

// The caller owns the returned array and hands it on by adding it to a parent object. An empty
// list gives an empty array, not null.
json_object* Sized(const std::vector<std::pair<std::string, uint64_t>>& list) {
  json_object* a = json_object_new_array();
  for (const auto& [name, size] : list) {
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(name.c_str()));
    json_object_object_add(o, "size", json_object_new_int64(static_cast<int64_t>(size)));
    json_object_array_add(a, o);
  }
  return a;
}

// json-c prints a null pointer as null, so the key stays in the output and readers can rely on it
// being there.
json_object* StringOrNull(const std::string& s) { return s.empty() ? nullptr : json_object_new_string(s.c_str()); }

void PrintJson(const char* patch, const PatchFacts& facts, const Report& r) {
  json_object* root = json_object_new_object();
  json_object_object_add(root, "patch", json_object_new_string(patch));
  json_object_object_add(root, "form", json_object_new_string(facts.form.c_str()));
  // Stays null when VERSION could not be read; the key is added all the same.
  json_object* version = nullptr;
  if (r.has_version) {
    version = json_object_new_object();
    json_object_object_add(version, "release", json_object_new_string(Release(r.version).c_str()));
    json_object_object_add(version, "major", json_object_new_int(r.version.majorversion));
    json_object_object_add(version, "minor", json_object_new_int(r.version.minorversion));
    json_object_object_add(version, "build", json_object_new_int(r.version.buildnumber));
    json_object_object_add(version, "buildphase", json_object_new_int(r.version.buildphase));
    json_object_object_add(version, "productversion", StringOrNull(r.version.productversion));
  }
  json_object_object_add(root, "version", version);
  json_object_object_add(root, "model", r.has_version ? StringOrNull(r.version.unique) : nullptr);
  json_object_object_add(root, "images", Sized(r.images));
  json_object* rootfs = nullptr;
  if (r.has_rootfs) {
    rootfs = json_object_new_object();
    json_object_object_add(rootfs, "size", json_object_new_int64(static_cast<int64_t>(r.rootfs_size)));
    json_object_object_add(rootfs, "codec", json_object_new_string(WLIBCArchiveCodecName(r.rootfs_codec)));
    // This number comes from VERSION and not from the archive, so it is null when VERSION could
    // not be read.
    json_object_object_add(rootfs, "extractsize_kib",
                           r.has_version ? json_object_new_int64(r.version.extractsize) : nullptr);
  }
  json_object_object_add(root, "rootfs", rootfs);
  json_object_object_add(root, "packages", Sized(r.packages));
  json_object_object_add(root, "files", json_object_new_int64(static_cast<int64_t>(facts.files.size())));
  json_object_object_add(root, "bytes", json_object_new_int64(static_cast<int64_t>(r.bytes)));
  json_object* sig = json_object_new_object();
  json_object_object_add(sig, "state", json_object_new_string(r.sig.state.c_str()));
  json_object_object_add(sig, "key", StringOrNull(r.sig.key));
  json_object_object_add(sig, "fingerprint", StringOrNull(r.sig.fingerprint));
  json_object_object_add(sig, "reason", StringOrNull(r.sig.reason));
  json_object_object_add(root, "signature", sig);
  json_object* service = json_object_new_object();
  // Three answers map to JSON: -1 becomes null, 0 false and 1 true.
  json_object_object_add(service, "takes", r.service.takes < 0 ? nullptr : json_object_new_boolean(r.service.takes));
  json_object_object_add(service, "reason", StringOrNull(r.service.reason));
  json_object_object_add(root, "service", service);
  json_object* problems = json_object_new_array();
  for (const auto& p : r.problems) json_object_array_add(problems, json_object_new_string(p.c_str()));
  json_object_object_add(root, "problems", problems);
  // The returned string belongs to root, so it has to be printed before root is released. The
  // no-escape flag keeps paths as "/" instead of "\/".
  puts(json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
  // Adding an object to a parent passed its ownership on, so this one call releases the whole
  // tree.
  json_object_put(root);
}

std::string SizedText(const std::vector<std::pair<std::string, uint64_t>>& list) {
  if (list.empty()) return "none";
  std::string s;
  // The separator is added only once something is there: a of 10 bytes and b of 20 give "a 10, b
  // 20".
  for (const auto& [name, size] : list) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(size);
  return s;
}

void PrintText(const char* patch, const PatchFacts& facts, const Report& r) {
  printf("patch: %s (%s, %zu files, %llu bytes)\n", patch, facts.form.c_str(), facts.files.size(),
         static_cast<unsigned long long>(r.bytes));
  if (r.has_version) {
    printf("version: %s, buildphase %d, productversion %s\n", Release(r.version).c_str(), r.version.buildphase,
           r.version.productversion[0] ? r.version.productversion : "(none)");
    printf("model: %s\n", r.version.unique);
  }
  printf("images (bytes): %s\n", SizedText(r.images).c_str());
  if (r.has_rootfs) {
    printf("root file system: %s (%s) %llu bytes, extract size %s KiB (VERSION extractsize)\n", kRootfs,
           WLIBCArchiveCodecName(r.rootfs_codec), static_cast<unsigned long long>(r.rootfs_size),
           r.has_version ? std::to_string(r.version.extractsize).c_str() : "unknown");
    if (r.rootfs_codec == WLIBC_CODEC_ZSTD) {
      printf("  zstd: a unit short of room stages it as it is; the new system's first boot must then read zstd\n");
    }
  } else {
    printf("root file system: none (no %s)\n", kRootfs);
  }
  printf("packages (bytes): %s\n", SizedText(r.packages).c_str());
  if (r.sig.state == "unsigned") {
    printf("signature: not signed (no %s)\n", UPDT_SIGNATURE_NAME);
  } else if (r.sig.state == "signed") {
    printf("signature: signed (%s present), key not checked (give --trusted KEY)\n", UPDT_SIGNATURE_NAME);
  } else if (r.sig.state == "verified") {
    printf("signature: signed by %s (%s); every file matches\n", r.sig.key.c_str(), r.sig.fingerprint.c_str());
  } else {
    printf("signature: NOT AUTHENTIC: %s\n", r.sig.reason.c_str());
  }
  // The three branches print no newline, because the receive's answer for a tar may follow on the
  // same line; the newline comes after both.
  if (r.service.takes == 1) {
    printf("unit service: takes it");
  } else if (r.service.takes == 0) {
    printf("unit service: refuses it (72): %s", r.service.reason.c_str());
  } else {
    printf("unit service: takes it if the unit trusts the key that signed it (give --trusted KEY)");
  }
  if (r.service.packed && r.service.receive_refusal.empty()) {
    printf("; the unit's receive: takes it");
  } else if (r.service.packed) {
    printf("; the unit's receive: refuses it: %s", r.service.receive_refusal.c_str());
  }
  printf("\n");
  for (const auto& p : r.problems) printf("problem: %s\n", p.c_str());
}

int InfoUsage() {
  fprintf(stderr, "mkpatch: usage: mkpatch info PATCH [--json] [--trusted KEY]...\n");
  return kExitUsage;
}

}  // namespace

// Reads the patch into facts once, then builds the report in steps that depend on each other:
// Describe creates it, CheckSignature sets sig, and UnitService judges from that state. Only then
// is it printed, as JSON or text, from the same Report.
int MkpatchInfo(int argc, char** argv) {
  static const struct option kOptions[] = {
      {"json", no_argument, nullptr, 'j'}, {"trusted", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0}};
  bool json = false;
  std::vector<const char*> trusted;
  // In glibc, 0 rather than 1 makes getopt start afresh, whatever an earlier scan in the same
  // process left behind. opterr = 0 silences its own messages in favour of the one below.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    if (c == 'j') {
      json = true;
    } else if (c == 't') {
      trusted.push_back(optarg);
    } else {
      fprintf(stderr, "mkpatch: info: %s: unknown option or missing value\n", argv[optind - 1]);
      return InfoUsage();
    }
  }
  // GNU getopt_long moves plain arguments behind the options, so PATCH may stand before or after
  // them. Exactly one must remain.
  if (argc - optind != 1) return InfoUsage();
  const char* patch = argv[optind];
  struct stat st;
  PatchFacts facts;
  std::string error;
  // stat follows symbolic links, so a link to a directory is read as a directory. Whatever is not
  // a directory is tried as a tar.
  if (stat(patch, &st) != 0) {
    fprintf(stderr, "mkpatch: %s: %s\n", patch, strerror(errno));
    return kExitFailed;
  }
  bool read = S_ISDIR(st.st_mode) ? ReadPatchDirectory(patch, &facts, &error) : ReadPatchTar(patch, &facts, &error);
  std::vector<UPDTKey> keys;
  // Stops at the first failure, whether of the patch or of a key, and error then holds its
  // message. Past the check below, keys therefore has one usable key for each entry of trusted, in
  // the same order, as CheckSignature needs.
  for (size_t i = 0; read && i < trusted.size(); ++i) {
    keys.push_back(MkpatchReadPublicKey(trusted[i], &error));
    read = keys.back() != nullptr;
  }
  if (!read) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  Report report = Describe(patch, facts);
  CheckSignature(patch, facts, trusted, keys, &report.sig);
  report.service = UnitService(facts, report.sig);
  if (facts.form == "tar") {
    report.service.packed = true;
    report.service.receive_refusal = ReceiveRefusal(patch, keys);
  }
  if (json) {
    PrintJson(patch, facts, report);
  } else {
    PrintText(patch, facts, report);
  }
  // With keys given, info answers for a unit that trusts them: a patch it refuses fails.
  bool refused = report.sig.state == "not authentic" || (!trusted.empty() && report.service.takes == 0);
  return refused ? kExitFailed : kExitOk;
}
