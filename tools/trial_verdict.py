"""The trial's verdict: what happened to the unit, told from its state before and after the run and the
updater's status (the log only where the state cannot tell), as lines and as one JSON object."""

import re

INSTALLED = "INSTALLED"
INSTALLED_WITH_WARNINGS = "INSTALLED WITH WARNINGS"
REFUSED = "REFUSED"
ROLLED_BACK = "ROLLED BACK"
FAILED = "FAILED"

# Where the updater writes no message file, the unit's update page has nothing but the failure.
NO_MESSAGE = "the unit shows no message; its update page reports %s only"

# The causes of a boot media failure (status 21), each with the log line that marks it; the first found wins.
BOOT_MEDIA_CAUSES = (
    (r"failed to verify images, retry ", "the new boot images never read back right in %(rounds)d verification "
                                         "rounds, so the old ones were kept"),
    (r"fail to unlock boot partition|Failed to mount boot partition",
     "the boot image partition could not be mounted"),
    (r"fail to (specially )?upgrade factory partition", "the factory partition could not be updated"),
    (r"fail to upgrade BIOS", "the firmware (BIOS) update failed"),
    (r"failed to install images", "the new boot images could not be put in place"),
)


def file_changes(before, after):
    """[{"name", "change": added | changed | removed, "bytes": size after, or None}] between two
    {name: bytes} snapshots."""
    rows = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            rows.append({"name": name, "change": "removed", "bytes": None})
        elif before.get(name) != after[name]:
            rows.append({"name": name, "change": "added" if name not in before else "changed",
                         "bytes": len(after[name])})
    return rows


def verification(syslog, letter, code, small, boot_media_skipped):
    """{"rounds": n, "result": ...} of the verification of the boot image partition after the install."""
    failed = sum(1 for text in syslog if "failed to verify images, retry " in text)
    if small:
        return {"rounds": 0, "result": "not done (a small update keeps the old checksum record)"}
    if boot_media_skipped:
        return {"rounds": 0, "result": "not done (the patch skips the boot media)"}
    # A run that got past the boot media, or succeeded, passed its last round.
    if code == 0 or letter == "C":
        return {"rounds": failed + 1, "result": "verified"}
    if failed:
        return {"rounds": failed, "result": "never verified"}
    return {"rounds": 0, "result": "not reached"}


def boot_media_cause(syslog, rounds):
    """What made the boot media fail, from the log; None when no known cause is logged."""
    for pattern, cause in BOOT_MEDIA_CAUSES:
        if any(re.search(pattern, text) for text in syslog):
            return cause % {"rounds": rounds}
    return None


def classify(code, letter, boot_changed, staged, rolled_back, sound, warnings):
    """The class of what happened to the unit: an update that succeeded and checks out is INSTALLED (WITH
    WARNINGS when there are some); a failure that left the boot images and the volume as they were is
    ROLLED BACK when the updater had started and undid its work, else REFUSED; anything else FAILED."""
    if code == 0:
        if not sound:
            return FAILED
        return INSTALLED_WITH_WARNINGS if warnings else INSTALLED
    if boot_changed or staged:
        return FAILED
    return ROLLED_BACK if rolled_back and letter != "A" else REFUSED


def summary(cls, code, explanation, changed, staged):
    """The verdict's one line."""
    if cls == INSTALLED:
        return "INSTALLED: the update succeeded and everything verifies"
    if cls == INSTALLED_WITH_WARNINGS:
        return "INSTALLED WITH WARNINGS: the update succeeded; see the warnings above"
    if cls == REFUSED:
        return "REFUSED, nothing changed: status %d: %s" % (code, explanation)
    if cls == ROLLED_BACK:
        return "ROLLED BACK: status %d: %s; the boot images and the volume are as before the run" % (
            code, explanation)
    left = ["%s %s" % (row["change"], row["name"]) for row in changed] + ["staged %s" % name for name in staged]
    if code == 0:
        return "FAILED: the updater reported success but the checks above failed"
    return "FAILED: status %d: %s; left on the unit: %s" % (code, explanation, ", ".join(left))
