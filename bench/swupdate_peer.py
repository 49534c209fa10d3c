"""The peer of the update benchmark: SWUpdate (Debian's swupdate package) installing the same payload as
the updater: the root-file-system tar, compressed with zstd (SWUpdate's single images decompress only zlib
or zstd), written to /volume1/PlimUpgrade.tar, and the three boot images written to the boot partition.

The update image (.swu) is a cpio archive in the "newc" format: sw-description first, its CMS signature
next (Debian builds SWUpdate for signed images only, so a self-signed certificate made once and cached with
the archives signs it, and swupdate is given it with -k), then the images. Every image carries its
SHA-256 in sw-description, which SWUpdate checks as it streams the image. All images are
"installed-directly": streamed from the .swu to their target without a temporary copy, SWUpdate's fastest
path. The tar goes to its path on the running system; each boot image names the boot partition's device
and file system, so SWUpdate mounts the partition itself (as the updater does) to write it.

The hardware compatibility check that Debian's build also requires is met by naming the unit's hardware
revision in sw-description and passing the same board and revision with -H.
"""

import hashlib
import os
import subprocess

SWU_TAR = "hda1.tar.zst"
BOOT_DEVICE = "/dev/plimboot2"
BOOT_FS = "ext2"
BOARD = "plim_x86_testbed"
REVISION = "TB1019-j"
CHUNK = 1 << 20


def ensure_certificate(cache_dir):
    """(certificate, key) paths of the self-signed signing certificate, made once."""
    cert, key = os.path.join(cache_dir, "swupdate-cert.pem"), os.path.join(cache_dir, "swupdate-key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        os.makedirs(cache_dir, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key + ".partial",
                        "-out", cert + ".partial", "-subj", "/O=update benchmark/CN=bench", "-days", "36500"],
                       check=True, capture_output=True)
        os.rename(key + ".partial", key)
        os.rename(cert + ".partial", cert)
    return cert, key


def _sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def sw_description(version, tar_target, tar_sha256, boot_files):
    """sw-description (libconfig syntax) for the tar and the boot images ({name: bytes})."""
    entries = ['\t\t{\n\t\t\tfilename = "%s";\n\t\t\tpath = "%s";\n\t\t\tcompressed = "zstd";\n'
               '\t\t\tinstalled-directly = true;\n\t\t\tsha256 = "%s";\n\t\t}' % (SWU_TAR, tar_target, tar_sha256)]
    for name, data in boot_files.items():
        entries.append('\t\t{\n\t\t\tfilename = "%s";\n\t\t\tpath = "/%s";\n\t\t\tdevice = "%s";\n'
                       '\t\t\tfilesystem = "%s";\n\t\t\tinstalled-directly = true;\n\t\t\tsha256 = "%s";\n\t\t}'
                       % (name, name, BOOT_DEVICE, BOOT_FS, hashlib.sha256(data).hexdigest()))
    return ('software =\n{\n\tversion = "%s";\n\thardware-compatibility: [ "%s" ];\n\tfiles: (\n%s\n\t);\n}\n'
            % (version, REVISION, ",\n".join(entries))).encode()


def _newc_header(name, size):
    encoded = name.encode() + b"\0"
    fields = (0, 0o100644, 0, 0, 1, 0, size, 0, 0, 0, 0, len(encoded), 0)
    header = b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
    return header + b"\0" * (-len(header) % 4)


def _member(out, name, data=None, path=None):
    size = len(data) if path is None else os.path.getsize(path)
    out.write(_newc_header(name, size))
    if path is None:
        out.write(data)
    else:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                out.write(chunk)
    out.write(b"\0" * (-size % 4))


def make_swu(path, zst_path, boot_files, version, tar_target, cert, key):
    """Writes the .swu to path: the zstd tar for tar_target and boot_files ({name: bytes}) for the boot
    partition, sw-description signed with (cert, key). Returns its description."""
    description = sw_description(version, tar_target, _sha256_file(zst_path), boot_files)
    partial = path + ".partial"
    with open(partial + ".desc", "wb") as f:
        f.write(description)
    try:
        signature = subprocess.run(["openssl", "cms", "-sign", "-in", partial + ".desc", "-signer", cert,
                                    "-inkey", key, "-outform", "DER", "-nosmimecap", "-binary"],
                                   check=True, capture_output=True).stdout
    finally:
        os.unlink(partial + ".desc")
    with open(partial, "wb") as out:
        _member(out, "sw-description", description)
        _member(out, "sw-description.sig", signature)
        _member(out, SWU_TAR, path=zst_path)
        for name, data in boot_files.items():
            _member(out, name, data)
        _member(out, "TRAILER!!!", b"")
        out.write(b"\0" * (-out.tell() % 512))
    os.rename(partial, path)
    return {"path": path, "bytes": os.path.getsize(path), "sw_description": description.decode()}


def command(swu, cert):
    """swupdate's command line in the unit: install swu, check its signature with cert."""
    return ["/usr/bin/swupdate", "-k", cert, "-H", "%s:%s" % (BOARD, REVISION), "-i", swu]


def version():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "swupdate"], capture_output=True, text=True)
    return r.stdout.strip() or None
