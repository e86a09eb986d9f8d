"""A short tour of velmor_data: every module, on data the tour makes itself.

Run it with `make run`. The Big QMT part starts a redis-server and the
stand-in bridge agent on loopback, and the S3 part moto's S3 server; each
stops what it started at the end.
"""
import pathlib
import sys
import tempfile

import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))


def heading(text):
    print(f"\n== {text} " + "=" * max(0, 66 - len(text)))


def show(label, value):
    print(f"  {label:<46} {value!r}")


def tour_clockwork():
    import velmor_data._clockwork as cw

    heading("velmor_data._clockwork: frequencies, zones, index rules")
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


def tour_coerce():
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


def tour_ledgerbook():
    from velmor_data.from_qmt import ledgerbook

    heading("velmor_data.from_qmt.ledgerbook: Big QMT financial tables")
    for name in ("Balance", " cash_flow ", "PERSHAREINDEX"):
        show(f"resolve_table({name!r})", ledgerbook.resolve_table(name))
    try:
        ledgerbook.resolve_table("top10holder")
    except ValueError as e:
        show("resolve_table('top10holder') raises", str(e)[:70] + "...")
    show("field_list_for_tables(['CAPITALSTRUCTURE'])", ledgerbook.field_list_for_tables(["CAPITALSTRUCTURE"]))
    show("... income + capital, two bare columns",
         ledgerbook.field_list_for_tables(["ASHAREINCOME", "CAPITALSTRUCTURE"], ["total_capital", " revenue "]))
    show("table_of_field('ashareincome.revenue')", ledgerbook.table_of_field("ashareincome.revenue"))


def tour_bridge_link():
    from local_services import QmtAgentProcess, RedisServer
    from velmor_data.from_qmt.bridge_link import QmtBridgeLink

    heading("velmor_data.from_qmt.bridge_link: Big QMT bridge over Redis")
    with tempfile.TemporaryDirectory() as tmp:
        server = RedisServer(pathlib.Path(tmp))
        server.start()
        agent = QmtAgentProcess(server)
        try:
            agent.start()
            print(f"  started redis-server on 127.0.0.1:{server.port} and the stand-in agent")
            link = QmtBridgeLink(port=server.port, timeout=5)
            show("req_key", link.req_key)
            show("ping()", link.ping())
            reply = link.call("get_financial_data",
                              {"stock_code": "600000.SH", "tables": ["income"], "columns": ["revenue", "net_profit_incl_min_int_inc"]})
            show("call('get_financial_data', income)", reply)
            try:
                link.call("no_such_op")
            except RuntimeError as e:
                show("call('no_such_op') raises RuntimeError", str(e))
            try:
                link.call("sleep", {"seconds": 3}, timeout=0.5)
            except TimeoutError as e:
                show("call('sleep', timeout=0.5) raises TimeoutError", str(e)[:60] + "...")
            link.close()
        finally:
            agent.stop()
            server.stop()
            print("  stopped the agent and redis-server")


def tour_objstore():
    import contextlib
    import gzip
    import io
    import os

    from local_services import MotoS3Server

    heading("velmor_data.from_s3.objstore: S3 objects in seven formats")
    with tempfile.TemporaryDirectory() as tmp:
        server = MotoS3Server(pathlib.Path(tmp))
        server.start()
        # The module makes its S3 client when it loads: the endpoint first.
        server.apply_env()
        previous = os.getcwd()
        try:
            os.chdir(tmp)  # local_file_path downloads go to ./temp
            from velmor_data.from_s3 import objstore as o

            print(f"  started moto's S3 server on {server.endpoint_url}")
            bucket = "velmor-tour"
            server.client().create_bucket(Bucket=bucket)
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
            show("list_s3_objects('tour')", o.list_s3_objects("tour", bucket))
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
                show("... '../notes.txt' raises", str(e)[:60] + "...")
            show("s3_path_exists('tour/frame.csv')", o.s3_path_exists("tour/frame.csv", bucket))
            show("s3_path_exists('tour/none.csv')", o.s3_path_exists("tour/none.csv", bucket))
            try:
                o.write_to_s3(frame, "tour/frame.parquet", "parquet", bucket=bucket)
            except ValueError as e:
                show("write_to_s3(..., 'parquet') raises", str(e)[:60] + "...")
            print("  delete_s3_folder('tour') prints:")
            o.delete_s3_folder("tour", bucket)
            show("list_s3_objects('tour') after", o.list_s3_objects("tour", bucket))
            print("  delete_local_folder('temp') prints:")
            o.delete_local_folder("temp")
        finally:
            os.chdir(previous)
            server.stop()
            print("  stopped the S3 server")


def tour_cloud_sets():
    import contextlib
    import io
    import os

    from local_services import MotoS3Server

    heading("velmor_data.from_s3.cloud_sets: snapshot datasets on S3, labelled through BQL")
    with tempfile.TemporaryDirectory() as tmp:
        server = MotoS3Server(pathlib.Path(tmp))
        server.start()
        server.apply_env()
        try:
            import boto3
            import bql
            import dataset_fixtures as fx
            from velmor_data.from_s3 import cloud_sets as cs
            from velmor_data.from_s3 import objstore

            # objstore may have loaded for an earlier server: its handles follow this one.
            objstore.s3_client, objstore.s3_resource = boto3.client("s3"), boto3.resource("s3")
            print(f"  started moto's S3 server on {server.endpoint_url}")
            client = server.client()
            for bucket in (cs.SPLC.bucket, cs.ECOEST.bucket):
                client.create_bucket(Bucket=bucket)
            fx.put_supply_chain(client, cs.SPLC.bucket, big_rows=20_000)
            fx.put_estimates(client, cs.ECOEST.bucket)
            bq = bql.Service()
            with contextlib.redirect_stderr(io.StringIO()):  # the progress bars
                suppliers = cs.SPLC(dataset="supplier", bq=bq)
                estimates = cs.ECOEST("2024-01-12")
            show("SPLC snapshot dates", suppliers.get_distinct())
            show("latest snapshot", f"{len(suppliers.data)} rows, columns {list(suppliers.data.columns)}")
            mine = suppliers.get_data(["AAPL US Equity"], "2020-01-01", "2023-10-01")
            show("AAPL's suppliers, started by 2020 or on in Oct 2023",
                 list(zip(mine["TICKER"], mine["RELATED_TICKER"], mine["RELTNSHP_START_DT"].astype(str))))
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
                show("ECOEST('2024-01-13') raises", str(e)[:60] + "...")
        finally:
            server.stop()
            print("  stopped the S3 server")


def tour_bqia():
    heading("velmor_data.from_bqia: an economic calendar meets intraday bars (BQL and intraday stand-ins)")
    import bql
    from velmor_data.from_bqia import barfeed, ecocal

    bq = bql.Service()
    cal = ecocal.get_eco_calendar_data(bq, "US", "2023-03-01", "2024-06-30", relevancy="high",
                                       event_timezone="America/New_York", verbose=True)
    show("calendar rows (two years, actual releases only)", len(cal))
    show("first release", cal[["EVENT_NAME", "RELEASE_DATE_TIME", "TIMEZONE", "event_datetime"]].iloc[0].to_dict())
    show("convert_tz('GMT+05:30')", ecocal.convert_tz("GMT+05:30"))
    show("get_id_to_figi_mapping", ecocal.get_id_to_figi_mapping(["USDJPY Curncy", "AAPL US Equity"]).to_dict("records"))

    june = cal[(cal["event_datetime"] >= "2024-06-01") & (cal["event_datetime"] < "2024-07-01")]
    bars = barfeed.get_intraday_bars({"spx": ("spx index", ""), "aapl": ("AAPL US Equity", "")},
                                     {"es1": ("ES", "Index", 1)}, start="2024-06-01", end="2024-07-01",
                                     tz="America/New_York")
    show("bars", f"{len(bars):,} rows of {sorted(set(bars['short_name']))}")
    cut = barfeed.filter_bars_around_events(bars, june)
    show("bars around June's releases", f"{len(cut):,} rows, columns {list(cut.columns)[:8]} ...")
    first = cut[(cut["EVENT_NAME"] == cut["EVENT_NAME"].iloc[0]) & (cut["event_datetime"] == cut["event_datetime"].iloc[0])]
    show(f"{first['EVENT_NAME'].iloc[0]} at {first['event_datetime'].iloc[0]}",
         first.pivot(index="time_diff", columns="key", values="close").round(2).to_dict("list"))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        show("picture", "skipped: matplotlib is not installed")
        return
    fig, ax = plt.subplots(figsize=(7, 4))
    for key, rows in first.groupby("key"):
        ax.plot(rows["time_diff"], rows["close"] / rows["close"].iloc[0] - 1, marker=".", label=key)
    ax.axvline(0, color="grey", lw=0.8)
    ax.set_xlabel("minutes from the release")
    ax.set_ylabel("return since the window opened")
    ax.set_title(f"{first['EVENT_NAME'].iloc[0]}, {first['event_datetime'].iloc[0]:%Y-%m-%d %H:%M %Z}")
    ax.legend()
    out = ROOT / "build" / "tour_event_window.png"
    out.parent.mkdir(exist_ok=True)
    fig.savefig(out, dpi=100, bbox_inches="tight")
    show("picture", str(out))


def main():
    print("velmor_data tour")
    tour_clockwork()
    tour_coerce()
    tour_ledgerbook()
    tour_bridge_link()
    tour_objstore()
    tour_cloud_sets()
    tour_bqia()
    print("\ntour finished")


if __name__ == "__main__":
    main()
