"""A deterministic root-file-system archive for the update benchmark: an xz-compressed tar of a made-up
file tree whose content mixes text (configuration, scripts, documentation), code-like binary data and
already-compressed data, so that decompressing it costs what a real root file system costs.

The archive depends only on (seed, target size); it is cached with a small JSON description beside
it, so repeated runs do not pay for the compression again.
"""

import array
import io
import json
import lzma
import os
import random
import subprocess
import tarfile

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


def write_tar(stream, tar_bytes, seed):
    """Writes the tar to stream (a pipe); returns (member count, bytes of member data)."""
    rnd = random.Random(seed)
    gen = ContentGenerator(rnd)
    sizes = _file_sizes(rnd)
    written = {kind: 0 for kind in SHARES}
    total, count = 0, 0
    with tarfile.open(fileobj=stream, mode="w|", format=tarfile.GNU_FORMAT) as tar:
        made_dirs = set()
        while total < tar_bytes:
            # The kind furthest below its share comes next, so the mix holds at any size.
            kind = min(SHARES, key=lambda k: written[k] - SHARES[k] * total)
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
    """Counts what passes to a pipe (the tar's size)."""

    def __init__(self, raw):
        self.raw, self.count = raw, 0

    def writable(self):
        return True

    def write(self, data):
        self.raw.write(data)
        self.count += len(data)
        return len(data)


def ensure_archive(cache_dir, target_mib, seed, log=print):
    """(path, description) of the cached archive, made first when missing. The description holds
    tar_bytes (the decompressed size), xz_bytes, files and the generator's parameters."""
    os.makedirs(cache_dir, exist_ok=True)
    stem = os.path.join(cache_dir, "rootfs-v%d-s%d-%dm" % (FORMAT_VERSION, seed, target_mib))
    path, meta_path = stem + ".tar.xz", stem + ".json"
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("xz_bytes") == os.path.getsize(path):
            return path, meta
    tar_bytes = tar_bytes_for(target_mib << 20, seed)
    log("making the root-file-system archive: %.0f MiB of tar for about %d MiB of xz (once; cached "
        "in %s)" % (tar_bytes / 2**20, target_mib, cache_dir))
    partial = path + ".partial"
    with open(partial, "wb") as out:
        # Two threads: the machine has two cores. The block layout depends on the preset only.
        xz = subprocess.Popen(["xz", XZ_PRESET, "-T2", "-c"], stdin=subprocess.PIPE, stdout=out)
        counter = _Counter(xz.stdin)
        try:
            files, data_bytes = write_tar(counter, tar_bytes, seed)
        finally:
            xz.stdin.close()
            rc = xz.wait()
    if rc != 0:
        os.unlink(partial)
        raise RuntimeError("xz failed with status %d" % rc)
    meta = {"format": FORMAT_VERSION, "seed": seed, "target_mib": target_mib, "files": files,
            "data_bytes": data_bytes, "tar_bytes": counter.count, "xz_bytes": os.path.getsize(partial),
            "xz_options": [XZ_PRESET, "-T2"], "shares": SHARES}
    os.rename(partial, path)
    with open(meta_path + ".partial", "w") as f:
        json.dump(meta, f, indent=1)
    os.rename(meta_path + ".partial", meta_path)
    return path, meta
