"""A tour of velmor_data: an analyst's day with every module, on data the tour
makes itself.

Run it with `make run`. It first starts the sandbox on loopback: moto's S3
server, a redis-server and the stand-in Big QMT bridge agent (Bloomberg's BQL
and intraday packages are the in-process stand-ins of standins/). Then, in
the order of the day: a historical frame coerced (_clockwork, coerce), stored
and read back on S3 (objstore), the vendor's snapshot datasets (cloud_sets),
an economic calendar and the bars around its releases, with a picture
(ecocal, barfeed), and Big QMT financial fields over the bridge (ledgerbook,
bridge_link). Every service it started is stopped at the end, also when a
stage fails or the tour is interrupted; the exit status is 1 when any stage
failed.
"""
import contextlib
import io
import pathlib
import signal
import sys
import tempfile
import time
import traceback

import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))
PICTURE = ROOT / "build" / "tour_event_window.png"


def heading(text):
    print(f"\n== {text} " + "=" * max(0, 66 - len(text)))


def show(label, value):
    print(f"  {label:<46} {value!r}")


def say(label, text):
    """Like show, for a value best read as plain text (a message, a summary)."""
    print(f"  {label:<46} {text}")


def when(epoch_seconds):
    """An epoch time as a reader reads it."""
    return pd.Timestamp(epoch_seconds, unit="s", tz="UTC").strftime("%Y-%m-%d %H:%M:%S UTC")


def printed(action):
    """Runs `action` and returns what it printed, as one line."""
    with contextlib.redirect_stdout(io.StringIO()) as out:
        action()
    return " | ".join(line for line in out.getvalue().splitlines() if line.strip())


def check(condition, what):
    """A stage fails, and so the tour, when what it shows is not what it should be."""
    if not condition:
        raise AssertionError(what)


def tour_clockwork(day):
    import velmor_data._clockwork as cw

    heading("velmor_data._clockwork: the frame's frequency, zones and index rules")
    for freq in ("1D", "d", "5m", "1h", None):
        show(f"is_intraday_freq({freq!r}) / index level", (cw.is_intraday_freq(freq), cw.index_time_level(freq)))
    show("yf_interval_for_freq('60M')", cw.yf_interval_for_freq("60M"))
    try:
        cw.yf_interval_for_freq("1D")
    except ValueError as e:
        show("yf_interval_for_freq('1D') raises", str(e))
    now = pd.Timestamp("2024-06-10")
    show("validate_yahoo_1m_range 06-01..06-07", cw.validate_yahoo_1m_range("2024-06-01", "2024-06-07", now=now))
    try:
        cw.validate_yahoo_1m_range("2024-06-01", "2024-06-08", now=now)
    except ValueError as e:
        show("... 06-01..06-08 raises", str(e))
    for ticker in ("HK.00700", "ES.CME.Z24", "XYZ US Equity", "7203 JT Equity"):
        show(f"infer_exchange_tz({ticker!r})", cw.infer_exchange_tz(ticker))
    zones = {"AAPL US Equity": "America/New_York", "MSFT US Equity": "America/New_York"}
    show("summarize_exchange_tz_meta(two NY tickers)", cw.summarize_exchange_tz_meta(zones))

    naive = pd.DatetimeIndex(["2024-03-08 09:30", "2024-03-11 09:30"])
    utc = cw.process_intraday_timestamps(naive, exchange_tz="America/New_York", output_tz="UTC")
    show("NY 09:30 across the DST change, as UTC", [str(t) for t in utc])

    daily = pd.DataFrame(
        {"DATE": ["2024-06-03", "2024-06-04"], "ID": ["AAPL US Equity"] * 2, "PX_LAST": [194.0, 194.4]}
    ).set_index(["DATE", "ID"])
    normal = cw.normalize_daily_index(daily)
    show("normalize_daily_index: DATE level", [str(d) for d in normal.index.get_level_values("DATE")])
    cw.attach_velmor_meta(normal, freq="1D", index_semantics="calendar_date")
    show("attach_velmor_meta -> attrs", normal.attrs)
    check(normal.attrs.get("velmor_meta", {}).get("freq") == "1D", "attach_velmor_meta kept the frequency")


def tour_coerce(day):
    from velmor_data import coerce

    heading("velmor_data.coerce: renaming and OHLCV coercion")
    bars = pd.DataFrame({"open": [10.0, 10.5], "high": [11.0, 10.9], "low": [9.8, 10.1],
                         "close": [10.6, 10.2], "volume": [1200, 900]})
    px = coerce.rename_vendor_bars_to_px(bars)
    show("rename_vendor_bars_to_px columns", list(px.columns))
    show("px_to_ohlcv_columns back", list(coerce.px_to_ohlcv_columns(px).columns))
    show("map_px_fields_to_vendor", coerce.map_px_fields_to_vendor(["PX_LAST", "PX_OPEN"],
                                                                   {"PX_LAST": "close", "PX_OPEN": "open"}))
    idx = pd.MultiIndex.from_product([["PX_LAST"], ["2024-06-03", "2024-06-04"]], names=["FLDS", "DATE"])
    hist = pd.DataFrame({"AAPL US Equity": [194.0, 194.4], "MSFT US Equity": [413.5, 416.1]}, index=idx)
    hist.columns.name = "ID"
    out = coerce.coerce_historical_ohlcv(hist, freq="d", frame_schema="px-wide")
    show("coerce_historical_ohlcv(freq='d') velmor_meta", out.attrs["velmor_meta"])
    show("  DATE level after coercion", [str(d) for d in out.index.get_level_values("DATE")])
    check("velmor_meta" in out.attrs, "coerce_historical_ohlcv attached velmor_meta")
    day["history"] = out


def tour_ledgerbook(day):
    from velmor_data.from_qmt import ledgerbook

    heading("velmor_data.from_qmt.ledgerbook: Big QMT financial tables")
    for name in ("Balance", " cash_flow ", "PERSHAREINDEX"):
        show(f"resolve_table({name!r})", ledgerbook.resolve_table(name))
    try:
        ledgerbook.resolve_table("top10holder")
    except ValueError as e:
        say("resolve_table('top10holder') raises", f"ValueError: {e}")
    show("field_list_for_tables(['CAPITALSTRUCTURE'])", ledgerbook.field_list_for_tables(["CAPITALSTRUCTURE"]))
    show("... income + capital, two bare columns",
         ledgerbook.field_list_for_tables(["ASHAREINCOME", "CAPITALSTRUCTURE"], ["total_capital", " revenue "]))
    show("table_of_field('ashareincome.revenue')", ledgerbook.table_of_field("ashareincome.revenue"))
    check(ledgerbook.resolve_table("Balance") == "ASHAREBALANCESHEET", "resolve_table('Balance')")


def tour_bridge_link(day):
    from velmor_data.from_qmt import ledgerbook
    from velmor_data.from_qmt.bridge_link import QmtBridgeLink

    heading("velmor_data.from_qmt.bridge_link: Big QMT fields over the bridge (Redis)")
    port = day["redis"].port
    print(f"  the stand-in agent serves redis-server on 127.0.0.1:{port}")
    link = QmtBridgeLink(port=port, timeout=5)
    try:
        show("req_key", link.req_key)
        pong = link.ping()
        say("ping()", f"agent {pong.get('agent')!r}, pid {pong.get('pid')}, its clock at "
                      f"{when(pong['server_time']) if 'server_time' in pong else '?'}")
        columns = ["revenue", "net_profit_incl_min_int_inc"]
        reply = link.call("get_financial_data", {"stock_code": "600000.SH", "tables": ["income"], "columns": columns})
        show("call('get_financial_data', income)", reply)
        # The agent resolves the fields as ledgerbook does on this side.
        fields = ledgerbook.field_list_for_tables([ledgerbook.resolve_table("income")], columns)
        check(reply["fields"] == fields and all(len(v) == len(reply["report_dates"]) for v in reply["values"].values()),
              f"the agent answers {fields} for every report date")
        try:
            link.call("no_such_op")
        except RuntimeError as e:
            say("call('no_such_op') raises", f"RuntimeError: {e}")
        try:
            link.call("sleep", {"seconds": 3}, timeout=0.5)
        except TimeoutError as e:
            say("call('sleep', timeout=0.5) raises", f"TimeoutError: {e}")
    finally:
        link.close()


def tour_objstore(day):
    import gzip
    import io
    import os

    heading("velmor_data.from_s3.objstore: the frame on S3, and six more formats")
    server = day["s3"]
    with tempfile.TemporaryDirectory() as tmp:
        previous = os.getcwd()
        try:
            os.chdir(tmp)  # local_file_path downloads go to ./temp
            # The module makes its S3 client when it loads: the sandbox set the endpoint first.
            from velmor_data.from_s3 import objstore as o

            print(f"  moto's S3 server on {server.endpoint_url}")
            bucket = "velmor-tour"
            server.client().create_bucket(Bucket=bucket)
            history = day["history"]
            o.write_to_s3(history, "tour/history.pkl", "pickle", bucket=bucket)
            back = o.read_from_s3("tour/history.pkl", "pickle", bucket)
            say("the coerced frame, written and read back", f"{back.shape[0]} rows x {back.shape[1]} columns, "
                                                            f"attrs {sorted(back.attrs)}, equal to the original")
            pd.testing.assert_frame_equal(back, history)
            check(back.attrs == history.attrs, "the frame's velmor_meta survives the round trip")
            frame = pd.DataFrame({"ticker": ["AAPL", "MSFT"], "close": [194.0, 413.5]})
            o.write_to_s3(frame, "tour/frame.pkl", "pickle", bucket=bucket)
            o.write_to_s3(frame, "tour/frame.csv", "csv", index=False, bucket=bucket)
            o.write_to_s3(frame, "tour/frame.xlsx", "xlsx", index=False, bucket=bucket)
            o.write_to_s3(io.BytesIO(b"raw bytes"), "tour/raw.bin", "bytesio", bucket=bucket)
            local = pathlib.Path(tmp) / "notes.txt"
            local.write_text("a local file")
            o.write_to_s3(str(local), "tour/notes.txt", "local_file_path", bucket=bucket)
            frame.to_parquet(f"s3://{bucket}/brimel_common_s3/tour/frame.parquet")
            server.client().put_object(Bucket=bucket, Key="brimel_common_s3/tour/frame.csv.gz",
                                       Body=gzip.compress(frame.to_csv(index=False).encode()))
            listed = o.list_s3_objects("tour", bucket)
            print(f"  Every key goes under the module's PREFIX, {o.PREFIX!r}: the path 'tour/frame.csv' is the key")
            print(f"  '{o.PREFIX}/tour/frame.csv' in bucket {bucket!r} (for keys of your own, pass their first")
            print("  part as the prefix: the site's S3 guide says which key each call uses).")
            show("list_s3_objects('tour')", listed)
            check(len(listed) == 8, "eight objects listed")
            for path, fmt in (("tour/frame.pkl", "pickle"), ("tour/frame.csv", "csv"), ("tour/frame.xlsx", "xlsx"),
                              ("tour/frame.parquet", "parquet"), ("tour/frame.csv.gz", "csv.gz")):
                show(f"read_from_s3({path!r}, {fmt!r})", o.read_from_s3(path, fmt, bucket).to_dict("list"))
            with contextlib.redirect_stderr(io.StringIO()):  # the progress bar
                chunked = o.read_from_s3("tour/frame.csv.gz", "csv.gz", bucket, by_chunks=True, chunksize=1)
            show("... by_chunks=True, chunksize=1", chunked.to_dict("list"))
            show("read_from_s3('tour/raw.bin', 'bytesio')", o.read_from_s3("tour/raw.bin", "bytesio", bucket).read())
            o.read_from_s3("tour/notes.txt", "local_file_path", bucket)
            show("read_from_s3(..., 'local_file_path') wrote", (pathlib.Path(tmp) / "temp/tour/notes.txt").read_text())
            try:
                o.read_from_s3("../notes.txt", "local_file_path", bucket)
            except ValueError as e:
                say("... '../notes.txt' raises", f"ValueError: {e}")
            show("s3_path_exists('tour/frame.csv')", o.s3_path_exists("tour/frame.csv", bucket))
            show("s3_path_exists('tour/none.csv')", o.s3_path_exists("tour/none.csv", bucket))
            try:
                o.write_to_s3(frame, "tour/frame.parquet", "parquet", bucket=bucket)
            except ValueError as e:
                say("write_to_s3(..., 'parquet') raises", f"ValueError: {e}")
            say("delete_s3_folder('tour') prints", printed(lambda: o.delete_s3_folder("tour", bucket)))
            show("list_s3_objects('tour') after", o.list_s3_objects("tour", bucket))
            # It prints rm's output, its errors and its exit code on three lines.
            said = printed(lambda: o.delete_local_folder("temp"))
            code = said.rsplit("code:", 1)[-1].strip()
            say("delete_local_folder('temp')", "removed ./temp (rm exit code 0)" if code == "0"
                else f"rm failed (exit code {code}): {said}")
            check(not (pathlib.Path(tmp) / "temp").exists(), "delete_local_folder removed ./temp")
        finally:
            os.chdir(previous)


def tour_cloud_sets(day):
    import io

    import bql
    import dataset_fixtures as fx
    from velmor_data.from_s3 import cloud_sets as cs

    heading("velmor_data.from_s3.cloud_sets: snapshots and estimates on S3, labelled through BQL")
    client = day["s3"].client()
    for bucket in (cs.SPLC.bucket, cs.ECOEST.bucket):
        client.create_bucket(Bucket=bucket)
    fx.put_supply_chain(client, cs.SPLC.bucket, big_rows=20_000)
    fx.put_estimates(client, cs.ECOEST.bucket)
    bq = bql.Service()
    with contextlib.redirect_stderr(io.StringIO()):  # the progress bars
        suppliers = cs.SPLC(dataset="supplier", bq=bq)
        estimates = cs.ECOEST("2024-01-12")
    show("SPLC snapshot dates", suppliers.get_distinct())
    say("latest snapshot", f"{len(suppliers.data)} rows, columns {', '.join(suppliers.data.columns)}")
    mine = suppliers.get_data(["AAPL US Equity"], "2020-01-01", "2023-10-01")
    show("AAPL's suppliers that started by 2020-01-01 or were still on at 2023-10-01",
         list(zip(mine["TICKER"], mine["RELATED_TICKER"], mine["RELTNSHP_START_DT"].astype(str))))
    check(len(mine) > 0 and set(mine["TICKER"]) == {"AAPL US Equity"}, "AAPL's relationships, labelled")
    show("... the two BQL queries", bq.queries[-2:])
    show("get_next_friday('20241227')", cs.get_next_friday("20241227"))
    show("find_closest_earlier_date('20240110', dates)",
         cs.find_closest_earlier_date("20240110", sorted(set(suppliers.get_distinct()))))
    nfp = estimates.get_data(["NFP TCH Index"], start="2024-01-05")
    show("ECOEST 2024-01-12: NFP estimates since Jan 5",
         nfp[["economistName", "economistSurveyTimestamp", "estimate"]].astype(str).values.tolist())
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            cs.ECOEST("2024-01-13")
    except AssertionError as e:
        say("ECOEST('2024-01-13') raises", f"AssertionError: {e}")
    check(len(nfp) > 0, "NFP estimates found")


def tour_bqia(day):
    heading("velmor_data.from_bqia: an economic calendar meets intraday bars (BQL and intraday stand-ins)")
    import bql
    from velmor_data.from_bqia import barfeed, ecocal

    bq = bql.Service()
    said = printed(lambda: day.update(cal=ecocal.get_eco_calendar_data(
        bq, "US", "2023-03-01", "2024-06-30", relevancy="high", event_timezone="America/New_York", verbose=True)))
    cal = day["cal"]
    say("get_eco_calendar_data(verbose=True) prints", said)
    show("calendar rows (two years, actual releases only)", len(cal))
    check(len(cal) > 0, "the calendar has releases")
    first = cal.iloc[0]
    say("first release", f"{first['EVENT_NAME']}: {first['RELEASE_DATE_TIME']:%Y-%m-%d %H:%M} in the calendar's "
                         f"zone {first['TIMEZONE']}, {first['event_datetime']:%Y-%m-%d %H:%M %Z} New York time")
    show("convert_tz('GMT+05:30')", ecocal.convert_tz("GMT+05:30"))
    show("get_id_to_figi_mapping", ecocal.get_id_to_figi_mapping(["USDJPY Curncy", "AAPL US Equity"]).to_dict("records"))

    june = cal[(cal["event_datetime"] >= "2024-06-01") & (cal["event_datetime"] < "2024-07-01")]
    # What trades at 08:30 New York time: index and bond futures, the dollar.
    bars = barfeed.get_intraday_bars({"usdjpy": ("USDJPY Curncy", "")},
                                     {"es1": ("ES", "Index", 1), "ty1": ("TY", "Comdty", 1)},
                                     start="2024-06-01", end="2024-07-01", tz="America/New_York")
    say("bars", f"{len(bars):,} one-minute bars of {', '.join(sorted(set(bars['short_name'])))}")
    cut = barfeed.filter_bars_around_events(bars, june)
    say("bars around June's releases", f"{len(cut):,} rows, columns {', '.join(list(cut.columns)[:8])} ...")
    check(len(cut) > 0, "bars fall around June's releases")

    # The payrolls release of June: the event the picture shows.
    nfp = june[june["EVENT_NAME"] == "Change in Nonfarm Payrolls"].iloc[0]
    release = nfp["event_datetime"]
    window = cut[(cut["EVENT_NAME"] == nfp["EVENT_NAME"]) & (cut["event_datetime"] == release)]
    check(len(window) > 0, "bars around June's payrolls")
    # The instrument's name as BQL gives it, one per bar key.
    names = dict(zip(window["key"], window["short_name"].str.split().str.join(" ")))
    say(f"{nfp['EVENT_NAME']}", f"{release:%a %Y-%m-%d %H:%M %Z}: actual {nfp['ACTUAL']:,.0f}k, "
                                f"survey {nfp['SURVEY']:,.0f}k, prior {nfp['PRIOR']:,.0f}k")
    lo, hi = window["time_diff"].min(), window["time_diff"].max()
    print(f"  closes from {lo} to {hi} minutes around it (first / last / min / max, move in bp):")
    moves = {}
    for key, rows in window.sort_values("time_diff").groupby("key"):
        close = rows["close"]
        before = rows.loc[rows["time_diff"] < 0, "close"]
        base = before.iloc[-1] if len(before) else close.iloc[0]
        moves[key] = (close.iloc[-1] / base - 1) * 1e4
        print(f"    {names[key]:<28} {close.iloc[0]:>10.2f} {close.iloc[-1]:>10.2f} {close.min():>10.2f} "
              f"{close.max():>10.2f}   {moves[key]:+6.1f} bp from the minute before")
    check(max(abs(m) for m in moves.values()) > 5, "the bars react to the release")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        show("picture", "not drawn: matplotlib is not installed (make run installs it)")
        return
    day["picture"] = draw_event_window(plt, window, nfp, names)
    show("picture saved", str(day["picture"]))


def draw_event_window(plt, window, event, names):
    """Returns in basis points against the close of the minute before the release."""
    fig, ax = plt.subplots(figsize=(13, 7.5), dpi=100)
    for key, rows in window.sort_values("time_diff").groupby("key"):
        before = rows.loc[rows["time_diff"] < 0, "close"]
        base = before.iloc[-1] if len(before) else rows["close"].iloc[0]
        ax.plot(rows["time_diff"], (rows["close"] / base - 1) * 1e4, marker="o", ms=4, lw=1.6, label=names[key])
    ax.axvline(0, color="grey", lw=1, ls="--")
    ax.axhline(0, color="grey", lw=0.6)
    ax.annotate("release", (0, 1), xycoords=("data", "axes fraction"), xytext=(4, -14),
                textcoords="offset points", color="grey")
    ax.set_xlabel("minutes from the release (bar start, New York time)")
    ax.set_ylabel("return since the close of the minute before the release (bp)")
    lo, hi = window["time_diff"].min(), window["time_diff"].max()
    release = event["event_datetime"]
    ax.set_title(f"{event['EVENT_NAME']} ({event['TICKER']}), {release:%a %d %b %Y, %H:%M %Z}: "
                 f"actual {event['ACTUAL']:,.0f}k vs survey {event['SURVEY']:,.0f}k\n"
                 f"one-minute closes from {-lo if lo < 0 else lo} minutes before to {hi} after the release",
                 fontsize=13)
    ax.grid(alpha=0.3)
    ax.legend(title="instrument", loc="best")
    fig.text(0.99, 0.01, "Made-up data: the Bloomberg stand-ins of standins/, not market prices.",
             ha="right", va="bottom", fontsize=9, color="dimgrey", style="italic")
    PICTURE.parent.mkdir(exist_ok=True)
    fig.savefig(PICTURE)
    plt.close(fig)
    return PICTURE


# The analyst's day, in order: (title, its steps; each step takes the day's state).
DAY = (
    ("a historical frame, coerced", (tour_clockwork, tour_coerce)),
    ("the frame stored and read back on S3", (tour_objstore,)),
    ("snapshots and estimates", (tour_cloud_sets,)),
    ("a calendar and the bars around its events", (tour_bqia,)),
    ("Big QMT fields over the bridge", (tour_ledgerbook, tour_bridge_link)),
)


def start_sandbox(day, services, workdir):
    """Starts moto's S3 server, redis-server and the stand-in agent; `services` stops them."""
    from local_services import MotoS3Server, QmtAgentProcess, RedisServer

    heading("the sandbox: local stand-ins for S3, Big QMT and Bloomberg, on loopback")
    started = time.monotonic()
    s3 = MotoS3Server(workdir / "s3")
    print("  starting moto's S3 server ...", flush=True)
    s3.start()
    services.callback(stop, "moto's S3 server", s3.stop)
    # The S3 modules make their clients when they load: the endpoint first.
    s3.apply_env()
    print(f"  moto's S3 server on {s3.endpoint_url} (AWS_ENDPOINT_URL set for this process)")
    redis = RedisServer(workdir / "redis")
    redis.start()
    services.callback(stop, "redis-server", redis.stop)
    print(f"  redis-server on 127.0.0.1:{redis.port}")
    agent = QmtAgentProcess(redis)
    agent.start()
    services.callback(stop, "the stand-in Big QMT agent", agent.stop)
    print(f"  the stand-in Big QMT agent, serving prefix {agent.prefix!r}, db {agent.db}")
    print("  BQL and the intraday bars: the in-process stand-ins in standins/ (bql, bloomberg.bquant.intraday)")
    print(f"  ready in {time.monotonic() - started:.1f} s")
    day.update(s3=s3, redis=redis, agent=agent)


def stop(name, stopper):
    try:
        stopper()
        print(f"  stopped {name}")
    except Exception as e:  # keep stopping the others
        print(f"  could not stop {name}: {e!r}")


def run_day(day):
    """Runs every stage of the day; returns [(title, seconds, error or None)]."""
    results = []
    for number, (title, steps) in enumerate(DAY, 1):
        print(f"\n\n######## {number}. {title}")
        started = time.monotonic()
        error = None
        try:
            for step in steps:
                step(day)
        except Exception as e:
            error = f"{type(e).__name__}: {e}".splitlines()[0][:100]
            print(f"\n  !! {title} failed:")
            traceback.print_exc(file=sys.stdout)
        results.append((title, time.monotonic() - started, error))
    return results


def _terminated(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the services' stops


def main():
    signal.signal(signal.SIGTERM, _terminated)
    started = time.monotonic()
    print("velmor_data tour: an analyst's day with the eight modules, in a local sandbox")
    day = {}
    results = []
    with tempfile.TemporaryDirectory(prefix="velmor-tour-") as tmp, contextlib.ExitStack() as services:
        try:
            start_sandbox(day, services, pathlib.Path(tmp))
            results = run_day(day)
        except Exception:
            print("\n  !! the sandbox did not start:")
            traceback.print_exc(file=sys.stdout)
            results = [("the sandbox", time.monotonic() - started, "did not start")]
        finally:
            heading("stopping the sandbox")
    failed = [r for r in results if r[2]]
    heading("the day in short")
    for title, seconds, error in results:
        print(f"  {'FAILED' if error else 'ok':<7}{title:<46}{seconds:6.1f} s" + (f"  {error}" if error else ""))
    if "picture" in day:
        print(f"  the event-window picture: {day['picture']}")
    print(f"  {len(results) - len(failed)} of {len(results)} stages passed, in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
