"""The repaired wheel as a user gets it: what it carries, the platform tag it
claims, pip's resolution of it and its extras for the oldest glibc it
promises (2.24), and an install into a fresh venv of the running Python (the
one the wheel is for) with no compiler on PATH, where the README's first block
runs and prints what it shows.

Runs only when VELMOR_WHEEL names the wheel: `make check-wheel` builds it
(`make wheel`) and runs this file; `make test` skips it.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from readme_blocks import BLOCKS, mismatches, run_block

WHEEL = os.environ.get("VELMOR_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="the wheel checks run through `make check-wheel`")
ROOT = Path(__file__).resolve().parent.parent
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")
# The wheel is the running interpreter's: `make check-wheel PYVER=3.13` runs this file on 3.13.
ABI = "cpython-%d%d" % sys.version_info[:2]


@pytest.fixture(scope="module")
def wheel() -> Path:
    path = Path(WHEEL).resolve()
    assert path.is_file(), f"no wheel at {path}"
    return path


def test_the_wheel_carries_the_package_and_no_build_tree(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert any(n.endswith("/libvelmor_frame.so") or "/libvelmor_frame" in n for n in names), names
    for module in ("_clockwork", "coerce", "from_s3/objstore", "from_s3/cloud_sets", "from_bqia/ecocal",
                   "from_bqia/barfeed", "from_qmt/bridge_link", "from_qmt/ledgerbook"):
        assert any(re.fullmatch(rf"velmor_data/{module}\.{ABI}-[^/]+\.so", n) for n in names), module
        assert f"velmor_data/{module}.pyi" in names, module
    assert "velmor_data/py.typed" in names
    leaked = [n for n in names if n.endswith((".cpp", ".hpp", ".h", ".o", ".cmake", "CMakeLists.txt", ".ninja"))
              or n.startswith(("build/", "module_frame/", "modules/", "CMakeFiles/"))
              or "velmor_frame_probe" in n]
    assert not leaked, leaked


def test_auditwheel_reports_the_platform_tag_the_wheel_claims(wheel):
    claimed = re.search(r"-(manylinux[^.]+)\.whl$", wheel.name)
    assert claimed, f"{wheel.name} is not a manylinux wheel"
    auditwheel = shutil.which("auditwheel", path=str(Path(sys.executable).parent)) or "auditwheel"
    shown = subprocess.run([auditwheel, "show", str(wheel)], capture_output=True, text=True, check=True).stdout
    tags = claimed.group(1).split(".")
    assert any(f'"{tag}"' in " ".join(shown.split()) for tag in tags), shown


def test_the_floor_check_passes_the_wheel_and_names_a_symbol_that_raises_a_tag(wheel, tmp_path):
    floor = [sys.executable, str(ROOT / "tools" / "wheel_floor.py")]
    done = subprocess.run(floor + [str(wheel)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr

    # A shared object calling fstatat, as the C++ did: glibc 2.33 gave that a
    # symbol of its own, and a wheel carrying it claims manylinux_2_34.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the offending object")
    source = tmp_path / "raised.c"
    source.write_text("#include <fcntl.h>\n#include <sys/stat.h>\n"
                      "int is_link(void) { struct stat st; return fstatat(AT_FDCWD, \"temp\", &st, "
                      "AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode); }\n")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(tmp_path / "raised.so")], check=True)
    raised = tmp_path / "velmor_data-0.1.0-cp312-cp312-manylinux_2_34_x86_64.whl"
    with zipfile.ZipFile(raised, "w") as z:
        z.write(tmp_path / "raised.so", "velmor_data/raised.cpython-312-x86_64-linux-gnu.so")
    done = subprocess.run(floor + [str(raised)], capture_output=True, text=True)
    assert done.returncode == 1
    # (fstatat from C, fstatat64 from C++, which asks for 64-bit file offsets)
    named = r"fstatat(64)?@GLIBC_2\.33  \(libc\.so\.6\)  in velmor_data/raised\.cpython-312-x86_64-linux-gnu\.so"
    assert re.search(named, done.stdout), done.stdout


# What pip may install on glibc 2.24: the wheel tags of 2.24 and every older
# glibc (pip takes --platform literally and adds no older tag itself).
OLD_GLIBC_PLATFORMS = ([f"manylinux_2_{minor}_x86_64" for minor in range(24, 4, -1)]
                       + ["manylinux2014_x86_64", "manylinux2010_x86_64", "manylinux1_x86_64"])


def test_on_glibc_2_24_pip_finds_a_wheel_for_the_wheel_and_each_dependency_of_its_extras(wheel, tmp_path):
    """The install page's line for glibc below 2.28 (--prefer-binary) works
    because wheels exist for that platform: pip's resolution for manylinux_2_24,
    wheels only, succeeds for the wheel and [s3,qmt]. numpy and pyarrow are the
    ones whose newest releases have no such wheel, so the test names what it took."""
    import json

    page = (ROOT / "docs" / "install.md").read_text()
    assert re.search(r"pip install --prefer-binary '[^']*\.whl\[s3,qmt\]'", page), \
        "the install page's line for old glibc is gone"
    platforms = [arg for name in OLD_GLIBC_PLATFORMS for arg in ("--platform", name)]
    report = tmp_path / "resolution.json"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--quiet",
         "--disable-pip-version-check", "--report", str(report), "--target", str(tmp_path / "target"),
         *platforms, "--only-binary=:all:", "--implementation", "cp",
         "--python-version", "%d.%d" % sys.version_info[:2], f"{wheel}[s3,qmt]"],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    chosen = {item["metadata"]["name"].lower(): (item["metadata"]["version"],
                                                  item["download_info"]["url"].rsplit("/", 1)[-1])
              for item in json.loads(report.read_text())["install"]}
    assert {"velmor-data", "numpy", "pandas", "pyarrow", "boto3", "s3fs", "redis"} <= set(chosen), chosen
    assert all(file.endswith(".whl") for _, file in chosen.values()), chosen
    print("\nglibc 2.24: " + ", ".join(f"{name} {chosen[name][0]}" for name in ("numpy", "pandas", "pyarrow")))


def test_installs_without_a_compiler_and_runs_the_first_readme_block(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = str(venv / "bin")
    assert not any(shutil.which(c, path=env["PATH"]) for c in COMPILERS)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "--disable-pip-version-check", "--quiet"]

    started = time.monotonic()
    subprocess.run(pip + [f"{wheel}[s3,qmt]"], env=env, check=True, cwd=tmp_path)
    with_dependencies = time.monotonic() - started
    started = time.monotonic()
    subprocess.run(pip + ["--no-deps", "--force-reinstall", str(wheel)], env=env, check=True, cwd=tmp_path)
    alone = time.monotonic() - started
    report = (f"wheel install into a fresh venv, no compiler on PATH: {with_dependencies:.1f} s with the "
              f"dependencies of [s3,qmt], {alone:.1f} s for the wheel alone beside them")
    print(f"\n{report}")
    (ROOT / "build").mkdir(exist_ok=True)
    (ROOT / "build" / "wheel-install-time.txt").write_text(report + "\n")

    done, checks = run_block(BLOCKS[0], str(venv / "bin" / "python"), tmp_path, env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert checks and not mismatches(checks), mismatches(checks)
    modules = ["velmor_data._clockwork", "velmor_data.coerce", "velmor_data.from_s3.objstore",
               "velmor_data.from_s3.cloud_sets", "velmor_data.from_bqia.ecocal", "velmor_data.from_bqia.barfeed",
               "velmor_data.from_qmt.bridge_link", "velmor_data.from_qmt.ledgerbook"]
    imported = subprocess.run([str(venv / "bin" / "python"), "-c", f"import {', '.join(modules)}; print('imported')"],
                              env=env, cwd=tmp_path, capture_output=True, text=True)
    assert imported.stdout.strip() == "imported", imported.stderr[-3000:]
    assert alone < 15, report
