"""Hypothesis strategies for the columns and frames users hand the package.

What a fast path reads depends on how a column is stored, not only on its
values: texts come as pandas' default `str` (pyarrow `large_string`, NaN for
missing), `string[pyarrow]` (pd.NA), `string[python]`, objects, categoricals
or plain pyarrow arrays, and any arrow array may be a slice of a bigger one
(its buffers start at an offset) or several chunks. Times come in every unit,
naive or in any kind of zone, near the hours a zone skips or repeats, and on
either side of the century days that are not leap days. Frames come with
repeated labels, MultiIndex levels that hold values no row uses, and flags
that are not the defaults. Each strategy here draws one such choice; the
values are the test's own.
"""
import dataclasses
import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pyarrow as pa
import pytz
from hypothesis import strategies as st

# --- texts ------------------------------------------------------------------------------------

TEXT_KINDS = ("str", "string[pyarrow]", "string[python]", "object", "object of a str subclass", "category",
              "arrow string", "arrow large_string")
# whole: one buffer from its start; sliced: the values start (and end) inside a bigger array;
# chunked: several arrow chunks, each possibly a slice. Kinds without arrow buffers take the
# same choice as a view into a bigger array (objects, python strings) or as unused categories.
LAYOUTS = ("whole", "sliced", "chunked")
PAD = "1999-01-01"   # what a slice leaves out in front of the values: a text a reader could take


def _arrow_chunks(values, kind, layout, cut):
    kind = pa.string() if kind == "arrow string" else pa.large_string()
    if layout == "whole":
        return pa.chunked_array([pa.array(values, kind)], kind)
    if layout == "sliced":
        return pa.chunked_array([pa.array([PAD] * cut + values + [PAD], kind).slice(cut, len(values))], kind)
    at = min(cut, len(values))   # chunked: the second chunk a slice of its own
    first, rest = values[:at], values[at:]
    return pa.chunked_array([pa.array(first, kind), pa.array([PAD] + rest, kind).slice(1)], kind)


class Text(str):
    """A text of a class of its own, as some readers and user code make them."""


@dataclasses.dataclass(frozen=True)
class Texts:
    """Makes an array of texts (None for a missing one) in one storage and layout."""
    kind: str
    layout: str
    cut: int = 1

    def __call__(self, values):
        values = list(values)
        kind, layout = self.kind, self.layout
        if kind in ("str", "string[pyarrow]"):
            dtype = pd.StringDtype("pyarrow", na_value=np.nan if kind == "str" else pd.NA)
            return pd.arrays.ArrowStringArray(_arrow_chunks(values, "arrow large_string", layout, self.cut),
                                              dtype=dtype)
        if kind.startswith("arrow "):
            return pd.arrays.ArrowExtensionArray(_arrow_chunks(values, kind, layout, self.cut))
        if kind == "category":
            used = list(dict.fromkeys(v for v in values if v is not None))
            if layout == "whole":
                return pd.Categorical(values)
            # categories no value uses, and not in sorted order
            categories = [PAD, *(c for c in reversed(used) if c != PAD)]
            return pd.Categorical(values, categories=pd.Index(categories, dtype="str"))
        padded = [PAD] * (self.cut if layout != "whole" else 0)
        if kind == "object of a str subclass":   # equal to the texts, but not exactly str
            values = [None if v is None else Text(v) for v in values]
            kind = "object"
        if kind == "object":
            return np.array(padded + values + [PAD], dtype=object)[len(padded):len(padded) + len(values)]
        return pd.array(padded + values, dtype=pd.StringDtype("python"))[len(padded):]

    def __repr__(self):
        return f"Texts({self.kind!r}, {self.layout!r}, cut={self.cut})"


def texts(kinds=TEXT_KINDS):
    """A Texts maker: storage, layout and where a slice or chunk starts."""
    return st.builds(Texts, st.sampled_from(kinds), st.sampled_from(LAYOUTS), st.integers(1, 3))


# --- times ------------------------------------------------------------------------------------

UNITS = ("s", "ms", "us", "ns")
_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
NY, LONDON, LORD_HOWE = "America/New_York", "Europe/London", "Australia/Lord_Howe"
# A zone whose offset had seconds until 1972 (-00:44:30): a wall clock's seconds there are not the
# instant's.
MONROVIA = "Africa/Monrovia"
ZONES = (
    None, "UTC", NY, LONDON, LORD_HOWE, "Asia/Kolkata",
    pytz.utc, pytz.timezone(NY), pytz.timezone(LONDON), pytz.timezone(LORD_HOWE), pytz.FixedOffset(-210),
    zoneinfo.ZoneInfo(NY), datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=5, minutes=45)),
    pytz.timezone(MONROVIA),
)
# Instants (UTC) where zones skip or repeat an hour (New York, London; Lord Howe's half hour),
# the century days around a February 29 that is not there (1900, 2100) and one that is (2000),
# the epoch (negative ticks just before it), and days a nanosecond unit cannot hold.
MOMENTS = (
    "2024-03-10 07:00", "2024-11-03 06:00", "2024-03-31 01:00", "2024-10-27 01:00", "2024-04-06 15:00",
    "2024-10-05 15:30", "1900-02-28 23:30", "1900-03-01 00:00", "2100-02-28 23:30", "2100-03-01 00:00",
    "2000-02-29 12:00", "1970-01-01 00:00", "2024-06-03 08:30",
)
WIDE_MOMENTS = ("1600-02-29 12:00", "1500-03-01 00:00", "2300-02-28 23:30", "1000-01-01 00:00")
# Wall times (naive) in the hours New York and London skip or repeat.
WALL_MOMENTS = ("2024-03-10 02:00", "2024-11-03 01:00", "2024-03-31 01:00", "2024-10-27 01:00")
SHIFTS = (0, 1, -1, 30, 59, 60, -60, 1799, 1800, -1800, 3599, 3600, 3601, -3600, 5400, -5400)


@st.composite
def times(draw, size, unit=None, zone=dataclasses.MISSING, nat=True, wide=True, wall=None):
    """A DatetimeIndex of `size` values in one unit and zone (both drawn unless given): instants
    near MOMENTS (wall times near WALL_MOMENTS too when naive), a few seconds to an hour and a
    half off, with fractions the unit can hold, NaT now and then."""
    unit = unit or draw(st.sampled_from(UNITS))
    zone = draw(st.sampled_from(ZONES)) if zone is dataclasses.MISSING else zone
    naive = zone is None if wall is None else wall
    moments = MOMENTS + (WIDE_MOMENTS if wide and unit != "ns" else ()) + (WALL_MOMENTS if naive else ())
    per = _PER_SECOND[unit]
    ticks = []
    for _ in range(size):
        if nat and draw(st.integers(0, 9)) == 0:
            ticks.append(np.iinfo(np.int64).min)
            continue
        base = pd.Timestamp(draw(st.sampled_from(moments))).as_unit("s")._value
        shift = draw(st.sampled_from(SHIFTS) | st.integers(-5400, 5400))
        part = draw(st.sampled_from([0, 0, per // 2, per - 1]) | st.integers(0, per - 1)) if per > 1 else 0
        ticks.append((base + shift) * per + part)
    values = pd.DatetimeIndex(np.array(ticks, dtype="int64").view(f"M8[{unit}]"))
    if zone is not None:
        values = values.tz_localize("UTC").tz_convert(zone)
    return values


# How a column holds its times: datetime64 (naive or with a zone dtype), Timestamps as objects
# (a column pandas could not type, or one built from Python values), or pyarrow timestamps (a
# frame read with dtype_backend="pyarrow").
TIME_STORAGES = ("datetime64", "datetime64", "objects", "arrow")


def stored_times(values, storage):
    """The DatetimeIndex `values` as a column of that storage holds them."""
    if storage == "objects":
        return pd.array(list(values), dtype=object)
    if storage == "arrow":
        return pd.arrays.ArrowExtensionArray(pa.array(pd.Series(values)))
    return values.array


# --- shapes -----------------------------------------------------------------------------------

@st.composite
def row_labels(draw, size):
    """A frame's row labels: the default range, another range, repeated integers or repeated texts."""
    kind = draw(st.sampled_from(["default", "range", "repeated", "texts"]))
    if kind == "default":
        return pd.RangeIndex(size)
    if kind == "range":
        return pd.RangeIndex(10, 10 + 2 * size, 2)
    labels = draw(st.lists(st.integers(0, 3), min_size=size, max_size=size))
    return pd.Index(labels) if kind == "repeated" else pd.Index([f"r{v}" for v in labels])


FLAGS = st.sampled_from([{}, {"allows_duplicate_labels": False}])


def flagged(frame, flags):
    """The frame with those flags, where its labels allow them (else as it is)."""
    if not flags:
        return frame
    try:
        return frame.set_flags(**flags)
    except pd.errors.DuplicateLabelError:
        return frame


@st.composite
def level(draw, used, texts=None):
    """A MultiIndex level holding the `used` values (unique, not None) and, now and then, values
    no row uses, in sorted or drawn order; the texts of a text level in the storage `texts` makes.
    Returns the level and, for each used value, its position in it."""
    unused = draw(st.lists(st.sampled_from([PAD, "2024-02-30", "zz", "0999-12-31"]), max_size=2, unique=True))
    is_text = all(isinstance(v, str) for v in used)
    if is_text:
        unused = [u for u in unused if u not in used]
    elif used and all(isinstance(v, pd.Timestamp) for v in used):   # a day away from every used time
        later = used[0] + pd.Timedelta(days=400)
        unused = [later] if unused and later not in used else []
    else:
        unused = []
    values = list(used) + unused
    if draw(st.booleans()):
        try:
            values = sorted(values)
        except TypeError:
            pass
    else:
        values = draw(st.permutations(values))
    where = {v: i for i, v in enumerate(values)}
    if is_text and texts is not None and texts.kind != "category":
        made = pd.Index(texts(values))
    else:
        made = pd.Index(values)
        if isinstance(made, pd.DatetimeIndex) and values:   # the unit the values have, not one inferred
            made = made.as_unit(values[0].unit)
    return made, [where[v] for v in used]


@st.composite
def multi_index(draw, columns, names, text_storage=None):
    """A MultiIndex whose rows hold `columns` (one list per level; None is a missing value), made
    from its levels and codes as pandas keeps them after a slice or a filter: levels with unused
    values, unsorted, texts in the storage `text_storage` draws (one per level)."""
    levels, codes = [], []
    for values in columns:
        used = list(dict.fromkeys(v for v in values if v is not None))
        storage = draw(text_storage) if text_storage is not None else None
        made, places = draw(level(used, storage))
        place = dict(zip(used, places))
        levels.append(made)
        codes.append([-1 if v is None else place[v] for v in values])
    return pd.MultiIndex(levels=levels, codes=codes, names=list(names))
