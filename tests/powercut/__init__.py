"""The power-cut harness: runs an update in the simulated appliance with its boot partition on the
logging block device, rebuilds every crash state of the log (states.py) and reads the boot files of
each as the boot loader and as the next run would (bootread.py).

    python3 -m powercut full            # from tests/: the crash-state table of a scenario
"""

import os
import sys

_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _path in (os.path.dirname(_TESTS), os.path.join(_TESTS, "system")):
    if _path not in sys.path:
        sys.path.insert(0, _path)
