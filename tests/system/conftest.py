"""System tests: the real updater in the simulated appliance (tests/appliance)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from appliance.fixtures import appliance, make_appliance, require_root  # noqa: E402,F401


def pytest_sessionstart(session):
    require_root()
