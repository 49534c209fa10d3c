// "sign": the manifest of every file of a patch directory and its Ed25519 signature; and the key
// reading that "verify --trusted" shares.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "patch_authenticity.h"
#include "patch_manifest.h"
#include "wlib/owners.h"

namespace {

// An encrypted key is refused rather than asked for a passphrase on the terminal.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

bool ReadKeyText(const char* path, std::string* pem, std::string* error) {
  struct stat st;
  return UPDTReadSmallFile(AT_FDCWD, path, UPDT_KEY_FILE_MAX_SIZE, pem, &st, error);
}

UPDTKey ReadPrivateKey(const char* path, std::string* error) {
  std::string pem;
  if (!ReadKeyText(path, &pem, error)) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  UPDTKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    *error = std::string(path) + ": not an unencrypted PEM private key";
    return nullptr;
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = std::string(path) + ": not an Ed25519 key (make one with: openssl genpkey -algorithm ed25519)";
    return nullptr;
  }
  return key;
}

bool Sign(EVP_PKEY* key, const std::string& message, std::string* signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = UPDT_SIGNATURE_SIZE;
  signature->assign(length, '\0');
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return false;
  }
  return length == UPDT_SIGNATURE_SIZE;
}

}  // namespace

UPDTKey MkpatchReadPublicKey(const char* path, std::string* error) {
  std::string pem;
  if (!ReadKeyText(path, &pem, error)) return nullptr;
  UPDTKey key = UPDTPublicKeyFromPem(pem, error);
  if (!key) *error = std::string(path) + ": " + *error + " (give the public key: openssl pkey -pubout)";
  return key;
}

int MkpatchSign(int argc, char** argv) {
  const char* dir = nullptr;
  const char* key_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      key_path = argv[++i];
    } else if (strncmp(argv[i], "--", 2) != 0 && !dir) {
      dir = argv[i];
    } else {
      dir = nullptr;
      break;
    }
  }
  if (!dir || !key_path) {
    fprintf(stderr, "mkpatch: usage: mkpatch sign DIR --key PRIVATE-KEY\n");
    return kExitUsage;
  }
  std::string error;
  UPDTKey key = ReadPrivateKey(key_path, &error);
  UPDT_MANIFEST manifest;
  std::vector<std::string> directories;
  if (!key || !UPDTPatchDigests(dir, false, &manifest, nullptr, &directories, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  // The manifest lists files, as sha256sum checks them; a directory is covered by a file below it.
  std::string empty = UPDTUncoveredDirectory(manifest, directories);
  if (!empty.empty()) {
    fprintf(stderr,
            "mkpatch: %s/%s: an empty directory cannot be signed (the manifest lists files); remove it or put "
            "a file in it\n",
            dir, UPDTPrintableName(empty).c_str());
    return kExitFailed;
  }
  std::string text = UPDTManifestText(manifest);
  std::string signature;
  if (!Sign(key.get(), text, &signature)) {
    fprintf(stderr, "mkpatch: signing failed\n");
    return kExitFailed;
  }
  // Each file replaced whole; until both are, the old signature does not verify the new manifest.
  if (!WriteFileAtomic(dir, UPDT_MANIFEST_NAME, text, &error) ||
      !WriteFileAtomic(dir, UPDT_SIGNATURE_NAME, signature, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  printf("%s: %s lists %zu file%s, signed in %s\n", dir, UPDT_MANIFEST_NAME, manifest.digests.size(),
         manifest.digests.size() == 1 ? "" : "s", UPDT_SIGNATURE_NAME);
  return kExitOk;
}
