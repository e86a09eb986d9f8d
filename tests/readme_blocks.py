"""The ```python blocks of the README and of the site's pages (docs/), and
what their comments say they print: the README's first, then the pages' by
path.

A `print(...)` line whose comment starts with "->" shows what that call
prints: `print(x)  # -> True`. "..." in it stands for any text (times, ids,
the rest of a long value), as in doctest. `run_block` runs a block in a
python of its own and returns, for every such line, what it printed and what
it should have, so a test holds the one against the other.
"""

import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").rglob("*.md"))]
# (the page's path from the repository root, the block)
PAGE_BLOCKS = [(page.relative_to(ROOT).as_posix(), block) for page in PAGES
               for block in re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.M | re.S)]
BLOCKS = [block for _, block in PAGE_BLOCKS]

_SHOWN = re.compile(r"^(?P<indent>\s*)print\((?P<args>.*)\)\s*#\s*->\s?(?P<expected>.*)$")
_MARK = "<<velmor-readme-print>> "


def expectations(block: str) -> dict[int, str]:
    """{line number: the expected output} of the block's "# ->" print lines."""
    return {n: m["expected"].strip() for n, line in enumerate(block.splitlines())
            if (m := _SHOWN.match(line))}


def instrumented(block: str) -> str:
    """The block with a marker printed before each "# ->" print line's output."""
    out = [f"def __readme_print(n, *args, **kwargs):\n    print({_MARK!r} + str(n))\n    print(*args, **kwargs)\n"
           f"    print({_MARK!r} + 'end')\n"]
    for n, line in enumerate(block.splitlines()):
        m = _SHOWN.match(line)
        out.append(f"{m['indent']}__readme_print({n}, {m['args']})" if m else line)
    return "\n".join(out) + "\n"


def printed_by_line(stdout: str) -> dict[int, str]:
    """{line number: what that print line wrote}, from an instrumented run's output."""
    shown, current, lines = {}, None, []
    for text in stdout.splitlines() + [_MARK + "end"]:
        if text.startswith(_MARK):
            if current is not None:
                shown[current] = "\n".join(lines).strip()
            tail = text[len(_MARK):]
            current, lines = (int(tail) if tail.isdigit() else None), []
        elif current is not None:
            lines.append(text)
    return shown


def matches(expected: str, got: str) -> bool:
    """`got` is `expected`, where "..." stands for any text."""
    pattern = ".*?".join(re.escape(piece) for piece in expected.split("..."))
    return re.fullmatch(pattern, got, flags=re.S) is not None


def run_block(block: str, python: str, cwd, env, timeout=180):
    """Runs the block; returns (the finished process, [(line, expected, got)] of the "# ->" lines)."""
    done = subprocess.run([python, "-c", instrumented(block)], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    got = printed_by_line(done.stdout)
    lines = block.splitlines()
    return done, [(lines[n].strip(), want, got.get(n)) for n, want in expectations(block).items()]


def mismatches(checks) -> list[str]:
    return [f"{line}\n    expected: {want}\n    printed:  {got!r}" for line, want, got in checks
            if got is None or not matches(want, got)]
