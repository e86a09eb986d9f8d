"""velmor_data.from_s3.objstore against moto's S3 server on loopback.

The endpoint and its environment are in place before this module imports
objstore (see conftest.py), so the module's own client and resource talk to
it, as do s3fs and pyarrow behind pandas' "s3://" addresses.
"""

import gzip
import io
import os
import pickle
import re
import tempfile
import traceback
import warnings
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import boto3
import botocore.config
import botocore.exceptions
import pandas as pd
import pytest

from helpers import run_python
from velmor_data.from_s3 import objstore

MODULE = "velmor_data.from_s3.objstore"
FRAME = pd.DataFrame({"ticker": ["AAA", "BBB", "CCC"], "close": [10.5, 20.25, 30.0], "volume": [100, 200, 300]})
READ_FORMATS = '("pickle", "csv", "csv.gz", "xlsx")'
WRITE_FORMATS = '("pickle", "bytesio", "csv", "xlsx")'


@pytest.fixture
def s3(s3_server):
    return s3_server.client()


def put(s3, bucket, key, body=b"x"):
    s3.put_object(Bucket=bucket, Key=key, Body=body)


def keys_in(s3, bucket):
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
    return sorted(item["Key"] for page in pages for item in page.get("Contents", []))


def body_of(s3, bucket, key):
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def joined(prefix, path):
    return f"{prefix}/{path}"


def optional(prefix, path):
    return f"{prefix}/{path}" if prefix else path


# --- the module body ---------------------------------------------------------------


def test_module_names_and_signatures():
    assert objstore.__doc__ is None
    assert objstore.PREFIX == "brimel_common_s3"
    assert objstore.BUCKET == os.environ.get("BRIMEL_SANDBOX_BUCKET", "NOT_DEFINED")
    assert objstore.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")
    assert objstore.s3_client.meta.endpoint_url == os.environ["AWS_ENDPOINT_URL"]
    assert objstore.s3_resource.meta.client.meta.endpoint_url == os.environ["AWS_ENDPOINT_URL"]
    assert objstore.botocore is botocore and objstore.pd is pd and objstore.BytesIO is io.BytesIO
    docs = {name: getattr(objstore, name).__doc__ for name in (
        "list_s3_objects", "delete_s3_object", "s3_path_exists", "read_by_chunks", "read_from_s3",
        "write_to_s3", "delete_local_folder", "delete_s3_folder")}
    assert docs == {
        "list_s3_objects": "list_s3_objects(str folder_path: str, str bucket: str = BUCKET, "
                           "str prefix: Optional[str] = PREFIX) -> List[str]",
        "delete_s3_object": "delete_s3_object(str file_path: str, str bucket: str = BUCKET, "
                            "str prefix: Optional[str] = PREFIX)",
        "s3_path_exists": "s3_path_exists(str file_path: str, str bucket: str = BUCKET, "
                          "str prefix: Optional[str] = PREFIX) -> bool",
        "read_by_chunks": "read_by_chunks(str bucket: str = BUCKET, str key: str = '', "
                          "int chunksize: int = 100000) -> pd.DataFrame",
        "read_from_s3": "read_from_s3(str file_path: str, str data_format: str, str bucket: str = BUCKET, "
                        "str prefix: Optional[str] = PREFIX, bool by_chunks: bool = False, "
                        "int chunksize: int = 100000) -> Optional[pd.DataFrame]",
        "write_to_s3": "write_to_s3(data: Any, str file_path: str, str data_format: str, index=True, "
                       "str bucket: str = BUCKET, str prefix: Optional[str] = PREFIX)",
        "delete_local_folder": "delete_local_folder(str folder_path: str)",
        "delete_s3_folder": "delete_s3_folder(str folder_path: str, str bucket: str = BUCKET, "
                            "str prefix: Optional[str] = PREFIX)",
    }
    # The module's own names, in body order.
    names = [n for n in vars(objstore) if not n.startswith("__")]
    assert names == ["os", "Path", "warnings", "pickle", "gzip", "subprocess", "Any", "List", "Optional",
                     "BytesIO", "pd", "tqdm", "SHOW_WARNINGS", "boto3", "s3_client", "s3_resource", "botocore",
                     "BUCKET", "PREFIX", "list_s3_objects", "delete_s3_object", "s3_path_exists",
                     "read_by_chunks", "read_from_s3", "write_to_s3", "delete_local_folder", "delete_s3_folder"]


@pytest.mark.parametrize("call, message", [
    (lambda: objstore.list_s3_objects("x", None), "Argument 'bucket' has incorrect type (expected str, got NoneType)"),
    (lambda: objstore.s3_path_exists(None), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
    (lambda: objstore.read_from_s3("x", "csv", prefix=5), "Argument 'prefix' has incorrect type (expected str, got int)"),
    (lambda: objstore.read_by_chunks(chunksize="5"), "Argument 'chunksize' has incorrect type (expected int, got str)"),
    (lambda: objstore.write_to_s3(1, "x"), "write_to_s3() takes at least 3 positional arguments (2 given)"),
    (lambda: objstore.delete_local_folder("a", "b"), "delete_local_folder() takes exactly 1 positional argument (2 given)"),
])
def test_binding_and_typed_checks(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bucket_and_prefix_defaults_are_frozen_at_load(s3_bucket, s3):
    put(s3, s3_bucket, "brimel_common_s3/sets/a.csv")
    result = run_python(f"""
        import os
        from velmor_data.from_s3 import objstore
        print(objstore.BUCKET)
        os.environ["BRIMEL_SANDBOX_BUCKET"] = "elsewhere"
        objstore.BUCKET, objstore.PREFIX = "elsewhere", "other"
        print(objstore.list_s3_objects("sets"), objstore.s3_path_exists("sets/a.csv"))
    """, env={"BRIMEL_SANDBOX_BUCKET": s3_bucket})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [s3_bucket, "['brimel_common_s3/sets/a.csv'] True"]

    # Unset at load: the default bucket is the text NOT_DEFINED.
    result = run_python("""
        from velmor_data.from_s3 import objstore
        print(objstore.BUCKET)
        try:
            objstore.list_s3_objects("x")
        except Exception as e:
            print(type(e).__name__, e.response["Error"]["Code"], e.response["Error"]["BucketName"])
    """, unset=("BRIMEL_SANDBOX_BUCKET",))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["NOT_DEFINED", "NoSuchBucket NoSuchBucket NOT_DEFINED"]


# --- key rules -------------------------------------------------------------------------


PREFIXES = pytest.mark.parametrize("prefix", [None, "", "p"], ids=["None", "empty", "value"])


@PREFIXES
def test_listing_and_existence_use_the_joined_key(s3_bucket, s3, prefix):
    for key in ("None/x/1", "/x/2", "p/x/3", "x/4", "p/xy/5"):
        put(s3, s3_bucket, key)
    expected = {None: ["None/x/1"], "": ["/x/2"], "p": ["p/x/3", "p/xy/5"]}[prefix]
    # Plain-text matching: the folder x also lists p/xy.
    assert objstore.list_s3_objects("x", s3_bucket, prefix) == expected
    assert objstore.s3_path_exists("x/" + expected[0].rsplit("/", 1)[1], s3_bucket, prefix) is True
    assert objstore.s3_path_exists("x/4", s3_bucket, prefix) is False
    assert objstore.list_s3_objects("nothing", s3_bucket, prefix) == []


@PREFIXES
def test_delete_object_uses_the_optional_prefix(s3_bucket, s3, prefix):
    for key in ("a/b.csv", "None/a/b.csv", "/a/b.csv", "p/a/b.csv"):
        put(s3, s3_bucket, key)
    assert objstore.delete_s3_object("a/b.csv", s3_bucket, prefix) is None
    gone = optional(prefix, "a/b.csv")
    assert keys_in(s3, s3_bucket) == sorted({"a/b.csv", "None/a/b.csv", "/a/b.csv", "p/a/b.csv"} - {gone})


@PREFIXES
def test_reads_and_writes_follow_their_key_rules(s3_bucket, s3, prefix, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    objstore.write_to_s3({"n": 1}, "a/b.pkl", "pickle", bucket=s3_bucket, prefix=prefix)
    objstore.write_to_s3(FRAME, "a/b.csv", "csv", index=False, bucket=s3_bucket, prefix=prefix)
    assert pickle.loads(body_of(s3, s3_bucket, joined(prefix, "a/b.pkl"))) == {"n": 1}
    assert body_of(s3, s3_bucket, joined(prefix, "a/b.csv")) == FRAME.to_csv(index=False).encode()

    # pickle, bytesio and local_file_path read the joined key ...
    assert objstore.read_from_s3("a/b.pkl", "pickle", s3_bucket, prefix) == {"n": 1}
    assert objstore.read_from_s3("a/b.csv", "bytesio", s3_bucket, prefix).read() == FRAME.to_csv(index=False).encode()
    assert objstore.read_from_s3("a/b.pkl", "local_file_path", s3_bucket, prefix) is None
    assert pickle.loads((tmp_path / "temp/a/b.pkl").read_bytes()) == {"n": 1}
    # ... the pandas formats the optional-prefix one.
    put(s3, s3_bucket, optional(prefix, "c/d.csv"), b"k\n7\n")
    assert objstore.read_from_s3("c/d.csv", "csv", s3_bucket, prefix)["k"].tolist() == [7]
    put(s3, s3_bucket, optional(prefix, "c/d.csv.gz"), gzip.compress(b"k\n8\n"))
    assert objstore.read_from_s3("c/d.csv.gz", "csv.gz", s3_bucket, prefix)["k"].tolist() == [8]
    assert objstore.read_from_s3("c/d.csv.gz", "csv", s3_bucket, prefix, by_chunks=True)["k"].tolist() == [8]


def test_csv_urls_with_and_without_the_double_slash(s3_bucket, s3):
    # Written with an empty prefix, the joined key starts with "/" ...
    objstore.write_to_s3(FRAME, "o.csv", "csv", index=False, bucket=s3_bucket, prefix="")
    assert keys_in(s3, s3_bucket) == ["/o.csv"]
    # ... while reading with an empty prefix takes the path alone.
    with pytest.raises(FileNotFoundError):
        objstore.read_from_s3("o.csv", "csv", s3_bucket, "")
    pd.testing.assert_frame_equal(objstore.read_from_s3("/o.csv", "csv", s3_bucket, ""), FRAME)


# --- listing in pages -------------------------------------------------------------------


def s3_like_client(requests, responses):
    """A client of the same endpoint that, as S3 itself does, answers at most
    1000 keys per page (moto honours any MaxKeys), recording each request."""
    client = boto3.client("s3")

    def cap(params, **_):
        requests.append(dict(params))
        params["MaxKeys"] = min(params["MaxKeys"], 1000)

    client.meta.events.register("provide-client-params.s3.ListObjectsV2", cap)
    client.meta.events.register("after-call.s3.ListObjectsV2",
                                lambda parsed, **_: responses.append(dict(parsed)))
    return client


def test_listing_follows_continuation_tokens_page_by_page(s3_bucket, s3, monkeypatch):
    keys = [f"brimel_common_s3/big/{i:05d}.csv" for i in range(2500)]
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda key: put(s3, s3_bucket, key, b""), keys))
    put(s3, s3_bucket, "brimel_common_s3/bigger.csv")
    requests, responses = [], []
    monkeypatch.setattr(objstore, "s3_client", s3_like_client(requests, responses))

    assert objstore.list_s3_objects("big/", s3_bucket) == keys
    assert [len(r["Contents"]) for r in responses] == [1000, 1000, 500]
    assert [r["IsTruncated"] for r in responses] == [True, True, False]
    assert all(r["MaxKeys"] == 10000 and r["Prefix"] == "brimel_common_s3/big/" for r in requests)
    assert "ContinuationToken" not in requests[0]
    assert [r["ContinuationToken"] for r in requests[1:]] == [r["NextContinuationToken"] for r in responses[:2]]


def test_module_names_are_looked_up_at_call_time(s3_bucket, s3, monkeypatch):
    put(s3, s3_bucket, "brimel_common_s3/k/v.csv.gz", gzip.compress(b"a\n1\n"))
    monkeypatch.setattr(objstore, "s3_client", None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'list_objects_v2'"):
        objstore.list_s3_objects("k", s3_bucket)
    monkeypatch.setattr(objstore, "s3_resource", None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'Bucket'"):
        objstore.delete_s3_folder("k", s3_bucket)
    seen = []
    monkeypatch.setattr(objstore, "read_by_chunks", lambda **kw: seen.append(kw) or "frame")
    assert objstore.read_from_s3("k/v.csv.gz", "csv.gz", s3_bucket, "", True, 500.0) == "frame"
    assert seen == [{"bucket": s3_bucket, "key": "k/v.csv.gz", "chunksize": 500}]
    monkeypatch.undo()
    assert objstore.list_s3_objects("k", s3_bucket) == ["brimel_common_s3/k/v.csv.gz"]


# --- existence --------------------------------------------------------------------------


def test_path_exists_turns_only_client_errors_into_false(s3_bucket, s3, s3_server, monkeypatch):
    put(s3, s3_bucket, "brimel_common_s3/here.csv")
    assert objstore.s3_path_exists("here.csv", s3_bucket) is True
    assert objstore.s3_path_exists("missing.csv", s3_bucket) is False
    assert objstore.s3_path_exists("here.csv", "no-such-bucket-at-all") is False

    # Without botocore, a HEAD that succeeds still answers True, one that fails cannot be judged.
    monkeypatch.delattr(objstore, "botocore")
    assert objstore.s3_path_exists("here.csv", s3_bucket) is True
    with pytest.raises(NameError, match="^name 'botocore' is not defined$") as info:
        objstore.s3_path_exists("missing.csv", s3_bucket)
    assert isinstance(info.value.__context__, botocore.exceptions.ClientError)
    monkeypatch.undo()

    # A connection error is no ClientError: it passes through.
    closed = boto3.client("s3", endpoint_url="http://127.0.0.1:9",
                          config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=1))
    monkeypatch.setattr(objstore, "s3_client", closed)
    with pytest.raises(botocore.exceptions.EndpointConnectionError):
        objstore.s3_path_exists("here.csv", s3_bucket)


# --- formats ------------------------------------------------------------------------------


def test_every_format_round_trips(s3_bucket, s3, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        objstore.write_to_s3(FRAME, "f/frame.pkl", "pickle", bucket=s3_bucket)
        pd.testing.assert_frame_equal(objstore.read_from_s3("f/frame.pkl", "pickle", s3_bucket), FRAME)

        objstore.write_to_s3(FRAME, "f/frame.csv", "csv", bucket=s3_bucket)  # index=True by default
        back = objstore.read_from_s3("f/frame.csv", "csv", s3_bucket, "brimel_common_s3")
        pd.testing.assert_frame_equal(back.set_index("Unnamed: 0").rename_axis(None), FRAME)

        objstore.write_to_s3(FRAME, "f/frame.xlsx", "xlsx", index=False, bucket=s3_bucket)
        pd.testing.assert_frame_equal(objstore.read_from_s3("f/frame.xlsx", "xlsx", s3_bucket), FRAME)

        FRAME.to_parquet(f"s3://{s3_bucket}/brimel_common_s3/f/frame.parquet")
        pd.testing.assert_frame_equal(objstore.read_from_s3("f/frame.parquet", "parquet", s3_bucket), FRAME)

        put(s3, s3_bucket, "brimel_common_s3/f/frame.csv.gz", gzip.compress(FRAME.to_csv(index=False).encode()))
        pd.testing.assert_frame_equal(objstore.read_from_s3("f/frame.csv.gz", "csv.gz", s3_bucket), FRAME)

        buffer = io.BytesIO(b"raw bytes")
        objstore.write_to_s3(buffer, "f/raw.bin", "bytesio", bucket=s3_bucket)
        got = objstore.read_from_s3("f/raw.bin", "bytesio", s3_bucket)
        assert type(got) is io.BytesIO and got.tell() == 0 and got.read() == b"raw bytes"

        (tmp_path / "local.txt").write_bytes(b"local file")
        objstore.write_to_s3(str(tmp_path / "local.txt"), "f/x/y/z.txt", "local_file_path", bucket=s3_bucket)
        assert objstore.read_from_s3("f/x/y/z.txt", "local_file_path", s3_bucket) is None
        assert (tmp_path / "temp/f/x/y/z.txt").read_bytes() == b"local file"
        objstore.write_to_s3(str(tmp_path / "local.txt"), "z.txt", "local_file_path", bucket=s3_bucket)
        objstore.read_from_s3("z.txt", "local_file_path", s3_bucket)
        assert (tmp_path / "temp/z.txt").read_bytes() == b"local file"
    # Nothing from pandas (or anything else the module calls) reaches the caller.
    assert [str(w.message) for w in caught] == []


def test_bytesio_is_uploaded_from_where_it_stands(s3_bucket, s3):
    at_end = io.BytesIO()
    at_end.write(b"0123456789")
    objstore.write_to_s3(at_end, "at-end.bin", "bytesio", bucket=s3_bucket)
    part_read = io.BytesIO(b"0123456789")
    part_read.seek(6)
    objstore.write_to_s3(part_read, "tail.bin", "bytesio", bucket=s3_bucket)
    assert body_of(s3, s3_bucket, "brimel_common_s3/at-end.bin") == b""
    assert body_of(s3, s3_bucket, "brimel_common_s3/tail.bin") == b"6789"


# --- csv and xlsx: the object is replaced only by a complete write --------------------------


def same_content(ours, theirs, key):
    """What pandas wrote to the URL itself, up to what differs between any two writes:
    the gzip header's time stamp, a zip's entry times and layout, a workbook's times."""
    key = key.lower()
    if key.endswith(".gz") and not key.endswith(".tar.gz"):
        # Magic, method and flags (no file name in either), then extra flags and OS.
        assert ours[:4] == theirs[:4] and ours[8:10] == theirs[8:10]
        assert gzip.decompress(ours) == gzip.decompress(theirs)
    elif key.endswith((".zip", ".xlsx")):
        mine, pandas_own = zipfile.ZipFile(io.BytesIO(ours)), zipfile.ZipFile(io.BytesIO(theirs))
        assert mine.namelist() == pandas_own.namelist()
        names = [n for n in mine.namelist() if n != "docProps/core.xml"]  # created and modified times
        assert [mine.read(n) for n in names] == [pandas_own.read(n) for n in names]
    else:
        assert ours == theirs


@pytest.mark.parametrize("key", ["o.csv", "o", "o.csv.gz", "O.CSV.GZ", "o.csv.bz2", "o.csv.xz", "o.csv.zip",
                                 "o.tar", "o.tar.gz", "o.xlsx"])
@pytest.mark.parametrize("index", [True, False])
def test_csv_and_xlsx_write_what_pandas_writes_to_the_url(s3_bucket, s3, key, index):
    write = "to_excel" if key.endswith(".xlsx") else "to_csv"
    frame = pd.DataFrame({"ticker": ["AAA", "ÉÈ", "C,C"], "close": [10.5, None, 30.0]})
    getattr(frame, write)(f"s3://{s3_bucket}/pandas/{key}", index=index)
    objstore.write_to_s3(frame, key, "xlsx" if write == "to_excel" else "csv", index=index, bucket=s3_bucket)
    theirs = s3.get_object(Bucket=s3_bucket, Key=f"pandas/{key}")
    ours = s3.get_object(Bucket=s3_bucket, Key=f"brimel_common_s3/{key}")
    same_content(ours["Body"].read(), theirs["Body"].read(), key)
    assert ours["ContentType"] == theirs["ContentType"]


def test_excel_engines_and_their_errors_follow_the_extension(s3_bucket, s3):
    for key, error in (("book", "No engine for filetype: ''"), (".xlsx", "No engine for filetype: ''")):
        with pytest.raises(ValueError, match=f"^{error}$"):
            objstore.write_to_s3(FRAME, key, "xlsx", bucket=s3_bucket)
    with pytest.raises(ModuleNotFoundError, match="odf"):
        objstore.write_to_s3(FRAME, "book.ods", "xlsx", bucket=s3_bucket)
    assert keys_in(s3, s3_bucket) == []


class Cell:
    """A cell whose text fails, or stops the program as Ctrl-C does."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The folder temporary files go to, to see that none is left."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize("key, data_format", [("f.csv", "csv"), ("f.csv.gz", "csv"), ("f.xlsx", "xlsx")])
@pytest.mark.parametrize("error", [ValueError("bad cell"), KeyboardInterrupt()], ids=["error", "interrupt"])
def test_a_write_failing_part_way_leaves_the_old_object(s3_bucket, s3, scratch, key, data_format, error):
    old = pd.DataFrame({"v": ["old"]})
    objstore.write_to_s3(old, key, data_format, index=False, bucket=s3_bucket)
    before = body_of(s3, s3_bucket, f"brimel_common_s3/{key}")
    values = [f"row {i}" for i in range(1000)]
    values[998] = Cell(error)
    frame = pd.DataFrame({"v": values})
    with pytest.raises(type(error)) as info:
        objstore.write_to_s3(frame, key, data_format, index=False, bucket=s3_bucket)
    assert info.value is error
    assert body_of(s3, s3_bucket, f"brimel_common_s3/{key}") == before
    # Where there was no object, there is none.
    with pytest.raises(type(error)):
        objstore.write_to_s3(frame, f"new/{key}", data_format, index=False, bucket=s3_bucket)
    assert keys_in(s3, s3_bucket) == [f"brimel_common_s3/{key}"]
    assert list(scratch.iterdir()) == []


def test_an_upload_cut_off_leaves_the_old_object(s3_bucket, s3, scratch, monkeypatch):
    import fsspec.spec

    objstore.write_to_s3(FRAME, "u.csv", "csv", bucket=s3_bucket)
    before = body_of(s3, s3_bucket, "brimel_common_s3/u.csv")
    # Ctrl-C once the rendered file is being sent.
    def interrupted(self, data):
        raise KeyboardInterrupt

    monkeypatch.setattr(fsspec.spec.AbstractBufferedFile, "write", interrupted)
    with pytest.raises(KeyboardInterrupt):
        objstore.write_to_s3(pd.DataFrame({"v": range(10)}), "u.csv", "csv", bucket=s3_bucket)
    monkeypatch.undo()
    assert body_of(s3, s3_bucket, "brimel_common_s3/u.csv") == before
    assert list(scratch.iterdir()) == []


class OwnWriter:
    """Not a DataFrame: writes what it likes to the path it is given."""

    def __init__(self):
        self.calls = []

    def to_csv(self, target, **kwargs):
        self.calls.append(("to_csv", kwargs))
        with open(target, "wb") as f:
            f.write(b"own,csv\n")

    def to_excel(self, target, **kwargs):
        self.calls.append(("to_excel", kwargs))
        with open(target, "wb") as f:
            f.write(b"own workbook")


def test_data_with_its_own_writers_is_called_with_index(s3_bucket, s3):
    data, index = OwnWriter(), object()
    objstore.write_to_s3(data, "own.csv", "csv", index=index, bucket=s3_bucket)
    objstore.write_to_s3(data, "own.xlsx", "xlsx", index=index, bucket=s3_bucket)
    assert data.calls == [("to_csv", {"index": index}), ("to_excel", {"index": index})]
    assert body_of(s3, s3_bucket, "brimel_common_s3/own.csv") == b"own,csv\n"
    assert body_of(s3, s3_bucket, "brimel_common_s3/own.xlsx") == b"own workbook"
    with pytest.raises(AttributeError, match="to_csv"):
        objstore.write_to_s3(5, "five.csv", "csv", bucket=s3_bucket)


class BufferSubclass(io.BytesIO):
    pass


@pytest.mark.parametrize("call, data_format, allowed", [
    (lambda b: objstore.read_from_s3("x", "CSV", b), "CSV", READ_FORMATS),
    (lambda b: objstore.read_from_s3("x", "", b), "", READ_FORMATS),
    (lambda b: objstore.write_to_s3(FRAME, "x", "parquet", bucket=b), "parquet", WRITE_FORMATS),
    (lambda b: objstore.write_to_s3(FRAME, "x", "csv.gz", bucket=b), "csv.gz", WRITE_FORMATS),
    (lambda b: objstore.write_to_s3(b"plain bytes", "x", "bytesio", bucket=b), "bytesio", WRITE_FORMATS),
    (lambda b: objstore.write_to_s3(BufferSubclass(b"x"), "x", "bytesio", bucket=b), "bytesio", WRITE_FORMATS),
])
def test_unknown_formats_name_their_lists(s3_bucket, s3, call, data_format, allowed):
    with pytest.raises(ValueError) as info:
        call(s3_bucket)
    assert str(info.value) == f'data_format="{data_format}" is not valid. Only {allowed} are allowed.'
    assert keys_in(s3, s3_bucket) == []
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.filename == "velmor_data/from_s3/objstore"
    assert entry.name in (f"{MODULE}.read_from_s3", f"{MODULE}.write_to_s3")


def test_local_file_path_upload_asserts_a_text_unless_optimised(s3_bucket):
    with pytest.raises(AssertionError) as info:
        objstore.write_to_s3(5, "five", "local_file_path", bucket=s3_bucket)
    assert str(info.value) == "`data` must be passed in as a string for `local_file_path`."
    # Under python -O the assertion is gone: the upload itself refuses the number.
    result = run_python(f"""
        from velmor_data.from_s3 import objstore
        try:
            objstore.write_to_s3(5, "five", "local_file_path", bucket={s3_bucket!r})
        except Exception as e:
            print(type(e).__name__)
    """, args=("-O",))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() not in ("", "AssertionError")


@pytest.mark.parametrize("read, error", [
    (lambda b: objstore.read_from_s3("nothing.pkl", "pickle", b), botocore.exceptions.ClientError),
    (lambda b: objstore.read_from_s3("nothing.csv", "csv", b), FileNotFoundError),
    (lambda b: objstore.read_by_chunks(b, "nothing.csv.gz"), botocore.exceptions.ClientError),
    (lambda b: objstore.read_from_s3("x.pkl", "pickle", "no-such-bucket-at-all"), botocore.exceptions.ClientError),
    (lambda b: objstore.list_s3_objects("x", "no-such-bucket-at-all"), botocore.exceptions.ClientError),
    (lambda b: objstore.delete_s3_folder("x", "no-such-bucket-at-all"), botocore.exceptions.ClientError),
    (lambda b: objstore.read_from_s3("x.csv", "csv", "no-such-bucket-at-all"), FileNotFoundError),
])
def test_missing_keys_and_buckets_pass_through_unchanged(s3_bucket, read, error):
    with pytest.raises(error) as info:
        read(s3_bucket)
    if error is botocore.exceptions.ClientError:
        assert info.value.response["Error"]["Code"] in ("404", "NoSuchKey", "NoSuchBucket")
    # The test, its lambda, then the module's own entry.
    assert traceback.extract_tb(info.value.__traceback__)[2].name.startswith(f"{MODULE}.")


# --- read_by_chunks ---------------------------------------------------------------------


def test_read_by_chunks_parses_a_gzip_object_under_a_moving_bar(s3_bucket, s3, capsys):
    rows = pd.DataFrame({"id": range(2500), "name": [f"n{i}" for i in range(2500)]})
    raw = gzip.compress(rows.to_csv(index=False).encode())
    put(s3, s3_bucket, "big.csv.gz", raw)
    frame = objstore.read_by_chunks(s3_bucket, "big.csv.gz", 1000)
    pd.testing.assert_frame_equal(frame, pd.read_csv(io.BytesIO(raw), compression="gzip"))
    bar = capsys.readouterr().err
    assert "3 chunks [" in bar and " chunks/s]" in bar

    # The reading path, with chunksize converted from a float.
    frame = objstore.read_from_s3("big.csv.gz", "csv.gz", s3_bucket, "", True, 999.9)
    assert frame.shape == (2500, 2)
    assert "3 chunks [" in capsys.readouterr().err


def test_read_by_chunks_errors(s3_bucket, s3):
    put(s3, s3_bucket, "plain.csv", b"a,b\n1,2\n")
    with pytest.raises(gzip.BadGzipFile):
        objstore.read_by_chunks(s3_bucket, "plain.csv")
    with pytest.raises(gzip.BadGzipFile):
        objstore.read_from_s3("plain.csv", "csv", s3_bucket, "", by_chunks=True)
    # Without a key boto3 is asked for the empty key, and refuses it itself.
    with pytest.raises(botocore.exceptions.ParamValidationError):
        objstore.read_by_chunks(s3_bucket)


# --- deleting folders ---------------------------------------------------------------------


def test_delete_s3_folder_deletes_only_what_lies_under_the_folder(s3_bucket, s3, capsys):
    for key in ("old/a.csv", "old/deep/b.csv", "older/c.csv", "old.csv", "old"):
        put(s3, s3_bucket, f"brimel_common_s3/{key}")
    put(s3, s3_bucket, "other/old/d.csv")
    assert objstore.delete_s3_folder("old", s3_bucket) is None
    assert capsys.readouterr().out == f"s3://{s3_bucket}/brimel_common_s3/old was deleted.\n"
    assert keys_in(s3, s3_bucket) == ["brimel_common_s3/old", "brimel_common_s3/old.csv",
                                      "brimel_common_s3/older/c.csv", "other/old/d.csv"]
    # A folder given with its own "/" and one under a None prefix.
    put(s3, s3_bucket, "None/x/y.csv")
    objstore.delete_s3_folder("older/", s3_bucket)
    objstore.delete_s3_folder("x", s3_bucket, None)
    assert capsys.readouterr().out == (f"s3://{s3_bucket}/brimel_common_s3/older/ was deleted.\n"
                                       f"s3://{s3_bucket}/None/x was deleted.\n")
    assert keys_in(s3, s3_bucket) == ["brimel_common_s3/old", "brimel_common_s3/old.csv", "other/old/d.csv"]


@pytest.mark.parametrize("name", ["plain", "-x", "--help", "-rf", "with space"])
def test_delete_local_folder_removes_any_folder_name(tmp_path, monkeypatch, capsys, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name / "inner").mkdir(parents=True)
    (tmp_path / name / "inner" / "f.txt").write_text("x")
    assert objstore.delete_local_folder(name) is None
    assert capsys.readouterr().out == "Output: \nError: \ncode: 0\n"
    assert not (tmp_path / name).exists()


def test_delete_local_folder_reports_failures_and_every_byte(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    objstore.delete_local_folder("missing")
    assert capsys.readouterr().out == (
        "Output: \nError: rm: cannot remove 'missing': No such file or directory\n\ncode: 1\n")
    # Not plain ASCII: escaped, never a UnicodeDecodeError.
    objstore.delete_local_folder("café")
    out = capsys.readouterr().out
    assert "Error: rm: cannot remove 'caf\\xc3\\xa9': No such file or directory\n" in out
    assert out.endswith("code: 1\n")


@pytest.mark.parametrize("path", ["/etc/passwd", "../x.csv", "a/../../x.csv", "..", "a/b/..", "/abs/x.csv"])
def test_local_file_path_stays_under_temp(s3_bucket, s3, tmp_path, monkeypatch, path):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    put(s3, s3_bucket, f"brimel_common_s3/{path}", b"payload")
    with pytest.raises(ValueError) as info:
        objstore.read_from_s3(path, "local_file_path", s3_bucket)
    assert str(info.value) == (f'file_path="{path}" would land outside temp/: absolute paths and ".." pieces '
                               "are not allowed for local_file_path.")
    assert list(tmp_path.rglob("*")) == [work]


def test_local_file_path_accepts_dotted_names_inside_temp(s3_bucket, s3, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    put(s3, s3_bucket, "brimel_common_s3/a/..b/./c..", b"payload")
    objstore.read_from_s3("a/..b/./c..", "local_file_path", s3_bucket)
    assert (tmp_path / "temp/a/..b/c..").read_bytes() == b"payload"


def refused(path, where):
    return f'file_path="{path}" would land outside temp/: "{where}" is a symbolic link that leads out of it.'


@pytest.fixture
def linked(s3_bucket, s3, tmp_path, monkeypatch):
    """A working folder beside `elsewhere`, which downloads must never reach."""
    work, elsewhere = tmp_path / "work", tmp_path / "elsewhere"
    work.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(work)
    for key in ("link/x.csv", "x.csv", "alias/x.csv", "a/b/x.csv"):
        put(s3, s3_bucket, f"brimel_common_s3/{key}", b"payload")
    return work, elsewhere


@pytest.mark.parametrize("make, path, where", [
    (lambda work, out: (work / "temp").mkdir() or (work / "temp/link").symlink_to(out), "link/x.csv", "temp/link"),
    (lambda work, out: (work / "temp").mkdir() or (work / "temp/link").symlink_to("../.."), "link/x.csv",
     "temp/link"),
    (lambda work, out: (work / "temp").symlink_to(out), "x.csv", "temp"),
    (lambda work, out: (work / "temp").symlink_to(work / "inside"), "x.csv", "temp"),
], ids=["link-to-elsewhere", "link-to-a-parent", "temp-a-link", "temp-a-link-inside-work"])
def test_local_file_path_refuses_links_that_lead_out_of_temp(s3_bucket, linked, make, path, where):
    work, elsewhere = linked
    (work / "inside").mkdir()
    make(work, elsewhere)
    with pytest.raises(ValueError) as info:
        objstore.read_from_s3(path, "local_file_path", s3_bucket)
    assert str(info.value) == refused(path, where)
    assert list(elsewhere.iterdir()) == [] and list((work / "inside").iterdir()) == []


def test_local_file_path_reports_a_temp_that_is_a_file_as_the_file_system_does(s3_bucket, linked):
    # Not a link: the error is the open's own, with its errno and the path.
    work, _ = linked
    (work / "temp").write_bytes(b"a file")
    with pytest.raises(NotADirectoryError) as info:
        objstore.read_from_s3("x.csv", "local_file_path", s3_bucket)
    assert info.value.filename == "temp" and (work / "temp").read_bytes() == b"a file"


def test_local_file_path_follows_links_within_temp_and_replaces_a_link_at_the_file(s3_bucket, linked):
    work, elsewhere = linked
    (work / "temp/real").mkdir(parents=True)
    (work / "temp/alias").symlink_to("real")
    objstore.read_from_s3("alias/x.csv", "local_file_path", s3_bucket)
    assert (work / "temp/real/x.csv").read_bytes() == b"payload"

    # A link where the file goes is replaced by the file, not written through.
    (elsewhere / "victim").write_bytes(b"untouched")
    (work / "temp/x.csv").symlink_to(elsewhere / "victim")
    objstore.read_from_s3("x.csv", "local_file_path", s3_bucket)
    assert not (work / "temp/x.csv").is_symlink() and (work / "temp/x.csv").read_bytes() == b"payload"
    assert (elsewhere / "victim").read_bytes() == b"untouched"
    assert sorted(p.name for p in (work / "temp").iterdir()) == ["alias", "real", "x.csv"]


def test_local_file_path_holds_its_folder_when_a_link_replaces_it_mid_download(s3_bucket, linked):
    work, elsewhere = linked
    (elsewhere / "b").mkdir()  # where a download through the link would land
    client = objstore.s3_resource.meta.client

    def swap(**_):
        # After the folders were checked and before any byte is written.
        (work / "temp/a").rename(work / "temp/moved")
        (work / "temp/a").symlink_to(elsewhere)

    client.meta.events.register("before-call.s3.HeadObject", swap)
    try:
        objstore.read_from_s3("a/b/x.csv", "local_file_path", s3_bucket)
    finally:
        client.meta.events.unregister("before-call.s3.HeadObject", swap)
    assert (work / "temp/moved/b/x.csv").read_bytes() == b"payload"
    assert list((elsewhere / "b").iterdir()) == []


# --- without boto3 ------------------------------------------------------------------------


HIDE = """
    import importlib.abc, sys
    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name.split(".")[0] in {hidden!r}:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
    sys.meta_path.insert(0, Hide())
    import warnings
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as caught:
        from velmor_data.from_s3 import objstore
    print([str(w.message) for w in caught])
    def attempt(f, *args):
        try:
            return f(*args)
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"
"""


def test_without_boto3_the_module_loads_and_fails_by_name(s3_bucket, s3):
    put(s3, s3_bucket, "brimel_common_s3/t.csv", b"a\n1\n")
    result = run_python(HIDE.format(hidden={"boto3"}) + f"""
    bucket = {s3_bucket!r}
    print(hasattr(objstore, "s3_client"), hasattr(objstore, "s3_resource"), objstore.botocore.__name__)
    print(attempt(objstore.list_s3_objects, "x", bucket))
    print(attempt(objstore.read_from_s3, "t.csv", "pickle", bucket))
    print(attempt(objstore.delete_s3_folder, "x", bucket))
    print(attempt(objstore.read_from_s3, "t.csv", "local_file_path", bucket))
    print(attempt(objstore.s3_path_exists, "t.csv", bucket))
    print(objstore.read_from_s3("t.csv", "csv", bucket).to_dict("list"))
    """, env={"SHOW_WARNINGS": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[\"'boto3' is not installed.\"]",
        "False False botocore",
        "NameError: name 's3_client' is not defined",
        "NameError: name 's3_client' is not defined",
        "NameError: name 's3_resource' is not defined",
        "NameError: name 's3_resource' is not defined",
        # The except clause is evaluated for the NameError: botocore alone,
        # without boto3 having loaded its exceptions, has no such attribute.
        "AttributeError: module 'botocore' has no attribute 'exceptions'",
        "{'a': [1]}",
    ]


@pytest.mark.parametrize("show, expected", [("1", "[\"'boto3' is not installed.\", \"'botocore' is not installed.\"]"),
                                            ("0", "[]")])
def test_without_boto3_and_botocore(show, expected):
    result = run_python(HIDE.format(hidden={"boto3", "botocore"}) + """
    print(hasattr(objstore, "botocore"))
    e = attempt(objstore.s3_path_exists, "t.csv", "b")
    print(e)
    """, env={"SHOW_WARNINGS": show})
    assert result.returncode == 0, result.stderr
    # The HEAD fails by name, and judging that failure needs botocore.
    assert result.stdout.splitlines() == [expected, "False", "NameError: name 'botocore' is not defined"]


# --- the S3 guide's key table -----------------------------------------------------------
# Read from the guide itself, so what it tells users is what the calls do.

S3_GUIDE = Path(__file__).resolve().parent.parent / "docs" / "guides" / "s3.md"
PREFIXES = {"default prefix": objstore.PREFIX, "`prefix=None`": None, '`prefix=""`': ""}
# The path each format is tried with: pandas infers compression and engines from it.
PATHS = {"pickle": "own/x.pkl", "bytesio": "own/x.bin", "csv": "own/x.csv", "csv.gz": "own/x.csv.gz",
         "xlsx": "own/x.xlsx", "parquet": "own/x.parquet", "local_file_path": "own/x.txt", None: "own/x"}


def guide_table(first_header):
    """[(first cell, {column header: cell})] of the S3 guide's table whose first header is `first_header`."""
    lines = S3_GUIDE.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    headers = [h.strip() for h in lines[start].strip("|").split("|")]
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows.append((cells[0], dict(zip(headers[1:], cells[1:]))))
    return rows


def key_cases():
    for call, cells in guide_table("Call, path `p`"):
        m = re.fullmatch(r'`(\w+)\((?:data, )?p(?:, "([\w.]+)")?\)`(, .*)?', call)
        assert m, f"a row of the S3 guide's key table this test cannot read: {call}"
        for column, prefix in PREFIXES.items():
            yield pytest.param(m[1], m[2], prefix, cells[column].strip("`"), id=f"{m[1]}-{m[2]}-{column}")


def object_for(data_format):
    """(bytes stored, what read_from_s3 gives back for them) in a format."""
    if data_format == "pickle":
        return pickle.dumps(FRAME), FRAME
    if data_format == "csv":
        return FRAME.to_csv(index=False).encode(), FRAME
    if data_format == "csv.gz":
        return gzip.compress(FRAME.to_csv(index=False).encode()), FRAME
    if data_format in ("xlsx", "parquet"):
        buffer = io.BytesIO()
        (FRAME.to_excel(buffer, index=False) if data_format == "xlsx" else FRAME.to_parquet(buffer))
        return buffer.getvalue(), FRAME
    return b"raw bytes", b"raw bytes"


def same(got, want):
    if isinstance(want, pd.DataFrame):
        return isinstance(got, pd.DataFrame) and got.equals(want)
    if isinstance(got, io.BytesIO):
        got = got.read()
    return got == want


@pytest.mark.parametrize("function, data_format, prefix, key_text", list(key_cases()))
def test_the_s3_guide_key_table(s3_bucket, s3, tmp_path, monkeypatch, capsys, function, data_format, prefix, key_text):
    monkeypatch.chdir(tmp_path)
    path = PATHS[data_format]
    key = re.sub(r"(^|/)p(/?)$", lambda m: m[1] + path + m[2], key_text)
    call = getattr(objstore, function)
    body, content = object_for(data_format)
    if function == "write_to_s3":
        data = {"pickle": FRAME, "csv": FRAME, "xlsx": FRAME, "bytesio": io.BytesIO(body)}.get(data_format)
        if data_format == "local_file_path":
            (tmp_path / "local.txt").write_bytes(body)
            data = str(tmp_path / "local.txt")
        call(data, path, data_format, index=False, bucket=s3_bucket, prefix=prefix)
        assert keys_in(s3, s3_bucket) == [key]
        return
    if function == "delete_s3_folder":
        put(s3, s3_bucket, key + "x.csv")
        call(path, s3_bucket, prefix=prefix)
        assert keys_in(s3, s3_bucket) == []
        return
    put(s3, s3_bucket, key, body)
    if function == "read_from_s3":
        got = call(path, data_format, bucket=s3_bucket, prefix=prefix)
        if data_format == "local_file_path":
            got = (tmp_path / "temp" / path).read_bytes()
        assert same(got, content)
    elif function == "s3_path_exists":
        assert call(path, s3_bucket, prefix=prefix) is True
    elif function == "list_s3_objects":
        assert call(path, s3_bucket, prefix=prefix) == [key]
    elif function == "delete_s3_object":
        call(path, s3_bucket, prefix=prefix)
        assert keys_in(s3, s3_bucket) == []
    else:
        raise AssertionError(f"the key table names {function}, which this test does not try")


def round_trip_cases():
    for data_format, cells in guide_table("Format"):
        for column, prefix in PREFIXES.items():
            yield pytest.param(data_format.strip('"'), prefix, cells[column], id=f"{data_format}-{column}")


@pytest.mark.parametrize("data_format, prefix, claim", list(round_trip_cases()))
def test_the_s3_guide_round_trip_table(s3_bucket, tmp_path, monkeypatch, data_format, prefix, claim):
    monkeypatch.chdir(tmp_path)
    path = PATHS[data_format]
    body, content = object_for(data_format)
    data = {"bytesio": io.BytesIO(body)}.get(data_format, FRAME)
    if data_format == "local_file_path":
        (tmp_path / "local.txt").write_bytes(body)
        data = str(tmp_path / "local.txt")
    objstore.write_to_s3(data, path, data_format, index=False, bucket=s3_bucket, prefix=prefix)
    try:
        got = objstore.read_from_s3(path, data_format, bucket=s3_bucket, prefix=prefix)
        if data_format == "local_file_path":
            got = (tmp_path / "temp" / path).read_bytes()
        found = same(got, content)
    except FileNotFoundError:
        found = False
    assert found is claim.startswith("yes"), claim
