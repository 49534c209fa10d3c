// "sign": the manifest of every file of a patch directory and its Ed25519 signature; and the key
// reading that "verify --trusted" shares.
#include <fcntl.h>
#include <getopt.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "patch_manifest.h"
#include "patch_signature.h"
#include "signing.h"
#include "wlib/owners.h"

namespace {

constexpr const char kMakeEd25519[] = "make one with: openssl genpkey -algorithm ed25519";

// Hands OpenSSL the passphrase of an encrypted key, read only when the key turns out to need one.
struct PassphraseRequest {
  const char* path = nullptr;
  const char* passin = nullptr;  // --passin, or null
  bool asked = false;            // the key is encrypted
  bool given = false;            // a passphrase was handed over
  std::string error;             // why none could be
};

// PEM_read_bio_PrivateKey calls this only for an encrypted key. It returns the passphrase's
// length, or -1 with the reason left in req->error, which MkpatchReadPrivateKey reports in
// preference to its own messages.
int GivePassphrase(char* buf, int size, int /*rwflag*/, void* user) {
  auto* req = static_cast<PassphraseRequest*>(user);
  req->asked = true;
  // Its destructor wipes the text it holds on every return below.
  Secret secret;
  if (req->passin) {
    if (!MkpatchReadSecret(req->passin, &secret, &req->error)) return -1;
  } else {
    std::string prompt = std::string("passphrase of ") + req->path + ": ";
    if (!MkpatchAskSecret(prompt.c_str(), &secret)) {
      req->error = std::string(req->path) + ": the key is encrypted; give its passphrase with --passin " +
                   kSecretSources + ", or run mkpatch on a terminal to be asked for it";
      return -1;
    }
  }
  // Refused rather than cut short: the copy below would overrun buf, and a truncated passphrase
  // would look like a wrong one.
  if (secret.text.size() > static_cast<size_t>(size)) {
    req->error = std::string(req->path) + ": the passphrase is longer than OpenSSL takes";
    return -1;
  }
  secret.text.copy(buf, secret.text.size());  // OpenSSL takes the length returned, no NUL
  // Set only once the passphrase is in buf, so that a key that still fails to load is reported as
  // a wrong passphrase and not as a file that holds no key.
  req->given = true;
  return static_cast<int>(secret.text.size());
}

// Shared by the private and public key readers. AT_FDCWD makes a relative path start from the
// working directory; the file's status is not needed here.
bool ReadKeyText(const char* path, std::string* pem, std::string* error) {
  struct stat st;
  return UPDTReadSmallFile(AT_FDCWD, path, UPDT_KEY_FILE_MAX_SIZE, pem, &st, error);
}

}  // namespace

UPDTKey MkpatchReadPrivateKey(const char* path, const char* passin, std::string* error) {
  std::string pem;
  if (!ReadKeyText(path, &pem, error)) return nullptr;
  // The BIO reads pem in place without a copy, so pem must stay alive and unchanged until the key
  // has been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PassphraseRequest req;
  req.path = path;
  req.passin = passin;
  UPDTKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassphrase, &req) : nullptr);
  // Done before the result is looked at, so the error returns below leave the key text wiped too.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    // From the most specific cause to the least: no passphrase could be had, one was given but did
    // not work, or the file is not a private key at all.
    if (!req.error.empty()) {
      *error = req.error;
    } else if (req.given) {
      *error = std::string(path) + ": wrong passphrase (the key does not decrypt with it)";
    } else {
      *error = std::string(path) + ": not a PEM private key (" + kMakeEd25519 + ")";
    }
    return nullptr;
  }
  // PEM holds other key types as well, such as RSA, and those parse without complaint; they have
  // to be turned away here, before Sign.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = std::string(path) + ": not an Ed25519 key; an Ed25519 key is needed (" + kMakeEd25519 + ")";
    return nullptr;
  }
  return key;
}

namespace {

// Ed25519 signs the whole message in one call: it hashes internally, so the digest passed to
// EVP_DigestSignInit is null and there is no update step.
bool Sign(EVP_PKEY* key, const std::string& message, std::string* signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = UPDT_SIGNATURE_SIZE;
  signature->assign(length, '\0');
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return false;
  }
  // EVP_DigestSign takes the buffer's size in length and puts the number of bytes written there.
  return length == UPDT_SIGNATURE_SIZE;
}

// The manifest of dir and its signature, made with key, or, when key is null, with the token's key.
int SignDirectory(const char* dir, EVP_PKEY* key, TokenKey* token) {
  std::string error;
  UPDT_MANIFEST manifest;
  std::vector<std::string> directories;
  if (!UPDTPatchDigests(dir, false, &manifest, nullptr, &directories, &error)) {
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
  // This one string is both signed and written out, so the signature covers exactly the bytes of
  // the manifest file.
  std::string text = UPDTManifestText(manifest);
  std::string signature;
  // token is read only in this branch; a caller that passes a key does not need one.
  if (!key) {
    if (!MkpatchPkcs11Sign(token->uri, token->module, token->passin, text, &signature, &error, &token->pin)) {
      fprintf(stderr, "mkpatch: %s\n", error.c_str());
      return kExitFailed;
    }
  } else if (!Sign(key, text, &signature)) {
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

int SignUsage() {
  fprintf(stderr,
          "mkpatch: usage: mkpatch sign DIR --key PRIVATE-KEY|PKCS11-URI [--passin SOURCE] [--pkcs11-module PATH]\n");
  return kExitUsage;
}

}  // namespace

// A reading error is passed on as it is, while a parse error gets the path put in front and a hint
// on how to extract the public half.
UPDTKey MkpatchReadPublicKey(const char* path, std::string* error) {
  std::string pem;
  if (!ReadKeyText(path, &pem, error)) return nullptr;
  UPDTKey key = UPDTPublicKeyFromPem(pem, error);
  if (!key) *error = std::string(path) + ": " + *error + " (give the public key: openssl pkey -pubout)";
  return key;
}

int MkpatchSign(int argc, char** argv) {
  // The letters are only labels for the switch: the short option string below is empty, so -k
  // itself is refused.
  static const struct option kOptions[] = {{"key", required_argument, nullptr, 'k'},
                                           {"passin", required_argument, nullptr, 'p'},
                                           {"pkcs11-module", required_argument, nullptr, 'm'},
                                           {nullptr, 0, nullptr, 0}};
  const char* key_path = nullptr;
  const char* passin = nullptr;
  const char* module = nullptr;
  // Zero makes glibc's getopt start afresh, including its internal scan position, in case the
  // options were already scanned once in this process. With opterr off, the default case prints
  // the only message.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'k': key_path = optarg; break;
      case 'p': passin = optarg; break;
      case 'm': module = optarg; break;
      default:
        fprintf(stderr, "mkpatch: sign: %s: unknown option or missing value\n", argv[optind - 1]);
        return SignUsage();
    }
  }
  // getopt_long moves operands behind the options, so DIR may stand on either side of them. For
  // "sign DIR --key K", argc is 4 and optind ends at 3, which leaves exactly one operand; none or
  // two give null.
  const char* dir = optind + 1 == argc ? argv[optind] : nullptr;
  if (!dir || !key_path) return SignUsage();
  std::string error;
  Secret unused;
  // MkpatchReadSecret always refuses "pass:", and is called here for its message. Checking now
  // makes it a usage error even when the key is not encrypted and its passphrase would never be
  // asked for.
  if (passin && strncmp(passin, "pass:", 5) == 0 && !MkpatchReadSecret(passin, &unused, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool on_token = MkpatchIsPkcs11Uri(key_path);
  UPDTKey key;
  TokenKey token;
  token.uri = key_path;
  token.module = module;
  token.passin = passin;
  if (on_token) {
    // Parsed only to report a malformed URI as a usage error; the signing itself gets the URI's
    // text through token.
    Pkcs11Uri uri;  // the URI is checked before any work is done
    if (!MkpatchParsePkcs11Uri(key_path, &uri, &error)) {
      fprintf(stderr, "mkpatch: %s\n", error.c_str());
      return kExitUsage;
    }
  } else {
    key = MkpatchReadPrivateKey(key_path, passin, &error);
    if (!key) {
      fprintf(stderr, "mkpatch: %s\n", error.c_str());
      return kExitFailed;
    }
  }
  // For a token, key is still empty and get() gives null, which is what makes SignDirectory turn
  // to token.
  return SignDirectory(dir, key.get(), &token);
}

// For a caller that already holds its key. The key is borrowed and not freed here; if it is null,
// token must be filled in. The result is an exit status, with any error already printed.
int MkpatchSignWithKey(const char* dir, EVP_PKEY* key, TokenKey* token) { return SignDirectory(dir, key, token); }
