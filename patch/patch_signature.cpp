/*
 * Decides whether a patch directory may be used, leaving the answer in one UPDT_AUTHENTICITY whose
 * empty refusal means yes. The order matters: the manifest's signature is verified first, and only
 * then are the files on disk compared with its digests. Each helper returns its refusal as text,
 * and the first one ends the check.
 */
#include "patch_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wlib/owners.h"

namespace {

// The manifest and its signature, verified with one of the keys. Empty on success, else the refusal.
std::string VerifiedManifest(int patch_fd, const std::vector<UPDTKey>& keys, UPDT_MANIFEST* manifest) {
  std::string text;
  std::string signature;
  std::string error;
  struct stat st;
  // Only when both names are absent is the patch called unsigned; if just one is missing, the read
  // below fails and its error is returned.
  if (faccessat(patch_fd, UPDT_MANIFEST_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      faccessat(patch_fd, UPDT_SIGNATURE_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return UPDT_MANIFEST_NAME ": the patch is not signed";
  }
  if (!UPDTReadSmallFile(patch_fd, UPDT_MANIFEST_NAME, UPDT_MANIFEST_MAX_SIZE, &text, &st, &error)) return error;
  if (!UPDTReadSmallFile(patch_fd, UPDT_SIGNATURE_NAME, UPDT_SIGNATURE_SIZE, &signature, &st, &error)) return error;
  // any_of over no keys would also be false, but this tells a missing key apart from a bad
  // signature.
  if (keys.empty()) return UPDT_SIGNATURE_NAME ": no usable trusted key to verify it with";
  bool verified = std::any_of(keys.begin(), keys.end(),
                              [&](const UPDTKey& key) { return UPDTSignatureVerify(key.get(), text, signature); });
  if (!verified) return UPDT_SIGNATURE_NAME ": the signature does not verify with any trusted key";
  // Parsed only after verification, from the same bytes in text that the signature covered, not
  // from a second read.
  if (!UPDTManifestParse(text, manifest, &error)) return UPDT_MANIFEST_NAME ": " + error;
  return "";
}

// Every file of the patch directory listed and matching, every directory covered. Empty on success,
// else the refusal.
std::string CheckFiles(const char* patch_dir, bool root_only, UPDT_AUTHENTICITY* auth) {
  UPDT_MANIFEST found;
  std::string error;
  if (!UPDTPatchDigests(patch_dir, root_only, &found, &auth->files, &auth->directories, &error)) return error;
  // After this loop each path in found is also listed, so the directory check can use found: a
  // listed file that is absent from disk covers no directory.
  for (const auto& [path, digest] : found.digests) {
    auto listed = auth->manifest.digests.find(path);
    if (listed == auth->manifest.digests.end()) return UPDTPrintableName(path) + ": not listed in the signed manifest";
    if (digest != listed->second) return UPDTPrintableName(path) + ": its digest does not match the signed manifest";
  }
  // A marker may be a directory (noflashupdate): one the signer never saw must not count.
  std::string uncovered = UPDTUncoveredDirectory(found, auth->directories);
  if (!uncovered.empty()) return UPDTPrintableName(uncovered) + ": a directory the signed manifest does not cover";
  return "";
}
}  // namespace

void UPDTPatchCheckSigned(const char* patch_dir, const std::vector<UPDTKey>& keys, bool root_only,
                          UPDT_AUTHENTICITY* auth) {
  *auth = UPDT_AUTHENTICITY();
  auth->checked = true;
  wlib::Fd patch_fd(open(patch_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (patch_fd.fd < 0) {
    auth->refusal = std::string(patch_dir) + ": " + strerror(errno);
  } else {
    auth->refusal = VerifiedManifest(patch_fd.fd, keys, &auth->manifest);
    if (auth->refusal.empty()) auth->refusal = CheckFiles(patch_dir, root_only, auth);
  }
  if (auth->refusal.empty()) return;
  // A late refusal, such as a digest mismatch, comes after these were filled; clearing them leaves
  // only checked and refusal for the caller.
  auth->manifest.digests.clear();
  auth->files.clear();
  auth->directories.clear();
}
