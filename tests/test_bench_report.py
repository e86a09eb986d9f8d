"""The benchmark report's verdicts (bench/report.py), on made-up rows: a row
is met when its speed-up reaches its goal, an area only when every row of it
is (and its mean, where it sets one), and the goals are the README's."""

import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

import report  # noqa: E402
import run  # noqa: E402


def row(area, case, speedup, **extra):
    """A row whose reference took `speedup` times as long as ours."""
    return {"area": area, "case": case, "ours": 100.0, "ref": 100.0 * speedup, **extra}


def verdicts(rows):
    judged, areas = report.judge(rows)
    return [r["met"] for r in judged], {a["area"]: a for a in areas}


def test_an_area_with_one_row_short_of_its_goal_is_not_met_however_good_the_rest():
    rows = [row("calendar and event windows (pandas)", "fast", 40.0),
            row("calendar and event windows (pandas)", "also fast", 13.0),
            row("calendar and event windows (pandas)", "slow", 0.6),
            row("objstore on S3", "read", 1.0),
            row("objstore on S3", "peak memory", 0.97, unit="MiB")]
    met, areas = verdicts(rows)
    assert met == [True, True, False, True, True]
    calendar = areas["calendar and event windows (pandas)"]
    assert (calendar["met"], calendar["rows_met"], calendar["rows"]) == (False, 2, 3)
    assert (calendar["worst_case"], calendar["worst_speedup"]) == ("slow", pytest.approx(0.6))
    assert "mean" not in calendar  # unlike cases: no mean is taken
    assert areas["objstore on S3"]["met"] is True
    lines = report.summary_lines(list(areas.values()))
    assert lines[1].startswith("  calendar and event windows (pandas)") and lines[1].endswith("NO")
    assert lines[2].endswith("yes") and lines[-1].startswith("  1 of 2 areas met")


@pytest.mark.parametrize("speedups, extra, met", [
    ([3.0, 3.0, 3.0], {}, True),
    ([3.0, 3.0, 1.1], {}, False),         # one row below 1.2x, the mean well above 2.6x
    ([1.3, 1.3, 1.3], {}, False),         # every row above 1.2x, the mean below 2.6x
    ([3.0, 3.0, 1.25], {"case": "make_velmor_meta (3 keywords)"}, False),  # its own goal is 1.3x
])
def test_pure_functions_need_every_row_and_the_mean(speedups, extra, met):
    rows = [row("small pure functions", f"f{i}", s) for i, s in enumerate(speedups)]
    rows[-1].update(extra)
    _, areas = verdicts(rows)
    assert areas["small pure functions"]["met"] is met


def test_the_mean_leaves_out_a_repeated_measurement_and_a_row_marked_out_of_it():
    pandas_row = "round_event_datetime, Timestamp (pandas-bound)"
    rows = [row("pure helpers of cloud_sets and ecocal", "a", 3.0),
            row("pure helpers of cloud_sets and ecocal", "b", 3.0),
            row("pure helpers of cloud_sets and ecocal", "a", 3.0, again="another table"),
            row("pure helpers of cloud_sets and ecocal", pandas_row, 0.97)]
    met, areas = verdicts(rows)
    helpers = areas["pure helpers of cloud_sets and ecocal"]
    assert met[3] is True and rows[3]["case"] == pandas_row  # held to 0.95x, not 1.1x
    assert (helpers["mean_of"], helpers["mean"], helpers["met"]) == (2, pytest.approx(3.0), True)


def test_a_row_of_an_area_without_a_goal_is_refused():
    with pytest.raises(KeyError, match="no goal"):
        report.judge([row("somewhere else", "x", 2.0)])


def test_every_bench_file_has_an_area_with_a_goal():
    stems = {p.stem for p in (ROOT / "bench").glob("bench_*.py")}
    assert stems == set(run.FILE_AREAS)
    assert set(run.FILE_AREAS.values()) <= set(report.AREAS)


def test_the_readme_states_the_goals_the_report_holds_rows_to():
    text = (ROOT / "README.md").read_text()
    start = text.index("| Area | Goal |")
    table = {}
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        area, goal = (c.strip() for c in line.strip().strip("|").split("|"))
        table[area] = goal
    assert table == {area: goal for area, goal, *_ in report.GOALS}


@pytest.mark.parametrize("value, shown", [(0.667, "0.667x"), (1.0, "1.00x"), (13.72, "13.7x"), (2500.0, "2500x"),
                                          (0.004, "0.004x"), (None, "-")])
def test_speedups_print_to_three_figures_so_none_reads_zero(value, shown):
    assert report.fmt_speedup(value) == shown


# (speed-up, goal, the two sides' spreads) -> verdict. The goal's margin is
# its distance from 1.00x: 5% for "within 5%", 0 for "at least as fast".
@pytest.mark.parametrize("figure, goal, spreads, verdict", [
    (0.90, 0.95, (0.16, 0.10), "noisy"),   # ±26% around a 5% margin: cannot tell
    (0.90, 0.95, (0.02, 0.01), "NO"),      # short by more than the rounds scatter
    (0.50, 0.95, (0.20, 0.23), "NO"),      # scattered, but the goal lies beyond the scatter
    (0.98, 1.00, (0.02, 0.01), "noisy"),   # any scatter is wider than a 1.00x goal's margin
    (1.10, 1.20, (0.05, 0.05), "NO"),      # a 20% margin: 10% of scatter tells
    (0.96, 0.95, (0.40, 0.40), "yes"),
    (0.90, 0.95, (None, None), "NO"),      # a peak memory has no spread
])
def test_a_row_short_of_its_goal_within_a_scatter_wider_than_the_margin_is_noisy(figure, goal, spreads, verdict):
    assert report.verdict_of(figure, goal, report.spread_of({"ours_spread": spreads[0], "ref_spread": spreads[1]})) \
        == verdict


def test_an_area_short_only_of_noisy_rows_is_noisy_and_said_so():
    area = "objstore on S3"
    rows = [row(area, "read", 1.0, ours_spread=0.01, ref_spread=0.01),
            row(area, "write", 0.90, ours_spread=0.16, ref_spread=0.2)]
    met, areas = verdicts(rows)
    assert met == [True, False]
    assert (areas[area]["verdict"], areas[area]["rows_noisy"]) == ("noisy", 1)
    lines = report.summary_lines(list(areas.values()))
    assert lines[1].endswith("noisy") and "1 noisy" in lines[-1]
    rows.append(row(area, "list", 0.5, ours_spread=0.01, ref_spread=0.01))
    assert verdicts(rows)[1][area]["verdict"] == "NO"


def test_a_case_is_reported_once_whichever_table_measures_it_again():
    shown = {}
    first, _ = run.unique_rows([{"area": "a", "case": "f(1)", "table": "T1"}], shown)
    kept, left_out = run.unique_rows([{"area": "a", "case": "f(1)", "table": "T2"},
                                      {"area": "a", "case": "f(1), renamed", "table": "T2", "again": "bench_x"},
                                      {"area": "b", "case": "f(1)", "table": "T2"}], shown)
    assert [r["case"] for r in first] == ["f(1)"]
    assert [(r["area"], r["case"]) for r in kept] == [("b", "f(1)")]
    assert left_out == ["f(1) (in T1)", "f(1), renamed (in bench_x)"]


def test_the_run_records_what_it_ran_on_and_writes_no_nan():
    import json

    import numpy
    import pandas

    import common

    env = common.environment()
    assert (env["pandas"], env["numpy"]) == (pandas.__version__, numpy.__version__)
    assert env["python"] == "%d.%d.%d" % sys.version_info[:3]
    assert env["cpu"] and env["cores"] >= env["usable_cores"] >= 1 and len(env["load_at_start"]) == 3
    header = "\n".join(common.environment_lines(env))
    for word in ("Python", "pandas", "NumPy", "pyarrow", "CPU", "load average at the start"):
        assert word in header
    figures = common.finite_or_none({"rows": [{"ours": float("nan"), "ref": 1.5}]})
    assert json.loads(json.dumps(figures, allow_nan=False)) == {"rows": [{"ours": None, "ref": 1.5}]}
    assert common.fmt_mib(float("nan")) == "-" and common.fmt_mib(2.25) == "2.2 MiB"
