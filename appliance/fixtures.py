"""pytest fixtures of the simulated appliance. tests/system/conftest.py imports them.

    def test_x(appliance):              # a unit with the default scenario
        ...
    def test_y(make_appliance):         # units with chosen scenarios (see unit.SCENARIO)
        unit = make_appliance(network_install=True, disk="md0")

Every unit made here is torn down after the test, also when it fails or is interrupted.
"""

import os

import pytest

from .unit import Appliance


@pytest.fixture
def make_appliance():
    """Factory: make_appliance(**scenario) -> Appliance."""
    units = []

    def make(**scenario):
        unit = Appliance(**scenario)
        units.append(unit)
        return unit

    yield make
    errors = []
    for unit in reversed(units):
        try:
            unit.close()
        except Exception as exc:  # keep closing the others
            errors.append(exc)
    if errors:
        raise errors[0]


@pytest.fixture
def appliance(make_appliance):
    """A unit with the default scenario."""
    return make_appliance()
