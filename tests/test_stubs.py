"""The .pyi stubs: made from the modules as built, true to their signatures, read by mypy."""

import ast
import importlib
import inspect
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


@pytest.mark.parametrize("module_name", make_stubs.MODULES)
def test_every_stub_def_matches_the_runtime_signature(module_name):
    checked = 0
    for owner, name, node in _stub_defs(module_name):
        target = inspect.getattr_static(owner, name)
        func = target.fget if isinstance(target, property) else target
        sig = inspect.signature(func)
        stub = _stub_params(node)
        where = f"{module_name}: {getattr(owner, '__name__', '')}.{name}"
        assert [p.arg for p, _, _ in stub] == list(sig.parameters), where
        for (arg, kind, default), real in zip(stub, sig.parameters.values()):
            assert kind == real.kind, f"{where}({arg.arg}) kind"
            assert _same_annotation(arg.annotation, real.annotation), f"{where}({arg.arg}) annotation"
            assert (default is None) == (real.default is Parameter.empty), f"{where}({arg.arg}) default"
            if isinstance(default, ast.Constant) and default.value is not Ellipsis:
                assert default.value == real.default, f"{where}({arg.arg}) default value"
        assert _same_annotation(node.returns, sig.return_annotation), f"{where} return"
        checked += 1
    assert checked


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
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(path)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)


def test_mypy_passes_on_the_typed_example_and_catches_a_wrong_type(tmp_path):
    import velmor_data.from_qmt.ledgerbook as installed

    # mypy must read the stubs of the installed package, not the sources.
    assert "site-packages" in installed.__file__ and Path(installed.__file__).with_name("ledgerbook.pyi").exists()
    done = _mypy(ROOT / "tests" / "typing_example.py")
    assert done.returncode == 0, done.stdout + done.stderr

    wrong = tmp_path / "wrong_types.py"
    wrong.write_text(
        "from velmor_data.from_qmt.ledgerbook import resolve_table\n"
        "from velmor_data.from_qmt.bridge_link import QmtBridgeLink\n"
        "count: int = resolve_table('Balance')\n"
        "QmtBridgeLink(port='6379')\n"
    )
    done = _mypy(wrong)
    assert done.returncode == 1, done.stdout
    assert 'wrong_types.py:3: error: Incompatible types in assignment (expression has type "str"' in done.stdout
    assert "wrong_types.py:4: error: Argument \"port\" to \"QmtBridgeLink\" has incompatible type" in done.stdout
