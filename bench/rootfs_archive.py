"""A deterministic root-file-system archive for the update benchmark: an xz-compressed tar of a made-up
file tree whose content mixes text (configuration, scripts, documentation), code-like binary data and
already-compressed data, so that decompressing it costs what a real root file system costs.

The archive depends only on (seed, size); the size is asked for either as the size of the tar or as
the size of its xz compression. It is cached with a small JSON description beside it, so repeated runs do
not pay for the compression again, and so is a zstd compression of the same tar, made by the patch tool (`mkpatch rootfs --codec
zstd`), for the updater's zstd runs and for the peer that decompresses only zlib or zstd.

xz -6 -T2 makes a multi-block archive (one block per 24 MiB of tar, which the updater's multi-threaded
decompression needs); it compresses this data at about 1.7 MB/s per core, so it takes nearly all of the
making time: the generator itself makes about 60 MB/s on one core. Making them ahead of a benchmark:

    python3 bench/rootfs_archive.py --cache build/bench-cache --mkpatch build/bin/mkpatch --tar-mib 64 256 1024
"""

import argparse
import array
import hashlib
import io
import json
import lzma
import os
import random
import shutil
import subprocess
import sys
import tarfile
import time

FORMAT_VERSION = 1          # bump when the generator changes, so that stale caches are rebuilt
XZ_PRESET = "-6"            # xz's default level, as a release build would use
MTIME = 1563753600          # 2019-07-22: fixed, so the tar bytes never depend on the clock

# Share of the uncompressed bytes per kind of content.
SHARES = {"binary": 0.45, "text": 0.20, "compressed": 0.35}
DIRS = {
    "binary": ("bin", "sbin", "lib", "usr/bin", "usr/sbin", "usr/lib", "usr/lib/modules"),
    "text": ("etc", "usr/share/doc", "usr/share/locale", "usr/plim/etc", "usr/plim/scripts"),
    "compressed": ("usr/share/images", "usr/plim/firmware", "usr/lib/firmware", "usr/share/fonts"),
}
SUFFIX = {"binary": ".so", "text": ".conf", "compressed": ".gz"}


class ContentGenerator:
    """Byte generators of the three kinds, all driven by one seeded random.Random."""

    def __init__(self, rnd):
        self.rnd = rnd
        letters = b"etaoinshrdlcumwfgypbvkjxqz_-0123456789"
        weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2] + [1] * 19
        words = []
        for _ in range(8192):
            n = min(14, max(1, int(rnd.lognormvariate(1.6, 0.5))))
            words.append(bytes(rnd.choices(letters, weights, k=n)))
        self.words = self._zipf_table(words)
        # Code-like data: short "instruction" tokens, a few very common, most rare.
        tokens = [rnd.randbytes(rnd.randint(1, 7)) for _ in range(4096)]
        tokens[:16] = [b"\x00" * 4, b"\x48\x89", b"\x48\x8b", b"\xe8", b"\x0f\x1f\x44\x00\x00",
                       b"\xff\xff\xff\xff", b"\x41\x5c", b"\xc3", b"\x31\xc0", b"\x48\x83\xec",
                       b"\x89\xc7", b"\x74", b"\x75", b"\xeb", b"\x5d", b"\x55"]
        self.tokens = self._zipf_table(tokens)

    @staticmethod
    def _zipf_table(items):
        """A 65536-slot table in which item i fills a share of about 1/(i+1) of the slots."""
        weights = [1.0 / (i + 1) ** 1.05 for i in range(len(items))]
        total = sum(weights)
        table = []
        for item, w in zip(items, weights):
            table.extend([item] * max(1, round(w / total * 65536)))
        return (table + items)[:65536]

    def _indices(self, n):
        return array.array("H", self.rnd.randbytes(2 * n))

    def text(self, size):
        out = b" ".join(map(self.words.__getitem__, self._indices(size // 5 + 16)))
        # Lines of varying length, as configuration files and scripts have.
        out = bytearray(out[:size])
        pos = 0
        while True:
            pos += self.rnd.randint(20, 120)
            if pos >= len(out):
                break
            out[pos] = 0x0A
        return bytes(out)

    def binary(self, size):
        parts, got = [], 0
        while got < size:
            r = self.rnd.random()
            if r < 0.75:
                seg = b"".join(map(self.tokens.__getitem__, self._indices(self.rnd.randint(200, 4000))))
            elif r < 0.85:
                seg = self.text(self.rnd.randint(256, 4096))         # string tables
            elif r < 0.95:
                seg = bytes(self.rnd.randint(16, 2048))              # padding
            else:
                seg = self.rnd.randbytes(self.rnd.randint(64, 1024))  # constants, hashes
            parts.append(seg)
            got += len(seg)
        return b"".join(parts)[:size]

    def compressed(self, size):
        return self.rnd.randbytes(size)


def _file_sizes(rnd):
    """Sizes of a root file system's files: most small, a few of several MiB."""
    while True:
        yield max(64, min(16 << 20, int(rnd.lognormvariate(9.8, 1.6))))


def _calibrate(seed):
    """Compression ratio of each kind, measured on samples from a generator of its own seed."""
    gen = ContentGenerator(random.Random(seed ^ 0x5EED))
    ratios = {}
    for kind in SHARES:
        sample = getattr(gen, kind)(2 << 20)
        ratios[kind] = len(sample) / len(lzma.compress(sample, preset=6))
    return ratios


def tar_bytes_for(target_bytes, seed):
    """Uncompressed size whose compression comes out close to target_bytes."""
    ratios = _calibrate(seed)
    per_byte = sum(share / ratios[kind] for kind, share in SHARES.items())
    return int(target_bytes / per_byte)


def write_tar(stream, tar_bytes, seed, whole_tar=False):
    """Writes the tar to stream (a pipe); returns (member count, bytes of member data). tar_bytes is the
    amount of member data, or with whole_tar the size of the tar itself (to within a 10 KiB record)."""
    rnd = random.Random(seed)
    gen = ContentGenerator(rnd)
    sizes = _file_sizes(rnd)
    written = {kind: 0 for kind in SHARES}
    total, count = 0, 0
    with tarfile.open(fileobj=stream, mode="w|", format=tarfile.GNU_FORMAT) as tar:
        made_dirs = set()
        while True:
            if whole_tar:
                # Room for the member's data: less its header, its directories' and the end blocks.
                room = tar_bytes - tar.offset - 4096
                if room < 64:
                    break
            elif total >= tar_bytes:
                break
            # The kind furthest below its share comes next, so the mix holds at any size.
            kind = min(SHARES, key=lambda k: written[k] - SHARES[k] * total)
            if whole_tar:
                size = min(next(sizes), room)
            else:
                size = min(next(sizes), tar_bytes - total) if tar_bytes - total > 64 else 64
            directory = rnd.choice(DIRS[kind])
            for d in _parents(directory):
                if d not in made_dirs:
                    made_dirs.add(d)
                    tar.addfile(_info(d, 0, tarfile.DIRTYPE, 0o755))
            name = "%s/%s%05d%s" % (directory, kind[:3], count, SUFFIX[kind])
            data = getattr(gen, kind)(size)
            tar.addfile(_info(name, len(data), tarfile.REGTYPE, 0o755 if kind == "binary" else 0o644),
                        io.BytesIO(data))
            written[kind] += len(data)
            total += len(data)
            count += 1
    return count, total


def _parents(path):
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts) + 1)]


def _info(name, size, kind, mode):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.mode, info.mtime = size, kind, mode, MTIME
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


class _Counter(io.RawIOBase):
    """Counts and hashes what passes to a pipe (the tar's size and SHA-256)."""

    def __init__(self, raw):
        self.raw, self.count, self.sha256 = raw, 0, hashlib.sha256()

    def writable(self):
        return True

    def write(self, data):
        self.raw.write(data)
        self.sha256.update(data)
        self.count += len(data)
        return len(data)


def _stem(cache_dir, seed, archive_mib=None, tar_mib=None):
    if (archive_mib is None) == (tar_mib is None):
        raise ValueError("give either archive_mib or tar_mib")
    size = "%dm" % archive_mib if tar_mib is None else "tar%dm" % tar_mib
    return os.path.join(cache_dir, "rootfs-v%d-s%d-%s" % (FORMAT_VERSION, seed, size))


def _load_meta(meta_path, path, key):
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get(key) == os.path.getsize(path):
            return meta
    return None


def _save_meta(meta_path, meta):
    with open(meta_path + ".partial", "w") as f:
        json.dump(meta, f, indent=1)
    os.rename(meta_path + ".partial", meta_path)


def ensure_archive(cache_dir, seed, archive_mib=None, tar_mib=None, log=print):
    """(path, description) of the cached archive, made first when missing: about archive_mib MiB of xz
    data, or a tar of about tar_mib MiB. The description holds tar_bytes (the decompressed size),
    tar_sha256, xz_bytes, files, making_seconds and the generator's parameters."""
    os.makedirs(cache_dir, exist_ok=True)
    stem = _stem(cache_dir, seed, archive_mib, tar_mib)
    path, meta_path = stem + ".tar.xz", stem + ".json"
    meta = _load_meta(meta_path, path, "xz_bytes")
    if meta is not None:
        return path, meta
    started = time.monotonic()
    if tar_mib is None:
        tar_bytes, whole_tar = tar_bytes_for(archive_mib << 20, seed), False
        log("making the root-file-system archive: %.0f MiB of tar for about %d MiB of xz (once; cached "
            "in %s)" % (tar_bytes / 2**20, archive_mib, cache_dir))
    else:
        tar_bytes, whole_tar = tar_mib << 20, True
        log("making the root-file-system archive: %d MiB of tar (once; cached in %s)" % (tar_mib, cache_dir))
    partial = path + ".partial"
    with open(partial, "wb") as out:
        # Two threads: the machine has two cores. The block layout depends on the preset only.
        xz = subprocess.Popen(["xz", XZ_PRESET, "-T2", "-c"], stdin=subprocess.PIPE, stdout=out)
        counter = _Counter(xz.stdin)
        try:
            files, data_bytes = write_tar(counter, tar_bytes, seed, whole_tar)
        finally:
            xz.stdin.close()
            rc = xz.wait()
    if rc != 0:
        os.unlink(partial)
        raise RuntimeError("xz failed with status %d" % rc)
    meta = {"format": FORMAT_VERSION, "seed": seed, "target_mib": archive_mib, "tar_mib": tar_mib,
            "files": files, "data_bytes": data_bytes, "tar_bytes": counter.count,
            "tar_sha256": counter.sha256.hexdigest(), "xz_bytes": os.path.getsize(partial),
            "xz_options": [XZ_PRESET, "-T2"], "shares": SHARES,
            "making_seconds": round(time.monotonic() - started, 1)}
    os.rename(partial, path)
    _save_meta(meta_path, meta)
    log("  made in %.0f s: %.1f MiB of xz" % (meta["making_seconds"], meta["xz_bytes"] / 2**20))
    return path, meta


# The zstd archive is made as a producer makes it, by the patch tool; a cached one made otherwise is remade.
ZSTD_MADE_BY = "mkpatch rootfs --codec zstd"


def ensure_zstd(path, meta, mkpatch, log=print):
    """(path, description) of the same tar compressed with zstd by `mkpatch rootfs --codec zstd`, made from
    the xz archive at path when missing and cached beside it. The tar is checked against the archive's
    SHA-256 on the way (and the SHA-256 is recorded in meta when an older description lacks it)."""
    stem = path[:-len(".tar.xz")]
    zst, zmeta_path = stem + ".tar.zst", stem + ".zst.json"
    zmeta = _load_meta(zmeta_path, zst, "zst_bytes")
    if zmeta is not None and zmeta.get("made_by") == ZSTD_MADE_BY:
        return zst, zmeta
    log("compressing the same tar with %s (once; cached beside the archive)" % ZSTD_MADE_BY)
    started = time.monotonic()
    tar, made = stem + ".tar.partial", stem + ".zst.partial"
    sha, count = hashlib.sha256(), 0
    try:
        with open(tar, "wb") as out:
            unxz = subprocess.Popen(["xz", "-dc", path], stdout=subprocess.PIPE)
            while True:
                chunk = unxz.stdout.read(1 << 20)
                if not chunk:
                    break
                sha.update(chunk)
                count += len(chunk)
                out.write(chunk)
            if unxz.wait() != 0:
                raise RuntimeError("xz -dc %s failed" % path)
        if count != meta["tar_bytes"] or meta.get("tar_sha256", sha.hexdigest()) != sha.hexdigest():
            raise RuntimeError("the archive %s does not decompress to the tar of its description" % path)
        shutil.rmtree(made, ignore_errors=True)
        os.mkdir(made)
        r = subprocess.run([mkpatch, "rootfs", made, tar, "--codec", "zstd"], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (ZSTD_MADE_BY, r.stdout + r.stderr))
        os.rename(os.path.join(made, "hda1.tgz"), zst)
    finally:
        for leftover in (tar,):
            if os.path.exists(leftover):
                os.unlink(leftover)
        shutil.rmtree(made, ignore_errors=True)
    if "tar_sha256" not in meta:
        meta["tar_sha256"] = sha.hexdigest()
        _save_meta(stem + ".json", meta)
    zmeta = {"zst_bytes": os.path.getsize(zst), "made_by": ZSTD_MADE_BY, "window_bytes": zstd_window(zst),
             "tar_bytes": count, "tar_sha256": sha.hexdigest(),
             "making_seconds": round(time.monotonic() - started, 1)}
    _save_meta(zmeta_path, zmeta)
    return zst, zmeta


def zstd_window(path):
    """The window of a zstd file's first frame, in bytes (zstd -lv)."""
    r = subprocess.run(["zstd", "-lv", path], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        if line.strip().startswith("Window Size:"):
            return int(line.split("(")[1].split()[0])
    return None


def xz_blocks(path):
    """Number of blocks of an xz file (xz --robot --list)."""
    r = subprocess.run(["xz", "--robot", "--list", path], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "file":
            return int(fields[2])
    return None


def main():
    ap = argparse.ArgumentParser(description="Makes the benchmark's root-file-system archives ahead of time.")
    ap.add_argument("--cache", required=True, help="the cache directory (the benchmark's is <build>/bench-cache)")
    ap.add_argument("--seed", type=int, default=1)
    size = ap.add_mutually_exclusive_group(required=True)
    size.add_argument("--tar-mib", type=int, nargs="+", help="sizes of the tar")
    size.add_argument("--archive-mib", type=int, nargs="+", help="sizes of the xz data")
    ap.add_argument("--no-zstd", action="store_true", help="do not make the zstd copies")
    ap.add_argument("--mkpatch", help="the patch tool that makes the zstd copies (<build>/bin/mkpatch)")
    args = ap.parse_args()
    for mib in args.tar_mib or args.archive_mib:
        sizes = {"tar_mib": mib} if args.tar_mib else {"archive_mib": mib}
        path, meta = ensure_archive(args.cache, args.seed, log=lambda t: print(t, flush=True), **sizes)
        line = "%s: %.1f MiB tar, %.1f MiB xz (%d xz blocks), %d files" % (
            os.path.basename(path), meta["tar_bytes"] / 2**20, meta["xz_bytes"] / 2**20, xz_blocks(path),
            meta["files"])
        if meta.get("making_seconds") is not None:
            line += ", made in %.0f s" % meta["making_seconds"]
        if not args.no_zstd:
            if not args.mkpatch:
                ap.error("--mkpatch is needed for the zstd copies (or --no-zstd)")
            _, zmeta = ensure_zstd(path, meta, args.mkpatch, log=lambda t: print(t, flush=True))
            line += "; zstd %.1f MiB" % (zmeta["zst_bytes"] / 2**20)
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
