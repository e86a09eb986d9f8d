"""Runs every bench/bench_*.py and prints their tables.

Each file defines ``run()`` returning ``(title, rows)`` built with
``common.compare``. Figures are ratios measured side by side; nothing here
passes or fails.
"""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import print_rows  # noqa: E402


def main(selected):
    for path in sorted(HERE.glob("bench_*.py")):
        name = path.stem
        if selected and name not in selected and name[len("bench_"):] not in selected:
            continue
        mod = importlib.import_module(name)
        title, rows = mod.run()
        print_rows(title, rows)


if __name__ == "__main__":
    main(sys.argv[1:])
