"""The .pyi stubs: made from the modules as built, true to their signatures, read by mypy."""

import ast
import importlib
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import make_stubs  # noqa: E402

Parameter = inspect.Parameter


def test_committed_stubs_are_the_generated_ones():
    generated = make_stubs.generate()
    assert sorted(generated) == sorted(make_stubs.stub_path(m) for m in make_stubs.MODULES)
    for path, text in generated.items():
        assert path.exists(), f"{path.relative_to(ROOT)} is missing: run tools/make_stubs.py"
        assert path.read_text() == text, f"{path.relative_to(ROOT)} is stale: run tools/make_stubs.py"
    assert (make_stubs.PACKAGE_DIR / "py.typed").exists()


def _stub_defs(module_name):
    """(owner object, name, ast def) for every def of the committed stub."""
    module = importlib.import_module(module_name)
    tree = ast.parse(make_stubs.stub_path(module_name).read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield module, node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield getattr(module, node.name), item.name, item


def _stub_params(node: ast.FunctionDef):
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = [(p, Parameter.POSITIONAL_OR_KEYWORD, d) for p, d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg, Parameter.VAR_POSITIONAL, None))
    out += [(p, Parameter.KEYWORD_ONLY, d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg, Parameter.VAR_KEYWORD, None))
    return out


def _same_annotation(stub_node, runtime) -> bool:
    if stub_node is None or runtime is Parameter.empty or runtime is inspect.Signature.empty:
        return stub_node is None and runtime in (Parameter.empty, inspect.Signature.empty)
    return ast.unparse(stub_node) == ast.unparse(ast.parse(runtime, mode="eval").body)


def _is_overload(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "overload" for d in node.decorator_list)


@pytest.mark.parametrize("module_name", make_stubs.MODULES)
def test_every_stub_def_matches_the_runtime_signature(module_name):
    """Names, kinds and defaults are the function's; so is every annotation it declares.

    Where it declares none, the stub still has one (strict checkers refuse
    untyped calls), from the types table; an overload may narrow what the
    function declares (a format word for its `str`).
    """
    checked = 0
    for owner, name, node in _stub_defs(module_name):
        target = inspect.getattr_static(owner, name)
        func = target.fget if isinstance(target, property) else target
        sig = inspect.signature(func)
        stub = _stub_params(node)
        where = f"{module_name}: {getattr(owner, '__name__', '')}.{name}"
        is_method = isinstance(owner, type) and not isinstance(target, staticmethod)
        assert [p.arg for p, _, _ in stub] == list(sig.parameters), where
        for i, ((arg, kind, default), real) in enumerate(zip(stub, sig.parameters.values())):
            assert kind == real.kind, f"{where}({arg.arg}) kind"
            if real.annotation is not Parameter.empty and not _is_overload(node):
                assert _same_annotation(arg.annotation, real.annotation), f"{where}({arg.arg}) annotation"
            assert arg.annotation is not None or (is_method and i == 0), f"{where}({arg.arg}) has no type"
            assert (default is None) == (real.default is Parameter.empty), f"{where}({arg.arg}) default"
            if isinstance(default, ast.Constant) and default.value is not Ellipsis:
                assert default.value == real.default, f"{where}({arg.arg}) default value"
        assert node.returns is not None, f"{where} has no result type"
        if sig.return_annotation is not inspect.Signature.empty and not _is_overload(node):
            assert (_same_annotation(node.returns, sig.return_annotation)
                    or make_stubs._refines(sig.return_annotation, ast.unparse(node.returns))), f"{where} return"
        checked += 1
    assert checked


def test_the_types_table_cannot_contradict_a_signature_line(monkeypatch):
    from velmor_data.from_qmt import ledgerbook

    monkeypatch.setitem(make_stubs.stub_types.STUB_TYPES, "velmor_data.from_qmt.ledgerbook",
                        {"resolve_table": "(name: int) -> str"})
    with pytest.raises(ValueError, match="says 'int' where the signature line says 'str'"):
        make_stubs.stub_def("velmor_data.from_qmt.ledgerbook", "resolve_table", ledgerbook.resolve_table)
    monkeypatch.setitem(make_stubs.stub_types.STUB_TYPES, "velmor_data.from_qmt.ledgerbook",
                        {"resolve_table": "(table: str) -> str"})
    with pytest.raises(ValueError, match="are not the function's"):
        make_stubs.stub_def("velmor_data.from_qmt.ledgerbook", "resolve_table", ledgerbook.resolve_table)
    # A function the table forgets is refused, not written untyped.
    from velmor_data.from_bqia import ecocal

    monkeypatch.setitem(make_stubs.stub_types.STUB_TYPES, "velmor_data.from_bqia.ecocal", {})
    with pytest.raises(ValueError, match="no type for custom_timezone, the result"):
        make_stubs.stub_def("velmor_data.from_bqia.ecocal", "convert_tz", ecocal.convert_tz)


@pytest.mark.parametrize("module_name", make_stubs.MODULES)
def test_every_public_name_of_the_module_is_in_its_stub(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(make_stubs.stub_path(module_name).read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    declared |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        if make_stubs._is_function(value, module_name) or getattr(value, "__module__", None) == module_name:
            assert name in declared, f"{module_name}.{name} is not in the stub"


def _mypy(path: Path):
    # From the repository root: the configuration of pyproject.toml, and
    # velmor_data found where it is installed, with the stubs it carries.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)


def _pyright(path: Path):
    # The file asks for strict mode itself ("# pyright: strict"); the
    # interpreter given is the one whose site-packages hold velmor_data.
    # The wheel carries pyright itself; the warning about a newer release
    # would ask PyPI first.
    pyright = Path(sys.executable).with_name("pyright")
    env = {**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}
    return subprocess.run([str(pyright), "--pythonpath", sys.executable, str(path)], cwd=path.parent, env=env,
                          capture_output=True, text=True, timeout=300)


# Wrong uses of the package, each one line, and the words each checker's
# complaint about that line holds.
WRONG_TYPES = [
    ("count: int = resolve_table('Balance')", "Incompatible types in assignment", 'Type "str" is not assignable to declared type "int"'),
    ("QmtBridgeLink(port='6379')", 'Argument "port" to "QmtBridgeLink" has incompatible type',
     'cannot be assigned to parameter "port"'),
    ("frame: pd.DataFrame = read_from_s3('a.bin', 'bytesio')", 'expression has type "BytesIO"',
     'Type "BytesIO" is not assignable to declared type "DataFrame"'),
    ("read_from_s3('a.csv', 'local_file_path').shape", '"None" has no attribute "shape"',
     'Cannot access attribute "shape" for class "None"'),
    ("get_event_metadata(pd.DataFrame(), pre_event_window='5')", 'has incompatible type "str"; expected "int"',
     'cannot be assigned to parameter "pre_event_window"'),
    ("get_intraday_bars({'spx': 'spx index'}).loc", None, None),  # a text is a sequence: accepted
    ("get_roll_config({'es': ('ES', 'Index')})", 'expected "str": "tuple[str, str, int]"',
     'cannot be assigned to parameter "dict_fut"'),
    # Only a strict run refuses this one: both checkers run strict.
    ("def untyped(x): return x", "Function is missing a type annotation", 'Type annotation is missing for parameter "x"'),
]


@pytest.fixture(scope="module")
def wrong_types(tmp_path_factory):
    path = tmp_path_factory.mktemp("typing") / "wrong_types.py"
    path.write_text(
        "# pyright: strict\n"
        "import pandas as pd\n"
        "from velmor_data.from_qmt.ledgerbook import resolve_table\n"
        "from velmor_data.from_qmt.bridge_link import QmtBridgeLink\n"
        "from velmor_data.from_s3.objstore import read_from_s3\n"
        "from velmor_data.from_bqia.barfeed import get_event_metadata, get_intraday_bars, get_roll_config\n"
        + "".join(line + "\n" for line, _, _ in WRONG_TYPES)
    )
    return path


def test_the_typed_example_passes_mypy_strict():
    import velmor_data.from_qmt.ledgerbook as installed

    # mypy must read the stubs of the installed package, not the sources.
    assert "site-packages" in installed.__file__ and Path(installed.__file__).with_name("ledgerbook.pyi").exists()
    done = _mypy(ROOT / "tests" / "typing_example.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_typed_example_passes_pyright_strict():
    done = _pyright(ROOT / "tests" / "typing_example.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_each_checker_catches_the_wrong_types(checker, wrong_types):
    done = (_mypy if checker == "mypy" else _pyright)(wrong_types)
    assert done.returncode == 1, done.stdout + done.stderr
    first = 7  # the first line of WRONG_TYPES in the file
    for i, (line, mypy_says, pyright_says) in enumerate(WRONG_TYPES):
        says = mypy_says if checker == "mypy" else pyright_says
        marker = f"wrong_types.py:{first + i}:"
        complaints = [out for out in done.stdout.splitlines() if marker in out]
        if says is None:
            assert not complaints, f"{line}: {complaints}"
        else:
            assert any(says in c for c in complaints), f"{line}: {says!r} not in\n{done.stdout}"

