"""System tests: the real updater in the simulated appliance (tests/appliance)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from appliance.fixtures import appliance, make_appliance, require_root  # noqa: E402,F401


def pytest_sessionstart(session):
    require_root()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the updater hundreds of times (the kill-point tests); "
                                       "CI runs it too, -m 'not slow' leaves it out")
