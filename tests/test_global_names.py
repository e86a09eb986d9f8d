"""A name a function body uses is looked up when it is used: first in its
module's namespace, then in the built-ins. Binding a built-in's or an
exception class's name in a module changes what that module's functions do,
as it would for a module written in Python, and deleting the binding again
brings the built-in back."""
import builtins
import importlib

import pandas as pd
import pytest

YAHOO_INTERVALS = "['15M', '1H', '1M', '2M', '30M', '5M', '60M', '90M']"


class Shadow(Exception):
    """Stands where a module's Python names a built-in exception class."""


def reversed_sorted(iterable):
    return sorted(iterable, reverse=True)


def no_int(x):
    raise Shadow(f"int({x!r})")


def event_calendar():
    return pd.DataFrame({"EVENT_NAME": ["NFP"],
                         "event_datetime": [pd.Timestamp("2024-06-07 08:30", tz="America/New_York")],
                         "ACTUAL": [1.0]}, index=pd.Index(["US"], name="ID"))


def bridge_link_nan_wait(m):
    # int(wait) comes before any Redis command, so no server is needed
    return m.QmtBridgeLink("127.0.0.1", 1, key_prefix="t:names").call("ping", timeout=float("nan"))


def ticker_query(m):
    class RecordingService:  # the query text is what the function makes
        def execute(self, query):
            raise Shadow(query)
    return m.ticker_to_figi(["A", "B"], RecordingService())


CASES = [
    # module, name, bound to, call, outcome with the built-in, outcome with the binding
    ("velmor_data._clockwork", "ValueError", Shadow, lambda m: m.yf_interval_for_freq("1D"),
     (ValueError, f"Unsupported intraday freq `1D` for Yahoo. Allowed: {YAHOO_INTERVALS}"),
     (Shadow, f"Unsupported intraday freq `1D` for Yahoo. Allowed: {YAHOO_INTERVALS}")),
    ("velmor_data._clockwork", "sorted", reversed_sorted, lambda m: m.yf_interval_for_freq("1d"),
     (ValueError, f"Unsupported intraday freq `1d` for Yahoo. Allowed: {YAHOO_INTERVALS}"),
     (ValueError, "Unsupported intraday freq `1d` for Yahoo. Allowed: "
                  "['90M', '60M', '5M', '30M', '2M', '1M', '1H', '15M']")),
    ("velmor_data._clockwork", "dict", lambda m: "one zone", lambda m: m.summarize_exchange_tz_meta({"A": "x", "B": "y"}),
     ("returned", {"A": "x", "B": "y"}), ("returned", "one zone")),
    ("velmor_data._clockwork", "str", lambda z: f"zone {z}", lambda m: m.lookup_ticker_exchange_tz("A", "Asia/Tokyo"),
     ("returned", "Asia/Tokyo"), ("returned", "zone Asia/Tokyo")),
    ("velmor_data.coerce", "sorted", reversed_sorted,
     lambda m: m.map_px_fields_to_vendor(["PX_X"], {"PX_A": "a", "PX_B": "b"}),
     (ValueError, "Unsupported field `PX_X`. Allowed: ['PX_A', 'PX_B']"),
     (ValueError, "Unsupported field `PX_X`. Allowed: ['PX_B', 'PX_A']")),
    ("velmor_data.coerce", "ValueError", Shadow, lambda m: m.map_px_fields_to_vendor(("PX_A", "?"), {"PX_A": "a"}),
     (ValueError, "Unsupported field `?`. Allowed: ['PX_A']"), (Shadow, "Unsupported field `?`. Allowed: ['PX_A']")),
    ("velmor_data.from_qmt.ledgerbook", "ValueError", Shadow, lambda m: m.resolve_table("   "),
     (ValueError, "empty dataset / table name"), (Shadow, "empty dataset / table name")),
    ("velmor_data.from_qmt.ledgerbook", "str", lambda c: builtins.str(c).lower(),
     lambda m: m.field_list_for_tables(["ASHAREBALANCESHEET"], ["TOT_ASSETS"]),
     ("returned", []), ("returned", ["ASHAREBALANCESHEET.tot_assets"])),
    ("velmor_data.from_s3.objstore", "ValueError", Shadow, lambda m: m.read_from_s3("x", "bogus"),
     (ValueError, 'data_format="bogus" is not valid. Only ("pickle", "csv", "csv.gz", "xlsx") are allowed.'),
     (Shadow, 'data_format="bogus" is not valid. Only ("pickle", "csv", "csv.gz", "xlsx") are allowed.')),
    ("velmor_data.from_s3.cloud_sets", "type", lambda x: str, ticker_query,
     (Shadow, "get(ID_BB_GLOBAL) for(['A', 'B'])"), (Shadow, "get(ID_BB_GLOBAL) for([['A', 'B']])")),
    ("velmor_data.from_bqia.ecocal", "int", lambda text: builtins.int(text) - 1, lambda m: m.convert_tz("GMT+08:00").zone,
     ("returned", "Etc/GMT-8"), ("returned", "Etc/GMT-7")),
    ("velmor_data.from_bqia.barfeed", "range", lambda a, b: range(a, b, 2),
     lambda m: m.get_event_metadata(event_calendar(), -2, 2)["time_diff"].tolist(),
     ("returned", [-2, -1, 0, 1, 2]), ("returned", [-2, 0, 2])),
    ("velmor_data.from_qmt.bridge_link", "int", no_int, bridge_link_nan_wait,
     (ValueError, "cannot convert float NaN to integer"), (Shadow, "int(nan)")),
]


def outcome(call, module):
    try:
        return "returned", call(module)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)


@pytest.mark.parametrize("module_name, name, bound, call, builtin_outcome, bound_outcome", CASES,
                         ids=[f"{c[0].rsplit('.', 1)[1]}.{c[1]}" for c in CASES])
def test_binding_a_builtin_name_in_a_module_is_seen(module_name, name, bound, call, builtin_outcome, bound_outcome):
    module = importlib.import_module(module_name)
    assert name not in vars(module)
    assert outcome(call, module) == builtin_outcome
    setattr(module, name, bound)
    try:
        assert outcome(call, module) == bound_outcome
    finally:
        delattr(module, name)
    assert outcome(call, module) == builtin_outcome
