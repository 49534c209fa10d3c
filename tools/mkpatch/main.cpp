// mkpatch: writes a patch directory's VERSION, checksum.plim, root-file-system archive and signed
// manifest, and verifies a directory the way the updater does.
#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
void Usage(FILE* out) {
  fputs(
      "usage: mkpatch [--cksum PATH] COMMAND DIR [options]\n"
      "\n"
      "  version DIR [--KEY VALUE ...] [--set KEY=VALUE ...] [--force]\n"
      "      write DIR/VERSION. Keys: --unique, --majorversion, --minorversion, --buildphase,\n"
      "      --productversion (optional), --buildnumber, --extractsize, --packageextractsize,\n"
      "      --indexdbextractsize, --plimhdpackimgextractsize (sizes in KiB). --set adds any other key.\n"
      "      A missing required key or a value longer than the updater reads is refused unless --force.\n"
      "  checksum DIR [--summary] [--seed N] [FILE...]\n"
      "      write DIR/checksum.plim: one data line per FILE (paths relative to DIR, in this order;\n"
      "      default: every regular file directly in DIR, by name). --summary adds the totals line;\n"
      "      --seed N makes the sample positions repeatable.\n"
      "  verify DIR [--emmc-boot] [--record-only] [--trusted KEY]...\n"
      "      check DIR against DIR/checksum.plim as the updater's verifier does, and the boot images as\n"
      "      the updater installs them: the regular files it needs, the record lines it takes over for\n"
      "      each image it copies, and those lines verified as the boot partition's record.\n"
      "      --emmc-boot: for a model that boots from eMMC (hda1.tgz is copied too).\n"
      "      --record-only: the record alone (a directory that is not a patch).\n"
      "      --trusted KEY: first the signature (SHA256SUMS.sig) must verify with one of these Ed25519\n"
      "      public keys (PEM) and every file of DIR must match the signed SHA256SUMS, as the updater\n"
      "      of a unit that trusts KEY checks them; exit status 1 at once if not.\n"
      "  rootfs DIR SOURCE [--block-size MIB]\n"
      "      write DIR/hda1.tgz from SOURCE (a directory, tarred with numeric owners, or a tar file):\n"
      "      xz in blocks of MIB (default 8), which an xz of 5.4 or later decompresses on every core.\n"
      "      Prints the extract size (KiB) that VERSION's extractsize must give.\n"
      "  sign DIR --key PRIVATE-KEY|PKCS11-URI [--passin SOURCE] [--pkcs11-module PATH]\n"
      "      write DIR/SHA256SUMS (the SHA-256 of every file under DIR, as sha256sum writes it) and\n"
      "      DIR/SHA256SUMS.sig, its Ed25519 signature by PRIVATE-KEY (PEM, as openssl genpkey\n"
      "      -algorithm ed25519 makes it; an encrypted one asks for its passphrase on a terminal) or by\n"
      "      the key on a PKCS#11 token (pkcs11:token=...;object=...). --passin env:VAR, file:PATH, fd:N\n"
      "      or stdin gives the passphrase or the token's PIN. An empty directory is refused. The last\n"
      "      step of making a patch.\n"
      "  pack PATCHDIR OUT.tar [--trusted KEY]...\n"
      "      write OUT.tar, the patch for shipping: its files at the top, owned by root, modes kept.\n"
      "      Links and special files are refused, and a signed patch whose files no longer match.\n"
      "  info PATCH [--json] [--trusted KEY]...\n"
      "      print what a patch directory or packed tar is: release, model, images, root file system,\n"
      "      packages, and by which key it is signed (checked with --trusted).\n"
      "\n"
      "  --cksum PATH  checksum program, run as \"PATH -o 3 FILE\" (default " WLIB_CKSUM_PROGRAM
      ")\n"
      "  -h, --help    this text\n"
      "\n"
      "Exit status: 0 done or verified, 1 failed, 2 usage error.\n",
      out);
}
}  // namespace

int main(int argc, char** argv) {
  const char* cksum = WLIB_CKSUM_PROGRAM;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return kExitOk;
    }
    if (strcmp(argv[i], "--cksum") == 0 && i + 1 < argc) {
      cksum = argv[++i];
    } else if (strncmp(argv[i], "--cksum=", 8) == 0) {
      cksum = argv[i] + 8;
    } else {
      break;
    }
  }
  if (i >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  const char* command = argv[i];
  int sub_argc = argc - i;
  char** sub_argv = argv + i;
  if (sub_argc > 1 && (strcmp(sub_argv[1], "-h") == 0 || strcmp(sub_argv[1], "--help") == 0)) {
    Usage(stdout);
    return kExitOk;
  }
  if (strcmp(command, "version") == 0) return MkpatchVersion(cksum, sub_argc, sub_argv);
  if (strcmp(command, "checksum") == 0) return MkpatchChecksum(cksum, sub_argc, sub_argv);
  if (strcmp(command, "verify") == 0) return MkpatchVerify(cksum, sub_argc, sub_argv);
  if (strcmp(command, "rootfs") == 0) return MkpatchRootfs(sub_argc, sub_argv);
  if (strcmp(command, "sign") == 0) return MkpatchSign(sub_argc, sub_argv);
  if (strcmp(command, "pack") == 0) return MkpatchPack(sub_argc, sub_argv);
  if (strcmp(command, "info") == 0) return MkpatchInfo(sub_argc, sub_argv);
  fprintf(stderr, "mkpatch: unknown command: %s\n", command);
  Usage(stderr);
  return kExitUsage;
}
