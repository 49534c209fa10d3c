/*
 * Prints the program's complete help as one fixed text, to a stream the caller chooses. The text
 * is written by hand and not derived from the option tables, so a command, option or default that
 * changes elsewhere has to be changed here as well. Only the default checksum program is filled in
 * from a shared definition.
 */
#include <cstdio>

#include "options.h"
#include "wlib/checksum.h"

// Leaves the stream open and returns nothing, so the exit status, and whether this was asked for
// or follows a mistake, stay the caller's business.
void MkpatchUsage(FILE* out) {
  // The compiler joins the adjacent literals into one string, so WLIB_CKSUM_PROGRAM has to be a
  // macro for a string literal; a variable would not compile there. Each line needs its own
  // newline, or it runs into the next. fputs does not interpret the text, so a percent sign in it
  // needs no doubling.
  fputs(
      "usage: mkpatch [--cksum PATH] COMMAND DIR [options]\n"
      "\n"
      "  build OUTDIR --kernel FILE --ramdisk FILE --grub-cksum FILE --rootfs DIR|TAR\n"
      "        [--package FILE]... [--indexdb FILE] [--hdpack-img FILE] --updater FILE\n"
      "        --unique MODEL --majorversion N --minorversion N --buildnumber N\n"
      "        [--buildphase PHASE] [--productversion TEXT] [--set KEY=VALUE]...\n"
      "        [--block-size MIB] [--emmc-boot] --key PRIVATE-KEY\n"
      "      make a sealed, signed patch in OUTDIR (which must not exist or be empty): the rootfs,\n"
      "      version, checksum, verify and sign steps in order, the extract size carried along.\n"
      "  version DIR [--KEY VALUE ...] [--set KEY=VALUE ...] [--force]\n"
      "      write DIR/VERSION. Keys: --unique, --majorversion, --minorversion, --buildphase,\n"
      "      --productversion (optional), --buildnumber, --extractsize, --packageextractsize,\n"
      "      --indexdbextractsize, --plimhdpackimgextractsize (sizes in KiB, digits only).\n"
      "      --set adds any other key. Numbers must be digits; a missing required key or a value\n"
      "      longer than the updater reads is refused unless --force.\n"
      "  checksum DIR [--summary] [--seed N] [FILE...]\n"
      "      write DIR/checksum.plim: one data line per FILE (paths relative to DIR, in this order;\n"
      "      default: every regular file directly in DIR, by name). --summary adds the totals line;\n"
      "      --seed N makes the sample positions repeatable.\n"
      "  verify DIR [--emmc-boot] [--record-only] [--trusted KEY]...\n"
      "      check DIR against DIR/checksum.plim as the updater's verifier does, the boot images as\n"
      "      the updater installs them, and VERSION's extractsize against hda1.tgz.\n"
      "      --emmc-boot: for a model that boots from eMMC (hda1.tgz is copied too).\n"
      "      --record-only: the record alone (a directory that is not a patch).\n"
      "      --trusted KEY: first the signature (SHA256SUMS.sig) must verify with one of these Ed25519\n"
      "      public keys (PEM) and every file of DIR must match the signed SHA256SUMS.\n"
      "  rootfs DIR SOURCE [--block-size MIB]\n"
      "      write DIR/hda1.tgz from SOURCE (a directory or a tar file), xz in blocks of MIB\n"
      "      (default 8). Prints the extract size (KiB) that VERSION's extractsize must give.\n"
      "  sign DIR --key PRIVATE-KEY\n"
      "      write DIR/SHA256SUMS and DIR/SHA256SUMS.sig, its Ed25519 signature. The last step.\n"
      "\n"
      "Global options, before or after the command:\n"
      "  --cksum PATH  checksum program, run as \"PATH -o 3 FILE\" (default " WLIB_CKSUM_PROGRAM
      ")\n"
      "  -h, --help    this text\n"
      "  --version     the program's version\n"
      "\n"
      "Exit status: 0 done or verified, 1 failed, 2 usage error. See mkpatch(1).\n",
      out);
}
