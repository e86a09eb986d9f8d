"""The lowest versions the package allows are the ones `make test-floors` runs on.

tools/floors.txt pins, as pip constraints, the lower bound of every requirement
of pyproject.toml (the package's own and those of its `s3` and `qmt` extras),
plus a few packages the package uses through another's requirement. When
`make test-floors` runs the suite (VELMOR_FLOORS names the file), the versions
installed must be exactly those pins.
"""
import importlib.metadata
import os
import pathlib
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLOORS_FILE = ROOT / "tools" / "floors.txt"


def pins(path):
    found = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            requirement = Requirement(line)
            [spec] = requirement.specifier
            assert spec.operator == "==", line
            found[canonicalize_name(requirement.name)] = Version(spec.version)
    return found


def lower_bounds():
    """{name: its `>=` version, or None for a requirement without one}."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extras = project["optional-dependencies"]
    bounds = {}
    for text in project["dependencies"] + extras["s3"] + extras["qmt"]:
        requirement = Requirement(text)
        floors = [Version(spec.version) for spec in requirement.specifier if spec.operator == ">="]
        assert len(floors) <= 1, text
        bounds[canonicalize_name(requirement.name)] = floors[0] if floors else None
    return bounds


def test_every_lower_bound_is_pinned_in_the_floors():
    floors = pins(FLOORS_FILE)
    bounds = lower_bounds()
    # A requirement without a lower bound (numpy<3: its floor is pandas') is pinned all the same.
    missing = sorted(name for name in bounds if name not in floors)
    assert missing == [], f"pinned in {FLOORS_FILE.name}: every requirement of pyproject.toml"
    assert {name: floors[name] for name, bound in bounds.items() if bound} == {
        name: bound for name, bound in bounds.items() if bound}


@pytest.mark.skipif(not os.environ.get("VELMOR_FLOORS"), reason="runs under make test-floors")
def test_the_floor_run_has_the_floors_installed():
    floors = pins(pathlib.Path(os.environ["VELMOR_FLOORS"]))
    installed = {name: Version(importlib.metadata.version(name)) for name in floors}
    assert installed == floors
