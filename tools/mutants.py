"""Mutants of the fast paths: each one change to a `*_fast.cpp`, rebuilt, and the
module's tests run against it. A mutant the tests do not kill is a missing test
or a missing recording.

Two kinds, both read from the sources themselves:

- guard mutants: one per name in every `Guard g_x{"<where>", {"pd.merge", ...}}`
  declaration, the name dropped from the list (but for a name on the way to
  another of the same list, such as "datetime" beside "datetime.strptime": the
  guard checks it on the way all the same);
- logic mutants: the table kept beside each fast path, a comment block that
  starts with `// Mutants` and lists, one entry a line (longer ones go on under
  it, indented), the decisions that make it equal to its steps:

      // Mutants (tools/mutants.py): ...
      //  - leap years by 4 alone: `(year % 4 == 0 && year % 100 != 0) || year % 400 == 0`
      //      => `year % 4 == 0`

  The text to replace matches with any run of blanks or line breaks for each
  blank in it, and must occur exactly once in the file outside the tables; an
  entry that no longer matches fails the run (the table moves with the code).

Each worker has its own copy of the C++ sources and its own CMake tree
(build/mutants/wN), configured as `make install` configures build/cp312, and
its own copy of the installed package, which goes first on PYTHONPATH; a
mutant rebuilds only its module there. The tests of a mutant are
tests/test_fast_paths.py and the module's own test file, run once unmutated
first (a failure there stops the run). The report names, for each killed
mutant, the tests that failed; it is printed and written to
build/mutants/report.md and report.json.

    python tools/mutants.py                 # every mutant
    python tools/mutants.py --sample 4      # four, chosen from the last commit
    python tools/mutants.py --list          # what would run
    python tools/mutants.py --only _clockwork_fast

Exits 1 when a mutant survives or an entry of a table no longer matches.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import json
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"
PYTHON = VENV / "bin" / "python"
WORK = ROOT / "build" / "mutants"
INSTALL_TREE = ROOT / "build" / "cp312"
FAST_SOURCES = ("modules/velmor_data/*_fast.cpp", "modules/velmor_data/*/*_fast.cpp")
# What a worker's CMake tree needs of the repository.
SOURCE_PARTS = ("CMakeLists.txt", "module_frame", "modules")
TEST_TIMEOUT = 900  # seconds; a mutant that hangs the tests is killed by it
# How strict mode fails a call whose steps look up what the guard does not declare.
STRICT_MESSAGE = "which the guard of its fast path does not declare"


@dataclasses.dataclass
class Mutant:
    id: str
    kind: str          # "guard" or "logic"
    source: str        # the file, relative to the repository
    start: int         # the span replaced in its text
    end: int
    replacement: str
    module: str = ""   # the CMake target (and extension module) it rebuilds

    @property
    def tests(self) -> list[str]:
        return ["tests/test_fast_paths.py", f"tests/test_{self.module.lstrip('_')}.py"]


# --- reading the mutants from the sources ------------------------------------------------

STRING = re.compile(r'"(?:\\.|[^"\\])*"')
GUARD = re.compile(r"\bGuard\s+(\w+)\s*\{")
TABLE_START = re.compile(r"^[ \t]*// Mutants\b.*$", re.MULTILINE)
ENTRY = re.compile(r"^-\s*(?P<name>[^:`]+?):\s*`(?P<find>[^`]+)`\s*=>\s*`(?P<replacement>[^`]*)`$")


class TableError(Exception):
    pass


def _skip_blanks(text: str, at: int) -> int:
    while at < len(text) and text[at].isspace():
        at += 1
    return at


def guard_mutants(source: str, text: str) -> list[Mutant]:
    """One mutant per declared path of every Guard in `text`: that path dropped."""
    out = []
    for g in GUARD.finditer(text):
        at = _skip_blanks(text, g.end())
        where = STRING.match(text, at)
        if not where:
            raise TableError(f"{source}: the Guard {g.group(1)} does not start with its function's name")
        at = _skip_blanks(text, where.end())
        if text[at] != ",":
            continue
        at = _skip_blanks(text, at + 1)
        if text[at] != "{":
            raise TableError(f"{source}: the Guard {g.group(1)} has no list of paths")
        at += 1
        paths = []   # (start, end) of each literal
        while True:
            at = _skip_blanks(text, at)
            if text[at] == "}":
                break
            literal = STRING.match(text, at)
            if not literal:
                raise TableError(f"{source}: the paths of the Guard {g.group(1)} are not all text literals")
            paths.append((literal.start(), literal.end()))
            at = _skip_blanks(text, literal.end())
            if text[at] == ",":
                at += 1
        names = [text[start + 1:end - 1] for start, end in paths]
        for k, (start, end) in enumerate(paths):
            name = names[k]
            # A name on the way to another declared one stays checked without
            # its own entry: dropping it changes nothing a caller can see.
            if any(other.startswith(name + ".") for other in names):
                continue
            if k + 1 < len(paths):            # the literal and the separator after it
                span = (start, paths[k + 1][0])
            elif k > 0:                       # the last: the separator before it
                span = (paths[k - 1][1], end)
            else:
                span = (start, end)
            out.append(Mutant(f"{Path(source).stem} {g.group(1)} drops {name}", "guard", source, *span, ""))
    return out


def table_spans(text: str) -> list[tuple[int, int, list[str]]]:
    """The `// Mutants` comment blocks of a file: (start, end, their lines without the `//`)."""
    spans, block = [], None
    at = 0
    for line in text.splitlines(keepends=True):
        stripped = line.strip()
        if block is None and TABLE_START.match(line):
            block = [at, at, []]
        if block is not None:
            if not stripped.startswith("//"):
                spans.append((block[0], block[1], block[2]))
                block = None
            else:
                block[1] = at + len(line.rstrip("\n"))
                block[2].append(stripped[2:])
        at += len(line)
    if block is not None:
        spans.append((block[0], block[1], block[2]))
    return spans


def pattern_of(find: str) -> re.Pattern:
    return re.compile(r"\s+".join(re.escape(word) for word in find.split()))


def logic_mutants(source: str, text: str) -> list[Mutant]:
    """The mutants of the `// Mutants` tables in `text`."""
    spans = table_spans(text)
    # The tables' own text never matches: it is blanked out, offsets kept.
    code = list(text)
    for start, end, _ in spans:
        for i in range(start, end):
            if code[i] != "\n":
                code[i] = " "
    code = "".join(code)
    out, names = [], set()
    for _, _, lines in spans:
        entries = []
        for line in lines[1:]:
            body = line.strip()
            if body.startswith("- "):
                entries.append(body)
            elif entries and body:
                entries[-1] += " " + body
        for entry in entries:
            m = ENTRY.match(entry)
            if not m:
                raise TableError(f"{source}: a mutant reads `- name: `text` => `replacement``, not: {entry}")
            name = m.group("name").strip()
            if name in names:
                raise TableError(f"{source}: two mutants are called {name!r}")
            names.add(name)
            found = list(pattern_of(m.group("find")).finditer(code))
            if len(found) != 1:
                raise TableError(f"{source}: the mutant {name!r} replaces `{m.group('find')}`, which occurs "
                                 f"{len(found)} times outside the tables (once, exactly, is what it needs)")
            out.append(Mutant(f"{Path(source).stem}: {name}", "logic", source, found[0].start(), found[0].end(),
                              m.group("replacement")))
    return out


def all_mutants() -> list[Mutant]:
    out = []
    for pattern in FAST_SOURCES:
        for path in sorted(ROOT.glob(pattern)):
            source = str(path.relative_to(ROOT))
            text = path.read_text()
            module = path.stem.removesuffix("_fast")
            for m in guard_mutants(source, text) + logic_mutants(source, text):
                m.module = module
                out.append(m)
    return out


# --- which to run ---------------------------------------------------------------------------

def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True).stdout.strip()


def sample(mutants: list[Mutant], count: int) -> list[Mutant]:
    """`count` mutants, the same for the same commit: first those of the files the
    commit changed, logic and guard mutants in turn, then the others so."""
    commit = git("rev-parse", "HEAD") or "no commit"
    changed = set(git("diff", "--name-only", "HEAD^", "HEAD").split()) if commit != "no commit" else set()
    rng = random.Random(commit)
    chosen: list[Mutant] = []
    for pool in ([m for m in mutants if m.source in changed], [m for m in mutants if m.source not in changed]):
        kinds = [[m for m in pool if m.kind == "logic"], [m for m in pool if m.kind == "guard"]]
        for kind in kinds:
            rng.shuffle(kind)
        while any(kinds) and len(chosen) < count:
            for kind in kinds:
                if kind and len(chosen) < count:
                    chosen.append(kind.pop())
    return chosen


# --- workers: a copy of the sources, a CMake tree, a copy of the installed package ----------

def venv_paths() -> tuple[Path, str]:
    """The site-packages folder of .venv and the file suffix of its extension modules."""
    out = subprocess.run([str(PYTHON), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib']); "
                                             "print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                         capture_output=True, text=True, check=True).stdout.split()
    return Path(out[0]), out[1]


def cmake_defines() -> list[str]:
    """The Python that `make install` configured build/cp312 for, and its build type."""
    cache = (INSTALL_TREE / "CMakeCache.txt").read_text()
    defines = ["-DCMAKE_BUILD_TYPE=Release", "-DVELMOR_FRAME_PROBE=OFF", "-DVELMOR_WERROR=OFF",
               # the modules find the frame library as they do once installed
               "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"]
    for name in ("Python_EXECUTABLE", "Python_ROOT_DIR", "Python_INCLUDE_DIR", "CMAKE_CXX_COMPILER"):
        m = re.search(rf"^{name}:\w+=(.*)$", cache, re.MULTILINE)
        if m:
            defines.append(f"-D{name}={m.group(1)}")
    init = INSTALL_TREE / "CMakeInit.txt"
    if init.exists():
        for name in ("Python_ROOT_DIR", "Python_INCLUDE_DIR", "SKBUILD_SOABI"):
            m = re.search(rf"set\({name} \[===\[(.*?)\]===\]", init.read_text())
            if m and not any(d.startswith(f"-D{name}=") for d in defines):
                defines.append(f"-D{name}={m.group(1)}")
    return defines


def sync(origin: Path, copy: Path, parts) -> None:
    """Makes `copy` hold `parts` of `origin`, writing only the files whose content
    differs: they get a new time, so the build tree recompiles exactly what changed
    (copying times along would hide a change made before a mutant's build)."""
    wanted = set()
    for part in parts:
        top = origin / part
        for path in ([top] if top.is_file() else sorted(p for p in top.rglob("*") if p.is_file())):
            relative = path.relative_to(origin)
            wanted.add(relative)
            target = copy / relative
            data = path.read_bytes()
            if not target.is_file() or target.read_bytes() != data:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
    for path in sorted(copy.rglob("*")) if copy.exists() else []:
        if path.is_file() and path.relative_to(copy) not in wanted:
            path.unlink()


class Worker:
    def __init__(self, number: int, installed: Path, suffix: str):
        self.dir = WORK / f"w{number}"
        self.src = self.dir / "src"
        self.build = self.dir / "build"
        self.site = self.dir / "site"
        self.installed = installed  # site-packages/velmor_data of .venv
        self.suffix = suffix        # of its extension modules

    def run(self, args: list[str], **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(args, capture_output=True, text=True, **kwargs)

    def prepare(self):
        sync(ROOT, self.src, SOURCE_PARTS)
        shutil.rmtree(self.site, ignore_errors=True)
        shutil.copytree(self.installed, self.site / "velmor_data", symlinks=True)
        # A tree made for other sources (another checkout, other options) starts again.
        if (self.build / "CMakeCache.txt").exists() and str(self.src) not in (self.build / "CMakeCache.txt").read_text():
            shutil.rmtree(self.build)
        cmake = shutil.which("cmake", path=str(VENV / "bin")) or "cmake"
        ninja = shutil.which("ninja", path=str(VENV / "bin"))
        args = [cmake, "-S", str(self.src), "-B", str(self.build), "-G", "Ninja", *cmake_defines()]
        if ninja:
            args.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
        done = self.run(args)
        if done.returncode:
            raise RuntimeError(f"configuring {self.build} failed:\n{done.stdout}\n{done.stderr}")

    def so_name(self, module: str) -> str:
        return module + self.suffix

    def installed_path(self, mutant: Mutant) -> Path:
        # modules/velmor_data/from_bqia/barfeed_fast.cpp -> velmor_data/from_bqia/barfeed.<suffix>
        folder = Path(mutant.source).parent.relative_to("modules")
        return Path(folder) / self.so_name(mutant.module)

    def build_module(self, mutant: Mutant) -> tuple[bool, str]:
        cmake = shutil.which("cmake", path=str(VENV / "bin")) or "cmake"
        done = self.run([cmake, "--build", str(self.build), "--target", mutant.module, "--", "-j4"])
        if done.returncode:
            return False, done.stdout[-4000:] + done.stderr[-4000:]
        target = self.site / self.installed_path(mutant)
        shutil.copy2(self.build / self.so_name(mutant.module), target)
        return True, ""

    def restore(self, mutant: Mutant, original: str):
        (self.src / mutant.source).write_text(original)
        shutil.copy2(self.installed / self.installed_path(mutant).relative_to("velmor_data"),
                     self.site / self.installed_path(mutant))

    def test(self, tests: list[str]) -> dict:
        """Runs the tests against this worker's package: {"failed": [...], "code": n}."""
        with tempfile.TemporaryDirectory(prefix="hypothesis-", dir=self.dir) as db:
            report = Path(db) / "junit.xml"
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(self.site),
                                                                             os.environ.get("PYTHONPATH")])),
                       HYPOTHESIS_STORAGE_DIRECTORY=db)
            args = [str(VENV / "bin" / "pytest"), "-q", "-p", "no:cacheprovider", "--hypothesis-seed=0",
                    f"--junitxml={report}", *tests]
            try:
                done = self.run(args, cwd=ROOT, env=env, timeout=TEST_TIMEOUT)
            except subprocess.TimeoutExpired:
                return {"failed": [f"(the tests ran past {TEST_TIMEOUT} s)"], "code": None, "output": ""}
            failed, first_message, strict = [], "", False
            if report.exists():
                for case in ET.parse(report).getroot().iter("testcase"):
                    fault = case.find("failure")
                    fault = fault if fault is not None else case.find("error")
                    if fault is not None:
                        if case.get("classname"):
                            file = case.get("file") or case.get("classname").replace(".", "/") + ".py"
                            failed.append(f"{file}::{case.get('name')}")
                        else:   # the test module itself failed to load
                            failed.append(f"{case.get('name').replace('.', '/')}.py (loading it)")
                        first_message = first_message or (fault.get("message") or "")[:500]
                        strict = strict or STRICT_MESSAGE in (fault.get("message") or "") + (fault.text or "")
            if done.returncode < 0:
                failed.append(f"(the tests crashed: signal {-done.returncode})")
            elif done.returncode not in (0, 1):  # an error outside any test
                failed.append(f"(pytest exited with {done.returncode})")
            return {"failed": failed, "message": first_message, "strict": strict, "code": done.returncode,
                    "output": (done.stdout + done.stderr)[-3000:]}

    def check(self, mutant: Mutant) -> dict:
        path = self.src / mutant.source
        original = path.read_text()
        mutated = original[:mutant.start] + mutant.replacement + original[mutant.end:]
        path.write_text(mutated)
        try:
            built, why = self.build_module(mutant)
            if not built:
                return {"outcome": "did not build", "detail": why}
            result = self.test(mutant.tests)
            if result["failed"]:
                return {"outcome": "killed", "by": result["failed"], "message": result["message"],
                        "strict": result["strict"]}
            return {"outcome": "survived"}
        finally:
            self.restore(mutant, original)


# --- the run ----------------------------------------------------------------------------------

def describe_killers(by: list[str]) -> str:
    first = by[0].removeprefix("tests/")
    return first if len(by) == 1 else f"{first} (+{len(by) - 1} more)"


def report(results: list[tuple[Mutant, dict]], seconds: float) -> str:
    """The table: each mutant and the tests that caught it; for a dropped guard
    name, whether one of them failed with strict mode's message."""
    rows = ["| mutant | kind | caught by | strict mode's message |", "|---|---|---|---|"]
    for m, r in results:
        if r["outcome"] == "killed":
            what = describe_killers(r["by"])
        else:
            what = f"**{r['outcome'].upper()}**"
        strict = ("yes" if r.get("strict") else "no") if m.kind == "guard" and r["outcome"] == "killed" else ""
        rows.append(f"| {m.id.replace('|', '/')} | {m.kind} | {what} | {strict} |")
    survived = [m for m, r in results if r["outcome"] != "killed"]
    rows.append("")
    rows.append(f"{len(results)} mutants, {len(results) - len(survived)} killed, {len(survived)} not "
                f"({seconds:.0f} s).")
    return "\n".join(rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample", type=int, default=0, help="run this many, chosen from the last commit")
    parser.add_argument("--only", action="append", default=[],
                        help="run the mutants whose id contains this text (again for more)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    options = parser.parse_args()

    try:
        mutants = all_mutants()
    except TableError as e:
        print(f"mutants: {e}", file=sys.stderr)
        return 1
    if options.only:
        mutants = [m for m in mutants if any(text in m.id for text in options.only)]
    if options.sample:
        mutants = sample(mutants, options.sample)
    if options.list:
        for m in mutants:
            print(f"{m.kind:5}  {m.id}")
        print(f"{len(mutants)} mutants")
        return 0
    if not mutants:
        print("no mutants to run")
        return 0
    if not PYTHON.exists() or not (INSTALL_TREE / "CMakeCache.txt").exists():
        print("mutants: run `make install` first (it makes .venv and build/cp312)", file=sys.stderr)
        return 1

    started = time.monotonic()
    lock = threading.Lock()

    def say(text: str):
        with lock:
            print(text, flush=True)

    site, suffix = venv_paths()
    installed = site / "velmor_data"
    jobs = max(1, min(options.jobs, len(mutants)))
    WORK.mkdir(parents=True, exist_ok=True)
    say(f"== {len(mutants)} mutants on {jobs} workers (each a copy of the sources and a CMake tree in {WORK})")
    workers = [Worker(k, installed, suffix) for k in range(jobs)]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(Worker.prepare, workers))
    free: queue.Queue[Worker] = queue.Queue()
    for w in workers:
        free.put(w)

    # The tests of each module pass unmutated first, on a module each worker built.
    modules = sorted({m.module for m in mutants})
    say(f"== the tests of {', '.join(modules)} unmutated first")

    def baseline(module: str):
        w = free.get()
        try:
            probe = next(m for m in mutants if m.module == module)
            built, why = w.build_module(probe)
            if not built:
                return module, {"failed": [f"(the module did not build: {why})"]}
            return module, w.test(probe.tests)
        finally:
            free.put(w)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for module, result in pool.map(baseline, modules):
            if result["failed"]:
                say(f"mutants: the tests of {module} fail unmutated, so no mutant can be judged:\n  "
                    + "\n  ".join(result["failed"]) + "\n" + result.get("output", ""))
                return 1

    def run_one(mutant: Mutant):
        w = free.get()
        try:
            result = w.check(mutant)
        finally:
            free.put(w)
        what = describe_killers(result["by"]) if result["outcome"] == "killed" else result["outcome"].upper()
        say(f"  {mutant.id}: {what}")
        return mutant, result

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(run_one, mutants))

    seconds = time.monotonic() - started
    table = report(results, seconds)
    (WORK / "report.md").write_text(table + "\n")
    (WORK / "report.json").write_text(json.dumps(
        [{"mutant": m.id, "kind": m.kind, "source": m.source, **r} for m, r in results], indent=1) + "\n")
    print()
    print(table)
    for m, r in results:
        if r["outcome"] == "did not build":
            print(f"\n{m.id} did not build:\n{r['detail']}")
    bad = [m for m, r in results if r["outcome"] != "killed"]
    if bad:
        print(f"\n{len(bad)} mutants not killed (a missing test, or a lookup strict mode does not record):")
        for m in bad:
            print(f"  {m.id}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
