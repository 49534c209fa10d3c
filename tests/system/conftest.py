"""System tests: the real updater in the simulated appliance (the package appliance/)."""

import os
import sys

# The repository root: the appliance package, and the harnesses of tests/ as tests.<name>.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

import pytest  # noqa: E402

from appliance.fixtures import appliance, make_appliance  # noqa: E402,F401

NOT_ROOT = "the simulated appliance needs root (it mounts file systems and binds loop devices)"


def pytest_collection_modifyitems(config, items):
    if os.geteuid() == 0:
        return
    for item in items:
        item.add_marker(pytest.mark.skip(reason=NOT_ROOT))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the updater hundreds of times (the kill-point tests); "
                                       "CI runs it too, -m 'not slow' leaves it out")
    config.addinivalue_line("markers", "powercut: reads every crash state of an update's boot partition writes "
                                       "(marked slow too; -m powercut runs them alone)")
