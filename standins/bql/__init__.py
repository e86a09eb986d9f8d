"""A stand-in for Bloomberg's ``bql`` package, for tests, benchmarks and the tour.

It accepts the calls the velmor_data modules make and answers with frames of
the shapes they rely on, from ``reference_data``:

    bq = bql.Service()                      # or Service(reference=ReferenceData(...))
    item = bq.data.px_last(dates=bq.func.range("2023-01-01", "2023-12-31"))
    bq.execute(bql.Request("JPY Curncy", item))[0].df()        # ID, DATE, CURRENCY, px_last
    cal = bq.data.calendar(dates=..., subtype="all", relevancy="medium", view="extended")
    cal = cal.matches(cal["ticker"].in_(["NFP TCH Index"]))
    bq.execute_many([bql.Request("US", {"Calendar": cal}, preferences={"addcols": ["surprise"]})],
                    on_request_error=callback)
    bq.execute(bql.Request(bq.univ.list(["AAPL US Equity"]), {"figi": bq.data.id_bb_global().droppe()}))
    bq.execute("get(ID_BB_GLOBAL) for(['ABC US Equity'])")   # query texts: one item per field

Every answer frame is indexed by "ID", the universe's identifiers as
requested. Each service records what it was asked (``requests``, ``queries``,
``batches``, ``calls``) and every service made is kept in ``SERVICES``, so
tests can assert on the traffic.

Failures: a request whose universe is the text "FAIL" (or a list holding it)
fails with ``BqlError``; inside ``execute_many`` the error goes to
``on_request_error(request, error)`` and the request yields nothing.
"""

from __future__ import annotations

import ast
import datetime as _dt
import re

import pandas as pd

import reference_data as _reference

SERVICES: list["Service"] = []


class BqlError(Exception):
    """What the stand-in raises for a request it cannot answer."""


# --- request pieces ------------------------------------------------------------


class DateRange:
    def __init__(self, start, end):
        self.start = pd.Timestamp(start)
        self.end = pd.Timestamp(end)
        self.args = (start, end)

    def __repr__(self):
        return f"range({self.args[0]!r}, {self.args[1]!r})"


class Condition:
    def __init__(self, field_name: str, op: str, values):
        self.field_name, self.op, self.values = field_name, op, values

    def test(self, value) -> bool:
        if self.op == "in":
            return value in list(self.values)
        raise BqlError(f"unknown condition {self.op}")

    def __repr__(self):
        return f"{self.field_name}.{self.op}({self.values!r})"


class FieldRef:
    """``item["ticker"]``: a field of a data item's rows, for conditions."""

    def __init__(self, item: "DataItem", field_name: str):
        self.item, self.field_name = item, field_name

    def in_(self, values):
        return Condition(self.field_name, "in", values)


class DataItem:
    """A data item: a field name, its parameters, and the operations applied."""

    def __init__(self, name: str, params: dict | None = None, ops: tuple = ()):
        self.name = name
        self.params = dict(params or {})
        self.ops = ops

    def __getitem__(self, field_name):
        return FieldRef(self, field_name)

    def matches(self, condition):
        if not isinstance(condition, Condition):
            raise BqlError("matches() expects a condition")
        return DataItem(self.name, self.params, self.ops + (("matches", condition),))

    def droppe(self):
        return DataItem(self.name, self.params, self.ops + (("droppe", None),))

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self.params.items())
        text = f"{self.name}({args})"
        for op, arg in self.ops:
            text += f".{op}({'' if arg is None else repr(arg)})"
        return text


class _DataFactory:
    """``bq.data``: any attribute is a field; calling it makes a data item."""

    def __init__(self, service):
        self._service = service

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def make(**params):
            self._service.calls.append(("data." + name, params))
            return DataItem(name, params)

        make.__name__ = name
        return make


class _Func:
    def __init__(self, service):
        self._service = service

    def range(self, start, end):
        self._service.calls.append(("func.range", (start, end)))
        return DateRange(start, end)


class Universe:
    def __init__(self, ids):
        self.ids = list(ids)

    def __repr__(self):
        return f"univ.list({self.ids!r})"


class _Univ:
    def __init__(self, service):
        self._service = service

    def list(self, ids):
        self._service.calls.append(("univ.list", ids))
        return Universe(ids)


class Request:
    """``Request(universe, {name: item} or item, preferences=None)``."""

    def __init__(self, universe, items, preferences=None):
        self.universe = universe
        if isinstance(items, DataItem):
            items = {items.name: items}
        if not isinstance(items, dict) or not items:
            raise BqlError("Request needs a data item or a dict of named data items")
        for key, value in items.items():
            if not isinstance(value, DataItem):
                raise BqlError(f"{key!r} is not a data item")
        self.items = dict(items)
        self.preferences = preferences

    def __repr__(self):
        return f"Request({self.universe!r}, {self.items!r}, preferences={self.preferences!r})"


# --- responses -------------------------------------------------------------------


class SingleResult:
    def __init__(self, name: str, frame: pd.DataFrame):
        self.name = name
        self._frame = frame

    def df(self) -> pd.DataFrame:
        return self._frame.copy()

    def __repr__(self):
        return f"<SingleResult {self.name} rows={len(self._frame)}>"


class Response:
    """Indexable and iterable over one result per data item; ``get(name)``."""

    def __init__(self, results: list[SingleResult], request=None):
        self._results = results
        self.request = request

    def __getitem__(self, i):
        return self._results[i]

    def __iter__(self):
        return iter(self._results)

    def __len__(self):
        return len(self._results)

    def get(self, name):
        for r in self._results:
            if r.name == name:
                return r
        raise KeyError(name)


# --- the service --------------------------------------------------------------------

_QUERY = re.compile(r"^\s*get\((?P<fields>.*?)\)\s*for\((?P<univ>.*)\)\s*$", re.S)


class Service:
    def __init__(self, reference: _reference.ReferenceData | None = None):
        self.reference = reference or _reference.DEFAULT
        self.data = _DataFactory(self)
        self.func = _Func(self)
        self.univ = _Univ(self)
        self.requests: list = []      # every request executed, in order
        self.queries: list[str] = []  # query texts executed
        self.batches: list[list] = []  # the request lists of execute_many
        self.calls: list = []         # data items, ranges and universes made
        self._calendar_cache = None
        SERVICES.append(self)

    # execute / execute_many
    def execute(self, request):
        if isinstance(request, str):
            self.queries.append(request)
            return self._answer_query(request)
        if not isinstance(request, Request):
            raise BqlError(f"execute() expects a Request or a query text, got {type(request).__name__}")
        self.requests.append(request)
        return self._answer(request)

    def execute_many(self, requests, on_request_error=None):
        requests = list(requests)
        self.batches.append(requests)

        def responses():
            for request in requests:
                self.requests.append(request)
                try:
                    response = self._answer(request)
                except BqlError as error:
                    if on_request_error is None:
                        raise
                    on_request_error(request, error)
                    continue
                yield response

        return responses()

    # answers
    def _answer_query(self, text: str) -> Response:
        m = _QUERY.match(text)
        if not m:
            raise BqlError(f"cannot parse query: {text}")
        fields = [f.strip() for f in m.group("fields").split(",") if f.strip()]
        univ_text = m.group("univ").strip()
        if univ_text[:1] in "[(":
            try:
                ids = ast.literal_eval(univ_text)
            except (ValueError, SyntaxError) as e:
                raise BqlError(f"cannot parse universe: {univ_text}") from e
            ids = [ids] if isinstance(ids, str) else list(ids)
        else:
            ids = [univ_text]
        self._check_universe(ids)
        return Response([SingleResult(f, self._field_frame(ids, f, DataItem(f))) for f in fields], text)

    def _answer(self, request: Request) -> Response:
        universe = request.universe
        ids = universe.ids if isinstance(universe, Universe) else (
            [universe] if isinstance(universe, str) else list(universe))
        self._check_universe(ids)
        ids = list(dict.fromkeys(ids))  # one row per security, as BQL answers
        results = []
        for name, item in request.items.items():
            if item.name.lower() == "calendar":
                frame = self._calendar_frame(ids, item, request.preferences)
            elif item.name.lower() == "px_last":
                frame = self._price_frame(ids, name, item)
            else:
                frame = self._field_frame(ids, name, item)
            results.append(SingleResult(name, frame))
        return Response(results, request)

    @staticmethod
    def _check_universe(ids):
        if "FAIL" in ids:
            raise BqlError("request failed for universe FAIL")

    def _field_frame(self, ids, column: str, item: DataItem) -> pd.DataFrame:
        values = []
        for identifier in ids:
            sec = self.reference.security(identifier)
            values.append(None if sec is None else sec.fields().get(item.name.upper()))
        index = pd.Index(list(ids), name="ID", dtype=object)
        # object dtype keeps a missing value as None, as BQL reports it
        frame = pd.DataFrame({column: pd.Series(values, index=index, dtype=object)}, index=index)
        for op, arg in item.ops:
            if op == "droppe":
                frame = frame.dropna()
        return frame

    def _price_frame(self, ids, column: str, item: DataItem) -> pd.DataFrame:
        rng = item.params.get("dates")
        parts = []
        for identifier in ids:
            sec = self.reference.security(identifier)
            if sec is None or sec.parsekey != self.reference.trading_dates_security:
                dates = []
            else:
                dates = [d for d in self.reference.trading_dates()
                         if rng is None or rng.start.date() <= d <= rng.end.date()]
            prices = [round(sec.start_price * (1 + 0.0004 * ((i * 7) % 13 - 6)), 4) for i in range(len(dates))] \
                if dates else []
            parts.append(pd.DataFrame({
                "DATE": pd.to_datetime(pd.Series(dates, dtype=object)).to_numpy(),
                "CURRENCY": [sec.ticker if sec else None] * len(dates),
                column: prices,
            }, index=pd.Index([identifier] * len(dates), name="ID", dtype=object)))
        return pd.concat(parts) if parts else pd.DataFrame(columns=["DATE", "CURRENCY", column])

    def _calendar_rows(self) -> pd.DataFrame:
        if self._calendar_cache is None:
            releases = self.reference.releases()
            self._calendar_cache = pd.DataFrame({
                "utc": [r.utc for r in releases],
                "EVENT_NAME": [r.event.event_name for r in releases],
                "TICKER": [r.event.ticker for r in releases],
                "COUNTRY": [r.event.country for r in releases],
                "RELEVANCY": [r.event.relevancy for r in releases],
                "SUBTYPE": [r.event.subtype for r in releases],
                "ACTUAL": pd.Series([r.actual for r in releases], dtype="float64"),
                "SURVEY": [r.survey for r in releases],
                "PRIOR": [r.prior for r in releases],
            })
        return self._calendar_cache

    def _calendar_frame(self, ids, item: DataItem, preferences) -> pd.DataFrame:
        p = item.params
        rows = self._calendar_rows()
        rng = p.get("dates")
        label = self.reference.calendar_timezone
        offset = _label_offset(label)
        local = rows["utc"] + offset
        keep = pd.Series(True, index=rows.index)
        if rng is not None:
            keep &= (local >= rng.start) & (local < rng.end + pd.Timedelta(days=1))
        countries = [i for i in ids if isinstance(i, str)]
        if countries and not any(c.lower() in ("all", "world") for c in countries):
            keep &= rows["COUNTRY"].isin(countries)
        relevancy = str(p.get("relevancy", "all")).lower()
        if relevancy == "high":
            keep &= rows["RELEVANCY"] == "high"
        elif relevancy == "medium":
            keep &= rows["RELEVANCY"].isin(["high", "medium"])
        subtype = str(p.get("subtype", "all")).lower()
        if subtype != "all":
            keep &= rows["SUBTYPE"] == subtype
        for op, cond in item.ops:
            if op == "matches":
                if cond.field_name.lower() != "ticker":
                    raise BqlError(f"cannot match on {cond.field_name}")
                keep &= rows["TICKER"].isin(list(cond.values))
        sel = rows[keep]
        frame = pd.DataFrame({
            "EVENT_NAME": sel["EVENT_NAME"].to_numpy(dtype=object),
            "TICKER": sel["TICKER"].to_numpy(dtype=object),
            "RELEASE_DATE_TIME": (sel["utc"] + offset).to_numpy(),
            "ACTUAL": sel["ACTUAL"].to_numpy(),
            "SURVEY": sel["SURVEY"].to_numpy(),
            "PRIOR": sel["PRIOR"].to_numpy(),
            "RELEVANCY": sel["RELEVANCY"].to_numpy(dtype=object),
        })
        if str(p.get("view", "")).lower() == "extended":
            frame["TIMEZONE"] = label
        addcols = (preferences or {}).get("addcols", [])
        if "surprise" in addcols:
            frame["SURPRISE"] = frame["ACTUAL"] - frame["SURVEY"]
        if "subtype" in addcols:
            frame["SUBTYPE"] = sel["SUBTYPE"].to_numpy(dtype=object)
        frame.index = pd.Index([ids[0] if len(ids) == 1 else ",".join(map(str, ids))] * len(frame),
                               name="ID", dtype=object)
        return frame


def _label_offset(label: str) -> pd.Timedelta:
    m = re.fullmatch(r"(?:GMT|UTC)([+-])(\d{1,2})(?::(\d{2}))?", label)
    if not m:
        raise BqlError(f"unknown calendar time zone {label!r}")
    minutes = int(m.group(2)) * 60 + int(m.group(3) or 0)
    return pd.Timedelta(minutes=minutes if m.group(1) == "+" else -minutes)


def reset() -> None:
    """Forget the services made so far (tests)."""
    SERVICES.clear()
