"""A full update of a sample patch on the simulated appliance, and what the update service and the
operator see afterwards."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "tests", "system")]

from appliance import Appliance  # noqa: E402
from full_patch import (UPDATER, old_boot_files, patch_files, patch_scenario, seal, verify,  # noqa: E402
                        verify_patch)


def show(title, lines):
    print("== %s" % title)
    for line in lines:
        print("   %s" % line)


def main():
    with Appliance(patch=patch_scenario(patch_files(rootfs_kib=512)),
                   boot2={"files": old_boot_files()}) as unit:
        seal(unit)
        show("patch directory /volume1/upd@te", sorted(unit.volume_files(sub="upd@te")))
        status, report = verify_patch(unit)
        show("the patch tool's verdict: %s" % ("installs" if status == 0 else "REFUSED"), report.splitlines())
        result = unit.run([UPDATER])
        print("== exit status: %d" % result.returncode)
        print("== final progress record: %s:%d" % unit.progress())
        show("update log", unit.update_log())
        show("syslog", unit.syslog_texts())
        boot = unit.boot_files(2)
        show("boot image partition", ["%s (%d bytes)" % (name, len(data)) for name, data in sorted(boot.items())])
        show("staged on /volume1", sorted(n for n in unit.volume_files() if not n.startswith("upd@te/")))
        status, report = verify(unit, "/volume1")
        show("staged archive's checksum record: %s" % ("verifies" if status == 0 else "FAILS"),
             report.splitlines())
        return 0 if result.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
