"""The pure helpers of ecocal and cloud_sets against plain-Python twins.

The twins follow the functions' documented steps line by line (convert_tz
with the minutes rule of a half-hour label, as the package keeps it), so both
sides make the same pytz call and the same datetime arithmetic. The pandas
Timestamp case of round_event_datetime is pandas' own addition on both sides:
it is marked, held to a goal of its own and left out of the area's mean.

Everything runs in a child process: importing cloud_sets loads objstore,
which makes its S3 client at load, and that client must not be the one the
S3 benchmarks of the parent process find.
"""
import json
import sys

from common import compare, print_rows, rows_from_child

TWINS = '''
import bisect
from datetime import datetime, timedelta

# ecocal's steps as the differential tests read them.
from bqia_reference import convert_tz, invert_sign as _invert_sign, round_event_datetime


def _on_request_error(*args):
    pass


def get_next_friday(date_string):
    date = datetime.strptime(date_string, "%Y%m%d")
    days_ahead = (4 - date.weekday()) % 7
    if days_ahead == 0:
        days_ahead = 7
    return (date + timedelta(days=days_ahead)).strftime("%Y%m%d")


def find_closest_earlier_date(target_date_str, date_list):
    i = bisect.bisect_right(date_list, target_date_str)
    if i > 0:
        return date_list[i - 1]
    return None


pa = pq = boto3 = object()   # installed, as in the module


def _require_pyarrow():
    if pa is None or pq is None:
        raise ModuleNotFoundError("pyarrow is required")


def _require_boto3():
    if boto3 is None:
        raise ModuleNotFoundError("boto3 is required")
'''

# (name, ours, twin); the "pandas-bound" row has a goal of its own (report.py).
CASES = [
    ("_invert_sign('-')", "ecocal._invert_sign('-')", "py['_invert_sign']('-')"),
    ("_invert_sign('+')", "ecocal._invert_sign('+')", "py['_invert_sign']('+')"),
    ("_invert_sign(None)", "ecocal._invert_sign(None)", "py['_invert_sign'](None)"),
    ("convert_tz('GMT+08:00')", "ecocal.convert_tz('GMT+08:00')", "py['convert_tz']('GMT+08:00')"),
    ("convert_tz('GMT-05:30')", "ecocal.convert_tz('GMT-05:30')", "py['convert_tz']('GMT-05:30')"),
    ("round_event_datetime, 10:15:42", "ecocal.round_event_datetime(WITH_SECONDS)",
     "py['round_event_datetime'](WITH_SECONDS)"),
    ("round_event_datetime, 10:15:00", "ecocal.round_event_datetime(WHOLE_MINUTE)",
     "py['round_event_datetime'](WHOLE_MINUTE)"),
    ("round_event_datetime, round_down=False", "ecocal.round_event_datetime(WITH_SECONDS, False)",
     "py['round_event_datetime'](WITH_SECONDS, False)"),
    ("round_event_datetime, aware, round_down=False", "ecocal.round_event_datetime(AWARE, False)",
     "py['round_event_datetime'](AWARE, False)"),
    ("round_event_datetime, Timestamp (pandas-bound)", "ecocal.round_event_datetime(STAMP)",
     "py['round_event_datetime'](STAMP)"),
    ("_on_request_error(1, 2, 3)", "ecocal._on_request_error(1, 2, 3)", "py['_on_request_error'](1, 2, 3)"),
    ("get_next_friday, a Wednesday", "cs.get_next_friday('20240103')", "py['get_next_friday']('20240103')"),
    ("get_next_friday, a Friday across the year", "cs.get_next_friday('20241227')",
     "py['get_next_friday']('20241227')"),
    ("find_closest_earlier_date, 520 dates", "cs.find_closest_earlier_date('20150617', DATES)",
     "py['find_closest_earlier_date']('20150617', DATES)"),
    ("find_closest_earlier_date, before all", "cs.find_closest_earlier_date('19990101', DATES)",
     "py['find_closest_earlier_date']('19990101', DATES)"),
    ("_require_pyarrow()", "cs._require_pyarrow()", "py['_require_pyarrow']()"),
    ("_require_boto3()", "cs._require_boto3()", "py['_require_boto3']()"),
]


def child():
    import datetime

    import pandas as pd
    import pytz

    from velmor_data.from_bqia import ecocal
    from velmor_data.from_s3 import cloud_sets as cs

    py = {}
    exec(TWINS, py)
    first = datetime.datetime(2010, 1, 1)
    namespace = {
        "ecocal": ecocal, "cs": cs, "py": py,
        "WITH_SECONDS": datetime.datetime(2024, 3, 1, 10, 15, 42),
        "WHOLE_MINUTE": datetime.datetime(2024, 3, 1, 10, 15),
        "AWARE": pytz.timezone("Asia/Tokyo").localize(datetime.datetime(2024, 3, 1, 10, 15, 42)),
        "STAMP": pd.Timestamp("2024-03-01 10:15:42", tz="America/New_York"),
        "DATES": [(first + datetime.timedelta(days=7 * i)).strftime("%Y%m%d") for i in range(520)],
    }
    rows = []
    for name, mine, reference in CASES:
        assert eval(mine, namespace) == eval(reference, namespace), name
        row = compare(name, mine, reference, namespace, loops=20_000 if "pandas" in name else 100_000)
        rows.append(row)
    print(json.dumps(rows))


def run():
    rows = rows_from_child(__file__, "helpers")
    return "pure helpers of ecocal and cloud_sets (ns per call; ref: the same steps in plain Python)", rows


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        child()
    else:
        print_rows(*run())
