"""The API reference, read off the installed modules.

The eight modules are native: autodoc imports them and reads each function's
``__doc__``, its ``inspect.signature`` (the annotations of its signature
line) and the class members, as it does for Python modules. What a native
module lacks is source, which autodoc reads for the annotations of module
constants and for ``@overload`` signatures; the ``.pyi`` stub installed
beside each module stands in for it here.

``.. velmor-module:: velmor_data.from_s3.objstore`` writes the autodoc
directives for the module's docstring and every public name: constants,
functions and classes (with their public members) that the module itself
defines, in the order its body defines them. Names a module imports from
another module of the package are documented where they are defined.

Each function's ``__doc__`` opens with its signature line, the parameters'
checked types in front of their names (``str file_path: str``); that line is
shown as it stands, above the rest of the docstring, while the signature in
the entry's heading is the Python one.

Annotations name pandas classes as the modules write them (``pd.DataFrame``):
those, and the standard library's classes, link to their own reference pages
(no inventory is fetched: the site builds offline). In the guides, inline code
that names one entry of the reference links to it.
"""

from __future__ import annotations

import importlib
import re
import sys
import types
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.pycode import ModuleAnalyzer
from sphinx.transforms.post_transforms import SphinxPostTransform
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

# The package's native modules: each has its stub beside it.
_PACKAGE = Path(__file__).resolve().parents[2] / "src" / "velmor_data"
MODULES = tuple(".".join(("velmor_data", *stub.relative_to(_PACKAGE).with_suffix("").parts))
                for stub in sorted(_PACKAGE.rglob("*.pyi")))

PANDAS_API = "https://pandas.pydata.org/docs/reference/api/pandas.{}.html"
PYTHON_API = "https://docs.python.org/3/library/{}.html#{}"

_CONSTANT_TYPES = (bool, int, float, str, bytes, list, tuple, dict, set, frozenset)


def stub_of(module: types.ModuleType) -> Path:
    return Path(module.__file__).parent / (module.__name__.rsplit(".", 1)[-1] + ".pyi")


def _bound_elsewhere(module: types.ModuleType, name: str, value) -> bool:
    """A table a native module took from another module of the package.

    Only tables tell by identity: `False` or a small number is the same object
    in every module that holds it. velmor_data.fields, plain Python, holds the
    tables it defines.
    """
    if module.__name__ not in MODULES or not isinstance(value, (list, tuple, dict, set, frozenset)):
        return False
    for other_name in (*MODULES, "velmor_data.fields"):
        if other_name != module.__name__ and vars(importlib.import_module(other_name)).get(name) is value:
            return True
    return False


def public_members(module: types.ModuleType) -> dict[str, list[str]]:
    """{"data" | "function" | "class": [names]} in the order of the module's body."""
    found = {"data": [], "function": [], "class": []}
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType):
            continue
        if isinstance(value, type):
            if value.__module__ == module.__name__:
                found["class"].append(name)
        elif callable(value):
            if getattr(value, "__module__", None) == module.__name__:
                found["function"].append(name)
        elif isinstance(value, _CONSTANT_TYPES) and not _bound_elsewhere(module, name, value):
            found["data"].append(name)
    return found


def _stub_instance_attributes(cls: type) -> list[str]:
    """The public attributes the stub annotates in the class body that the
    class itself does not hold: what each instance gets (``data: pd.DataFrame``)."""
    import ast

    stub = stub_of(sys.modules[cls.__module__])
    if not stub.exists():
        return []
    for node in ast.walk(ast.parse(stub.read_text())):
        if isinstance(node, ast.ClassDef) and node.name == cls.__name__:
            return [item.target.id for item in node.body
                    if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                    and not item.target.id.startswith("_") and item.target.id not in vars(cls)]
    return []


def class_members(cls: type) -> list[tuple[str, str]]:
    """[(autodoc directive, name)] of the public members a class defines, in its body's order,
    then the attributes its instances get, as its stub declares them.

    Named one by one: autodoc takes the package's functions, which bind as
    methods through a descriptor of their own, for attributes.
    """
    members = []
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(value, property):
            members.append(("autoproperty", name))
        elif isinstance(value, (staticmethod, classmethod)) or (
            callable(value) and getattr(value, "__module__", None) == cls.__module__
        ):
            members.append(("automethod", name))
        elif isinstance(value, _CONSTANT_TYPES):
            members.append(("autoattribute", name))
    return members + [("autoattribute", name) for name in _stub_instance_attributes(cls)]


class VelmorModule(SphinxDirective):
    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        module = importlib.import_module(name)
        members = public_members(module)
        lines = [f".. automodule:: {name}", ""]
        for kind, heading in (("data", "Constants"), ("function", "Functions"), ("class", "Classes")):
            if not members[kind]:
                continue
            lines += [heading, "-" * len(heading), ""]
            for member in members[kind]:
                lines.append(f".. auto{kind}:: {name}.{member}")
                if kind == "class":
                    lines += ["   :show-inheritance:", ""]
                    for directive, attr in class_members(getattr(module, member)):
                        lines += [f"   .. {directive}:: {name}.{member}.{attr}", ""]
                lines.append("")
        content = StringList(lines, source=f"<velmor-module {name}>")
        section = nodes.section()
        nested_parse_with_titles(self.state, content, section)
        if stub_of(module).exists():
            self.env.note_dependency(str(stub_of(module)))
        return section.children


def _words(text: str) -> list[str]:
    return text.split()


def drop_type_docstrings(app, what, name, obj, options, lines: list[str]) -> None:
    """A constant's value has no docstring of its own: autodoc finds its type's."""
    type_doc = type(obj).__doc__
    if what in ("data", "attribute") and isinstance(type_doc, str) and _words("\n".join(lines)) == _words(type_doc):
        lines.clear()


def _signature_line_of(what: str, name: str, lines: list[str]) -> int | None:
    """Index of the docstring line that is the object's signature line.

    A function's, method's or property's (its getter's) opens its docstring; a class's is its
    ``__init__``'s, which follows the class docstring (autoclass_content).
    """
    short = name.rsplit(".", 1)[-1]
    if what in ("function", "method", "property"):
        pattern, candidates = rf"(?:[\w.]+\.)?{re.escape(short)}\(", lines[:1]
    elif what == "class":
        pattern, candidates = rf"{re.escape(short)}\.__init__\(", lines
    else:
        return None
    for i, line in enumerate(candidates):
        if re.match(pattern, line):
            return i
    return None


def show_signature_line(app, what, name, obj, options, lines: list[str]) -> None:
    at = _signature_line_of(what, name, lines)
    if at is None:
        return
    line = lines.pop(at)
    while len(lines) > at and not lines[at].strip():
        lines.pop(at)
    lines[at:at] = [".. code-block:: text", "   :caption: Signature line (checked types in front)",
                    "   :class: velmor-signature-line", "",
                    "   " + line, ""]


def register_stubs(app) -> None:
    """The stubs as the native modules' source, for autodoc's analyzer."""
    for name in MODULES:
        module = importlib.import_module(name)
        stub = stub_of(module)
        if stub.exists():
            ModuleAnalyzer.cache["module", name] = ModuleAnalyzer.for_file(stub, name)


def _resolves(module_name: str, path: str) -> bool:
    try:
        obj = importlib.import_module(module_name)
    except ImportError:
        return False
    for part in path.split("."):
        obj = getattr(obj, part, None)
        if obj is None:
            return False
    return True


def _qualified(target: str, module_name: str | None) -> str:
    """A bare name as the module that uses it holds it: `BytesIO` in objstore is `io.BytesIO`."""
    if "." in target or module_name is None:
        return target
    try:
        value = getattr(importlib.import_module(module_name), target)
    except (ImportError, AttributeError):
        return target
    owner = getattr(value, "__module__", None)
    if not isinstance(value, type) or not owner or owner.startswith("velmor_data"):
        return target
    # Where users import it from: io, not _io; pandas, not pandas.core.frame.
    for public in (owner.split(".")[0].lstrip("_"), owner):
        try:
            if getattr(importlib.import_module(public), target, None) is value:
                return f"{public}.{target}"
        except ImportError:
            continue
    return target


def link_outside(app, env, node, contnode):
    """Links to pandas' and Python's own reference pages, for the names they document.

    `pd.X` or `pandas.X` (as the annotations write them) go to pandas' page
    for X, `dt.X` to the datetime module's; a name of the standard library (`abc.ABC`, a base class, or
    `BytesIO` that a stub imports from io) to its module's page. Any other
    missing target stays a warning.
    """
    if node.get("refdomain") != "py" or node.get("reftype") not in ("class", "obj", "data", "exc", "func"):
        return None
    target = _qualified(node.get("reftarget", ""), node.get("py:module"))
    module_name, _, path = target.partition(".")
    if not path:
        return None
    if module_name == "dt":  # the stubs' `import datetime as dt`
        module_name, target = "datetime", "datetime." + path
    if module_name in ("pd", "pandas") and _resolves("pandas", path):
        uri, title = PANDAS_API.format(path), f"pandas.{path}"
    elif module_name in sys.stdlib_module_names and _resolves(module_name, path):
        uri, title = PYTHON_API.format(module_name, target), target
    else:
        return None
    ref = nodes.reference("", "", internal=False, refuri=uri, reftitle=title)
    ref += contnode
    return ref


class LinkApiNames(SphinxPostTransform):
    """In the guides, code that names an entry of the API reference links to it.

    `read_from_s3`, `read_from_s3(p, "csv")`, `SPLC.bucket` or a full dotted
    name: a name that one entry alone has (module constants such as
    SHOW_WARNINGS, which several modules hold, stay plain text).
    """

    default_priority = 50
    builders = ("html", "dirhtml", "singlehtml")

    def run(self, **kwargs) -> None:
        if self.env.docname.startswith("api/"):
            return
        targets = self._targets()
        for literal in list(self.document.findall(nodes.literal)):
            if isinstance(literal.parent, (nodes.reference, nodes.literal_block)) or "xref" in literal["classes"]:
                continue
            match = re.match(r"([A-Za-z_][\w.]*)(?:\(|$)", literal.astext())
            entry = targets.get(match[1]) if match else None
            if entry is None:
                continue
            docname, node_id = entry
            uri = self.app.builder.get_relative_uri(self.env.docname, docname) + "#" + node_id
            ref = nodes.reference("", "", internal=True, refuri=uri, reftitle=node_id)
            literal.replace_self(ref)
            ref += literal

    def _targets(self) -> dict[str, tuple[str, str]]:
        entries = self.env.get_domain("py").objects
        by_name: dict[str, list[tuple[str, str]]] = {}
        for fullname, entry in entries.items():
            if entry.objtype == "module":
                continue
            module = next((m for m in (*MODULES, "velmor_data.fields") if fullname.startswith(m + ".")), None)
            if module is None:
                continue
            for name in {fullname, fullname[len(module) + 1:]}:
                by_name.setdefault(name, []).append((entry.docname, entry.node_id))
        return {name: found[0] for name, found in by_name.items() if len(found) == 1}


def setup(app):
    app.add_directive("velmor-module", VelmorModule)
    app.add_post_transform(LinkApiNames)
    app.connect("builder-inited", register_stubs)
    app.connect("autodoc-process-docstring", drop_type_docstrings)
    app.connect("autodoc-process-docstring", show_signature_line)
    app.connect("missing-reference", link_outside)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
