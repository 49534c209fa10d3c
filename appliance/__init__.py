"""The simulated appliance: the unmodified updater run as root in a private copy of this machine
with real loop-device boot partitions, mounts, SysV semaphores and a captured syslog.

    from appliance import Appliance          # or the pytest fixtures of appliance.fixtures
    with Appliance(patch={}) as unit:
        unit.run(["/volume1/upd@te/updater"])

See unit.Appliance and unit.SCENARIO for the scenario keywords and the helpers.
"""

from .syslog_capture import SyslogMessage
from .unit import (Appliance, ApplianceError, ProbeResult, SCENARIO, DEFAULT_PATCH_VERSION,
                   DEFAULT_PARTITIONS, DEFAULT_PLIMINFO, DEFAULT_VERSION, KILLPOINT_LIB, MKPATCH, TRUSTED_KEYS_DIR,
                   build_dir, build_path, elf_machine, kernel_has, kv_text, missing_build_hint, parse_kv,
                   program_interpreter, static_updater_hint, updater_binary, updater_is_static, updater_is_sanitized)
