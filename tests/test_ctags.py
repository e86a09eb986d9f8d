"""The project's ctags options (.ctags.d/velmor.ctags) tag every function
declared by the frame's macros, so "go to definition" finds its body."""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
OPTIONS = ROOT / ".ctags.d" / "velmor.ctags"
SOURCES = sorted((ROOT / "modules").rglob("*.[ch]pp"))
# Every use of the macros, however it is laid out; the macros' own
# definitions live in module_frame/, outside this scan.
DECLARED = re.compile(r"\bVF_(?:DEF|DEF_NONE_TOO|LAMBDA)\(\s*(\w+)")


def declared_names():
    return sorted(name for path in SOURCES for name in DECLARED.findall(path.read_text()))


def tag_regex():
    (option,) = [line for line in OPTIONS.read_text().splitlines() if line.startswith("--regex-C++=")]
    pattern, replacement, kind = re.fullmatch(r"--regex-C\+\+=/(.*)/(.*)/(\w)/", option).groups()
    return re.compile(pattern), replacement.replace("\\2", r"\2"), kind


def test_the_tag_regex_names_every_declared_function():
    pattern, replacement, _ = tag_regex()
    tagged = sorted(m.expand(replacement) for path in SOURCES for line in path.read_text().splitlines()
                    if (m := pattern.match(line)))
    names = declared_names()
    assert len(names) > 70 and "read_from_s3" in names
    assert tagged == names


@pytest.mark.skipif(shutil.which("ctags") is None, reason="ctags is not installed")
def test_ctags_tags_every_declared_function(tmp_path):
    version = subprocess.run(["ctags", "--version"], capture_output=True, text=True).stdout
    if "Universal Ctags" not in version:
        pytest.skip("not Universal Ctags")
    _, _, kind = tag_regex()
    tags = tmp_path / "tags"
    subprocess.run(["ctags", "-f", str(tags), "-R", "modules"], cwd=ROOT, check=True, capture_output=True)
    rows = [line.split("\t") for line in tags.read_text().splitlines() if not line.startswith("!")]
    tagged = sorted(row[0] for row in rows if row[3:4] == [kind])
    assert tagged == declared_names()
    (read_from_s3,) = [row for row in rows if row[0] == "read_from_s3" and row[3:4] == [kind]]
    assert read_from_s3[1] == "modules/velmor_data/from_s3/objstore.cpp"
