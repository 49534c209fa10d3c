"""The URL source of "mkpatch receive" against plain curl, both fetching one file from nginx on loopback.

The reference is what no receiver can avoid: "curl -o /dev/null" (the transfer) plus a write of the same
bytes to a file (the copy, dd with 256 KiB blocks); "curl -o FILE", curl writing the file itself, is shown
beside it. The URL source (through the test driver, whose sink writes the file) runs curl
with its output on a pipe and writes what it reads; its goal is at least 0.9 of the reference's rate.
Each repeat runs them in turn on a file in the page cache; the medians are printed, and the whole
result as JSON with --json."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from nginx_server import NginxServer  # noqa: E402

CURL = "/usr/bin/curl"
CHUNK = 1 << 20  # the file is made in blocks of this size


def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def write_copy(source, target):
    """Writes the bytes of source (in the page cache) to target with read and write calls of 256 KiB,
    as a receiver writes what it takes (cp could clone or splice them instead)."""
    return timed(["/bin/dd", "if=" + source, "of=" + target, "bs=256K", "status=none"])


def packed_patch(build, work, mib):
    """A signed patch of mib MiB (one package of random data) packed into a tar: (tar path, public key,
    the patch's bytes)."""
    mkpatch = [os.path.join(build, "bin", "mkpatch"), "--cksum", os.path.join(build, "bin", "standin", "cksum")]
    patch = os.path.join(work, "patch")
    os.makedirs(os.path.join(patch, "packages"))
    with open(os.path.join(patch, "packages", "big.spk"), "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(CHUNK))
    for name, data in (("VERSION", b'unique="model"\nmajorversion="6"\n'), ("updater", b"#!/bin/sh\n")):
        with open(os.path.join(patch, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(patch, "updater"), 0o755)
    key, public = os.path.join(work, "release.pem"), os.path.join(work, "release.pub")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", public], check=True, capture_output=True)
    for step in (["checksum", patch], ["sign", patch, "--key", key]):
        subprocess.run(mkpatch + step, check=True, capture_output=True)
    tar = os.path.join(work, "patch.tar")
    subprocess.run(mkpatch + ["pack", patch, tar], check=True, capture_output=True)
    total = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(patch) for n in names)
    return tar, public, total


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def receive_with_space(mkpatch, url, volume, public):
    """Runs mkpatch receive into volume (a file system of its own) and samples its use every 2 ms:
    (seconds, the peak use above the start)."""
    base = used_bytes(volume)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], used_bytes(volume) - base)
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    seconds = timed(mkpatch + ["receive", url, os.path.join(volume, "upd@te"), "--trusted", public])
    done.set()
    sampler.join()
    return seconds, max(peak[0], used_bytes(volume) - base)


def whole_receive(args, work, server):
    """mkpatch receive of a signed, packed patch from nginx into a tmpfs volume of its own: the time
    against the reference for the tar's bytes, and the volume's peak use against the patch's size."""
    tar, public, patch_bytes = packed_patch(args.build, os.path.join(work, "made"), args.mib)
    os.rename(tar, os.path.join(server.www, "signed.tar"))
    tar = os.path.join(server.www, "signed.tar")
    url = server.url("signed.tar")
    mkpatch = [os.path.join(args.build, "bin", "mkpatch"), "--cksum",
               os.path.join(args.build, "bin", "standin", "cksum")]
    volume = os.path.join(work, "volume")
    os.mkdir(volume)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % (3 * args.mib + 64), "bench-volume", volume],
                   check=True)
    rows = []
    try:
        timed([CURL, "-q", "-sS", "-o", "/dev/null", url])
        for _ in range(args.repeats):
            curl = timed([CURL, "-q", "-sS", "-o", "/dev/null", url])
            copy = write_copy(tar, os.path.join(volume, "copy"))
            os.unlink(os.path.join(volume, "copy"))
            seconds, peak = receive_with_space(mkpatch, url, volume, public)
            subprocess.run(["rm", "-rf", os.path.join(volume, "upd@te")], check=True)
            rows.append({"reference_s": curl + copy, "receive_s": seconds, "peak_bytes": peak})
    finally:
        subprocess.run(["umount", volume], check=False)
    median = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    return {"tar_bytes": os.path.getsize(tar), "patch_bytes": patch_bytes, "rows": rows, "median": median,
            "ratio": median["reference_s"] / median["receive_s"],
            "peak_of_patch": max(r["peak_bytes"] for r in rows) / patch_bytes}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=512, help="size of the file (MiB)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--whole", action="store_true",
                        help="also mkpatch receive of a signed packed patch: its rate and the volume's peak use")
    args = parser.parse_args()
    probe = os.path.join(args.build, "bin", "testbed", "receive_probe")
    if not os.path.exists(probe):
        sys.exit("no %s: run scripts/build first" % probe)
    size = args.mib << 20
    with tempfile.TemporaryDirectory() as work:
        server = NginxServer(os.path.join(work, "nginx"))
        path = os.path.join(server.www, "patch.tar")
        with open(path, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(CHUNK))
        out = os.path.join(work, "out")
        with server:
            url = server.url("patch.tar")
            timed([CURL, "-q", "-sS", "-o", "/dev/null", url])  # the file into the page cache
            rows = []
            for _ in range(args.repeats):
                curl = timed([CURL, "-q", "-sS", "-o", "/dev/null", url])
                copy = write_copy(path, out)
                os.unlink(out)
                curl_file = timed([CURL, "-q", "-sS", "-o", out, url])
                os.unlink(out)
                source = timed([probe, url, out])
                if os.path.getsize(out) != size:
                    sys.exit("the URL source wrote %d bytes, not %d" % (os.path.getsize(out), size))
                os.unlink(out)
                rows.append({"curl_s": curl, "write_s": copy, "reference_s": curl + copy, "curl_file_s": curl_file,
                             "source_s": source})
            whole = whole_receive(args, work, server) if args.whole else None
    median = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    result = {"mib": args.mib, "repeats": args.repeats, "rows": rows, "median": median,
              "reference_mib_s": args.mib / median["reference_s"], "source_mib_s": args.mib / median["source_s"],
              "ratio": median["reference_s"] / median["source_s"],
              "ratio_to_curl_file": median["curl_file_s"] / median["source_s"], "whole_receive": whole}
    if args.json:
        print(json.dumps(result, indent=1))
    else:
        print("%d MiB from nginx on loopback, %d repeats (medians):" % (args.mib, args.repeats))
        print("  curl -o /dev/null %.3f s + write %.3f s = %.3f s (%.0f MiB/s)"
              % (median["curl_s"], median["write_s"], median["reference_s"], result["reference_mib_s"]))
        print("  curl -o FILE      %.3f s" % median["curl_file_s"])
        print("  URL source        %.3f s (%.0f MiB/s): %.2f of the reference's rate, %.2f of curl -o FILE's"
              % (median["source_s"], result["source_mib_s"], result["ratio"], result["ratio_to_curl_file"]))
        if whole:
            w = whole["median"]
            print("mkpatch receive of a signed %d-byte tar into a tmpfs volume: %.3f s against %.3f s for curl -o "
                  "/dev/null + write (%.2f of that rate); the volume's peak use %d bytes, %.3f of the patch's %d"
                  % (whole["tar_bytes"], w["receive_s"], w["reference_s"], whole["ratio"],
                     max(r["peak_bytes"] for r in whole["rows"]), whole["peak_of_patch"], whole["patch_bytes"]))


if __name__ == "__main__":
    main()
