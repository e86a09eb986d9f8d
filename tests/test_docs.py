"""The documentation site builds as `make docs` builds it (every warning an
error, every reference checked), has an entry for every public name the
stubs declare, and no internal link of it leads nowhere."""

import ast
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "src" / "velmor_data"
# The native modules, one stub each.
MODULES = tuple(".".join(("velmor_data", *stub.relative_to(PACKAGE).with_suffix("").parts))
                for stub in sorted(PACKAGE.rglob("*.pyi")))


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("site")
    done = subprocess.run(
        [sys.executable, "-m", "sphinx", "-b", "html", "-n", "-W", "--keep-going", "-q",
         "-d", str(out / ".doctrees"), str(ROOT / "docs"), str(out)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"the site did not build cleanly:\n{done.stderr[-5000:]}"
    return out


def public_names(source: str) -> set[str]:
    """The public names a stub (or plain module) declares: top-level functions, classes and
    annotated or assigned constants, and the members of its classes (`Class.member`)."""
    names = set()

    def public(name):
        return not name.startswith("_")

    def declared(node):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return [node.name]
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            return [node.target.id]
        if isinstance(node, ast.Assign):
            return [t.id for t in node.targets if isinstance(t, ast.Name) and t.id.isupper()]
        return []

    for node in ast.parse(source).body:
        for name in filter(public, declared(node)):
            names.add(name)
            if isinstance(node, ast.ClassDef):
                names.update(f"{name}.{member}" for child in node.body for member in declared(child)
                             if public(member))
    return names


class _Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.entries, self.links = set(), set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
            if tag == "dt":
                self.entries.add(attrs["id"])
        for attr in ("href", "src"):
            if attrs.get(attr):
                self.links.append(attrs[attr])


def read_pages(site: Path) -> dict[Path, _Page]:
    """The site's pages (not the theme's templates among its static files)."""
    pages = {}
    for path in site.rglob("*.html"):
        if path.relative_to(site).parts[0] == "_static":
            continue
        page = _Page()
        page.feed(path.read_text())
        pages[path.resolve()] = page
    return pages


def test_the_stubs_name_the_eight_modules():
    assert len(MODULES) == 8 and "velmor_data.from_qmt.ledgerbook" in MODULES


def test_public_names_are_the_declarations_users_can_reach():
    stub = (
        "from typing import Any\nimport pandas as pd\n\nbql_Service = Any  # an alias\nLIMIT = 3\n"
        "BUCKET: str\n_PRIVATE: int\n\ndef f(x: int) -> int: ...\ndef _g(): ...\n\n"
        "class C:\n    def __init__(self): ...\n    bucket: str\n    def get(self): ...\n"
        "    @property\n    def key(self) -> str: ...\n    def _load(self): ...\n"
    )
    assert public_names(stub) == {"LIMIT", "BUCKET", "f", "C", "C.bucket", "C.get", "C.key"}


def test_every_public_name_has_its_entry(site):
    pages = read_pages(site)
    entries = set().union(*(page.entries for page in pages.values()))
    ids = set().union(*(page.ids for page in pages.values()))
    sources = {name: PACKAGE.joinpath(*name.split(".")[1:]).with_suffix(".pyi") for name in MODULES}
    sources["velmor_data.fields"] = PACKAGE / "fields.py"
    missing = []
    for module, source in sources.items():
        if f"module-{module}" not in ids:
            missing.append(f"the page of {module}")
        names = public_names(source.read_text())
        assert names, f"{source} declares no public name"
        missing += [f"{module}.{name}" for name in sorted(names) if f"{module}.{name}" not in entries]
    assert not missing, "no entry on the site for:\n" + "\n".join(missing)


def test_no_internal_link_is_broken(site):
    pages = read_pages(site)
    broken = []
    for path, page in pages.items():
        for link in page.links:
            parts = urlsplit(link)
            if parts.scheme or parts.netloc:
                continue
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{path.relative_to(site)}: {link} (no such file)")
            elif parts.fragment and target.suffix == ".html" and unquote(parts.fragment) not in pages[target].ids:
                broken.append(f"{path.relative_to(site)}: {link} (no such anchor)")
    assert not broken, "links that lead nowhere:\n" + "\n".join(sorted(set(broken)))
