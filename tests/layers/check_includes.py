#!/usr/bin/env python3
"""Fails when a lower layer includes an upper layer's header.

The layers, from the bottom: the support library (lib/), the statuses (status/), the patch library
(patch/), the cluster gate (ccc/), the updater (updater/); the patch tool (tools/mkpatch/) stands on the
patch library beside the updater; the update service (tools/apply-patch/) stands on the updater. Each directory may include its own headers and those of the layers it
stands on. Inside a directory, a file must not include a header that leads back to its own header: that
header collects this one (the dispatcher's list of modes, the boot install's list of sub-steps), so the
file would reach up to what uses it.

    check_includes.py SOURCE-DIR"""

import functools
import os
import re
import sys

STANDS_ON = {
    "lib": set(),
    "status": set(),
    "patch": {"lib", "status"},
    "ccc": {"lib", "status", "patch"},
    "updater": {"lib", "status", "patch", "ccc"},
    "tools/mkpatch": {"lib", "status", "patch"},
    "tools/apply-patch": {"lib", "status", "patch", "updater"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root, layer):
    for top, _, names in os.walk(os.path.join(root, layer)):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(top, name)


def includes(path):
    with open(path, encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


@functools.lru_cache(maxsize=None)
def header_path(root, layer, name):
    """The path of the header name in layer's directory or one of its folders (which the build puts on
    the include path), or None."""
    for path in sources(root, layer):
        rel = os.path.relpath(path, os.path.join(root, layer))
        if rel == name or ("/" not in name and os.path.basename(path) == name):
            return path
    return None


def layer_of_header(root, name):
    """The layer whose directory holds the header name, or None (a system or a tool's private header)."""
    if name.startswith("wlib/"):
        return "lib"
    for layer in STANDS_ON:
        if header_path(root, layer, name):
            return layer
    return None


def reaches(root, layer, header, target, seen):
    """True when header, in layer's directory, includes target there, directly or through others."""
    if header in seen:
        return False
    seen.add(header)
    path = header_path(root, layer, header)
    if path is None:
        return False
    for name in includes(path):
        if name == target or reaches(root, layer, name, target, seen):
            return True
    return False


def problems(root):
    found = []
    for layer, below in STANDS_ON.items():
        for path in sources(root, layer):
            rel = os.path.relpath(path, root)
            own = os.path.splitext(os.path.basename(path))[0] + ".h"
            for name in includes(path):
                where = layer_of_header(root, name)
                if where is None or where == layer:
                    if where == layer and name != own and header_path(root, layer, own) \
                            and reaches(root, layer, name, own, set()):
                        found.append("%s includes %s, which leads back to %s" % (rel, name, own))
                    continue
                if where not in below:
                    found.append("%s includes %s of %s/, a layer above %s/" % (rel, name, where, layer))
    return found


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__.split("\n\n")[-1] + "\n")
        return 2
    found = problems(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
