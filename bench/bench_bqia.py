"""ecocal and barfeed against the same steps written in plain Python, over the
same stand-ins (the BQL and intraday stand-ins in standins/).

Large inputs, few loops: each case is one call of a few hundred milliseconds
or more, so the figures are best-of-rounds of single calls. Quick runs take
a tenth of each size (a fiftieth of the bars).
"""
import pathlib
import sys

import pandas as pd

import common
from common import QUICK, compare

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))
sys.path.insert(0, str(ROOT / "tests"))
import bloomberg.bquant.intraday as bqia  # noqa: E402
import bql  # noqa: E402
import bqia_reference as ref  # noqa: E402
import reference_data  # noqa: E402
from velmor_data.from_bqia import barfeed, ecocal  # noqa: E402

NY = "America/New_York"


class BigCalendarService(bql.Service):
    """Answers one year's calendar request with a frame of ``rows`` releases."""

    def __init__(self, rows):
        super().__init__()
        stamps = pd.Timestamp("2023-01-02 08:30") + pd.to_timedelta(range(rows), unit="min") * 5
        self.frame = pd.DataFrame({
            "EVENT_NAME": [f"event {i % 400}" for i in range(rows)],
            "RELEASE_DATE_TIME": stamps + pd.to_timedelta([(i * 7) % 60 for i in range(rows)], unit="s"),
            "ACTUAL": [float(i % 13) for i in range(rows)],
            "TIMEZONE": "GMT+08:00",
        }, index=pd.Index(["US"] * rows, name="ID"))

    def _price_frame(self, ids, column, item):
        return pd.DataFrame({"DATE": [pd.Timestamp("2023-06-01")]}, index=pd.Index(["JPY Curncy"], name="ID"))

    def _calendar_frame(self, ids, item, preferences):
        return self.frame


def event_calendar(events):
    times = pd.Timestamp("2024-06-03 08:30", tz=NY) + pd.to_timedelta(range(events), unit="h") * 7
    return pd.DataFrame({"EVENT_NAME": [f"event {i % 50}" for i in range(events)],
                         "event_datetime": times, "ACTUAL": 1.0},
                        index=pd.Index(["US"] * events, name="ID"))


def run():
    saved = common.ROUNDS
    common.ROUNDS = min(3, saved)
    scale = 10 if QUICK else 1
    try:
        rows = []
        service = BigCalendarService(100_000 // scale)
        ns = {"ecocal": ecocal, "ref": ref, "bql": bql, "bq": service, "barfeed": barfeed}
        rows.append(compare(f"get_eco_calendar_data {100_000 // scale:,} rows, tz",
                            "ecocal.get_eco_calendar_data(bq, 'US', '2023-01-01', '2023-12-31', event_timezone='Asia/Tokyo')",
                            "ref.get_eco_calendar_data(bql, bq, 'US', '2023-01-01', '2023-12-31', event_timezone='Asia/Tokyo')",
                            ns, loops=1))

        ns["cal"] = event_calendar(2_000 // scale)
        rows.append(compare(f"get_event_metadata {2_000 // scale:,} events", "barfeed.get_event_metadata(cal)",
                            "ref.get_event_metadata(cal)", ns, loops=1))

        bqia.reset()
        secs = {f"s{i}": (s.parsekey, "") for i, s in enumerate(reference_data.SECURITIES[:10])}
        bars = barfeed.get_intraday_bars(secs, start="2024-01-02", end="2024-01-31" if QUICK else "2024-06-28", tz=NY,
                                         add_description=False)
        bars = bars.iloc[:20_000 if QUICK else 1_000_000].reset_index(drop=True)
        ns["bars"] = bars
        ns["cal2"] = ecocal.get_eco_calendar_data(bql.Service(), "US", "2024-01-01", "2024-12-31", event_timezone=NY)
        rows.append(compare(f"filter_bars_around_events {len(bars):,} bars", "barfeed.filter_bars_around_events(bars, cal2)",
                            "ref.filter_bars_around_events(bars, cal2)", ns, loops=1))

        many = tuple(reference_data.Security(f"T{i} US Equity" if i % 3 else f"C{i} Curncy", f"T{i}", "US", "Equity",
                                             f"BBG{i:08d}X", f"N{i}") for i in range(10_000 // scale))
        big = bql.Service(reference_data.DEFAULT.with_changes(securities=many))
        ns.update(big=big, ids=[s.parsekey for s in many])
        saved_bq = ecocal.bq
        ecocal.bq = big
        try:
            rows.append(compare(f"get_id_to_figi_mapping {10_000 // scale:,} ids", "ecocal.get_id_to_figi_mapping(ids)",
                                "ref.get_id_to_figi_mapping(bql, big, ids)", ns, loops=1))
        finally:
            ecocal.bq = saved_bq
        return "ecocal / barfeed vs the same steps in Python", rows
    finally:
        common.ROUNDS = saved
