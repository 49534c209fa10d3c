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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=512, help="size of the file (MiB)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))
    parser.add_argument("--json", action="store_true")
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
    median = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    result = {"mib": args.mib, "repeats": args.repeats, "rows": rows, "median": median,
              "reference_mib_s": args.mib / median["reference_s"], "source_mib_s": args.mib / median["source_s"],
              "ratio": median["reference_s"] / median["source_s"],
              "ratio_to_curl_file": median["curl_file_s"] / median["source_s"]}
    if args.json:
        print(json.dumps(result, indent=1))
    else:
        print("%d MiB from nginx on loopback, %d repeats (medians):" % (args.mib, args.repeats))
        print("  curl -o /dev/null %.3f s + write %.3f s = %.3f s (%.0f MiB/s)"
              % (median["curl_s"], median["write_s"], median["reference_s"], result["reference_mib_s"]))
        print("  curl -o FILE      %.3f s" % median["curl_file_s"])
        print("  URL source        %.3f s (%.0f MiB/s): %.2f of the reference's rate, %.2f of curl -o FILE's"
              % (median["source_s"], result["source_mib_s"], result["ratio"], result["ratio_to_curl_file"]))


if __name__ == "__main__":
    main()
