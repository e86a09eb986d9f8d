"""objstore when its S3 endpoint goes away, before a call or in the middle of one.

The endpoint is moto's server, stopped for real (its connections drop). The
errors are boto3's, s3transfer's, s3fs's or pyarrow's own, passing through the
module unchanged; nothing half-written is left in the bucket or under temp/,
and delete_s3_folder prints nothing when it did not finish.

A plain restart comes back empty. The cut folder delete runs on a recording
endpoint (`remembering`), whose restart replays every request it had answered,
so what remains is listed after it. A cut upload cannot be replayed (its
upload id is new each time): that test looks at the object from the hook
that stops the endpoint, after which no upload can complete.
"""

import _thread
import gc
import os
import pickle
import threading
import traceback
import urllib.request
import uuid

import botocore.exceptions
import pandas as pd
import pytest

from velmor_data.from_s3 import objstore

MODULE = "velmor_data.from_s3.objstore"
FRAME = pd.DataFrame({"ticker": ["AAA", "BBB"], "close": [10.5, 20.25]})


def passed_through(error, name):
    """The module's own traceback entry is there, and the error was raised below it."""
    entries = traceback.extract_tb(error.__traceback__)
    names = [entry.name for entry in entries]
    assert f"{MODULE}.{name}" in names, names
    at = names.index(f"{MODULE}.{name}")
    assert entries[at].filename == "velmor_data/from_s3/objstore"
    assert len(entries) > at + 1, "raised by the module itself, not by the library it called"


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.fixture
def hooks():
    """Registers botocore event handlers on a client for one test."""
    added = []

    def register(client, event, handler):
        client.meta.events.register(event, handler)
        added.append((client, event, handler))

    yield register
    for client, event, handler in added:
        client.meta.events.unregister(event, handler)


@pytest.fixture
def remembering(s3_server, monkeypatch):
    """The endpoint restarted to record what it is asked; restart() brings it
    back after a stop holding what it held then. Yields a new bucket's name."""
    log = s3_server.workdir / f"requests-{uuid.uuid4().hex}.jsonl"
    monkeypatch.setenv("MOTO_ENABLE_RECORDING", "true")
    monkeypatch.setenv("MOTO_RECORDER_FILEPATH", str(log))
    s3_server.stop()
    s3_server.start()
    client = s3_server.client()
    client.create_bucket(Bucket="remembered")

    def restart():
        s3_server.start()
        request = urllib.request.Request(f"{s3_server.endpoint_url}/moto-api/recorder/replay-recording",
                                         data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=60) as reply:
            reply.read()

    yield "remembered", restart
    monkeypatch.delenv("MOTO_ENABLE_RECORDING")
    monkeypatch.delenv("MOTO_RECORDER_FILEPATH")
    s3_server.stop()
    s3_server.start()


def keys_in(s3, bucket):
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
    return sorted(item["Key"] for page in pages for item in page.get("Contents", []))


# --- the endpoint stopped before the call ---------------------------------------------------

ECE = botocore.exceptions.EndpointConnectionError
CLOSED = botocore.exceptions.ConnectionClosedError
# botocore names the request it could not send; pyarrow the object it could not look up.
REFUSED = 'Could not connect to the endpoint URL: "{endpoint}/{bucket}'
ARROW = "When getting information for key 'brimel_common_s3/a.parquet' in bucket '{bucket}': AWS Error NETWORK_CONNECTION"

STOPPED = [
    ("list_s3_objects", lambda b: objstore.list_s3_objects("sets/a", b), ECE, REFUSED + "?list-type=2"),
    ("delete_s3_object", lambda b: objstore.delete_s3_object("a.csv", b), ECE, REFUSED + "/brimel_common_s3/a.csv"),
    # A connection error is no answer about the object: it is not False.
    ("s3_path_exists", lambda b: objstore.s3_path_exists("a.csv", b), ECE, REFUSED + "/brimel_common_s3/a.csv"),
    ("delete_s3_folder", lambda b: objstore.delete_s3_folder("old", b), ECE, REFUSED + "?prefix="),
    ("read_from_s3", lambda b: objstore.read_from_s3("a.pkl", "pickle", b), ECE, REFUSED + "/brimel_common_s3/a.pkl"),
    ("read_from_s3", lambda b: objstore.read_from_s3("a.csv", "csv", b), ECE, REFUSED + "/brimel_common_s3/a.csv"),
    ("read_by_chunks", lambda b: objstore.read_from_s3("a.csv.gz", "csv.gz", b, by_chunks=True), ECE,
     REFUSED + "/brimel_common_s3/a.csv.gz"),
    ("read_from_s3", lambda b: objstore.read_from_s3("a.parquet", "parquet", b), OSError, ARROW),
    ("read_from_s3", lambda b: objstore.read_from_s3("x/a.csv", "local_file_path", b), ECE,
     REFUSED + "/brimel_common_s3/x/a.csv"),
    ("write_to_s3", lambda b: objstore.write_to_s3(FRAME, "a.pkl", "pickle", bucket=b), ECE,
     REFUSED + "/brimel_common_s3/a.pkl"),
    # s3fs asks about the bucket first.
    ("write_to_s3", lambda b: objstore.write_to_s3(FRAME, "a.csv", "csv", bucket=b), ECE, REFUSED + '"'),
    ("write_to_s3", lambda b: objstore.write_to_s3("local.txt", "a.txt", "local_file_path", bucket=b), ECE,
     REFUSED + "/brimel_common_s3/a.txt"),
]


@pytest.mark.parametrize("name, call, error, message", STOPPED,
                         ids=[f"{i}-{case[0]}" for i, case in enumerate(STOPPED)])
def test_a_stopped_endpoint_fails_each_call_with_the_clients_error(
        s3_server, s3_bucket, tmp_path, monkeypatch, capsys, name, call, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "local.txt").write_bytes(b"local file")
    s3_server.stop()
    with pytest.raises(error) as info:
        call(s3_bucket)
    assert type(info.value) is error
    assert str(info.value).startswith(message.format(endpoint=s3_server.endpoint_url, bucket=s3_bucket))
    passed_through(info.value, name)
    assert "was deleted" not in capsys.readouterr().out
    # The folders of a local_file_path download are made first; no file is.
    assert files_under(tmp_path) == ["local.txt"]


# --- stopped in the middle of a listing or a deletion ------------------------------------------


def pages_of_two(params, **_):
    # S3 ends a page at 1000 keys and moto does not: a page of two stands for it.
    params["MaxKeys"] = 2


def test_a_listing_cut_after_its_first_page_raises_and_returns_nothing(s3_server, s3_bucket, hooks):
    s3 = s3_server.client()
    for i in range(5):
        s3.put_object(Bucket=s3_bucket, Key=f"brimel_common_s3/sets/a/{i}.csv", Body=b"x")
    tokens = []

    def stop_after_the_first_page(parsed, **_):
        tokens.append(parsed["NextContinuationToken"])
        s3_server.stop()

    hooks(objstore.s3_client, "provide-client-params.s3.ListObjectsV2", pages_of_two)
    hooks(objstore.s3_client, "after-call.s3.ListObjectsV2", stop_after_the_first_page)
    with pytest.raises(ECE) as info:
        objstore.list_s3_objects("sets/a", s3_bucket)
    assert len(tokens) == 1
    passed_through(info.value, "list_s3_objects")


def test_a_folder_delete_cut_off_raises_prints_nothing_and_keeps_the_rest(
        s3_server, remembering, hooks, stop_once, capsys):
    bucket, restart = remembering
    s3 = s3_server.client()
    keys = sorted(f"brimel_common_s3/old/{i}.csv" for i in range(5)) + ["brimel_common_s3/older/k.csv"]
    for key in keys:
        s3.put_object(Bucket=bucket, Key=key, Body=b"x")
    client = objstore.s3_resource.meta.client
    hooks(client, "provide-client-params.s3.ListObjects", pages_of_two)
    hooks(client, "after-call.s3.DeleteObjects", stop_once)
    with pytest.raises(ECE) as info:
        objstore.delete_s3_folder("old", bucket)
    passed_through(info.value, "delete_s3_folder")
    assert capsys.readouterr().out == ""

    # Back with what it held: the first batch went, the rest stayed.
    restart()
    assert keys_in(s3, bucket) == keys[2:]
    objstore.delete_s3_folder("old", bucket)
    assert capsys.readouterr().out == f"s3://{bucket}/brimel_common_s3/old was deleted.\n"
    assert keys_in(s3, bucket) == keys[5:]


# --- stopped while a body streams ------------------------------------------------------------

# Larger than what the loopback socket buffers hold, and than s3transfer's
# multipart threshold (8 MiB): a stop after the headers cuts the body short.
BIG = os.urandom(24 * 1024 * 1024)


@pytest.fixture
def stop_once(s3_server):
    """A botocore handler that stops the endpoint the first time it runs."""
    lock, done = threading.Lock(), []

    def handler(**_):
        with lock:
            if not done:
                done.append(True)
                s3_server.stop()

    return handler


# s3transfer fetches ranges in parallel and retries a broken stream: the
# retry finds the endpoint gone. read_by_chunks reads the one body itself.
@pytest.mark.parametrize("data_format, client_of, name, error, message", [
    ("pickle", lambda: objstore.s3_client, "read_from_s3", (CLOSED, ECE), "/brimel_common_s3/f/big.bin"),
    ("local_file_path", lambda: objstore.s3_resource.meta.client, "read_from_s3", (CLOSED, ECE),
     "/brimel_common_s3/f/big.bin"),
    ("csv.gz", lambda: objstore.s3_client, "read_by_chunks", botocore.exceptions.ResponseStreamingError,
     "Connection broken: IncompleteRead("),
])
def test_a_read_cut_mid_body_raises_and_leaves_no_local_file(
        s3_server, s3_bucket, tmp_path, monkeypatch, hooks, stop_once, data_format, client_of, name, error,
        message):
    monkeypatch.chdir(tmp_path)
    s3_server.client().put_object(Bucket=s3_bucket, Key="brimel_common_s3/f/big.bin", Body=BIG)
    hooks(client_of(), "after-call.s3.GetObject", stop_once)
    with pytest.raises(error) as info:
        objstore.read_from_s3("f/big.bin", data_format, s3_bucket, by_chunks=True)
    assert message in str(info.value)
    passed_through(info.value, name)
    assert files_under(tmp_path) == []


# --- stopped while an object is written ----------------------------------------------------------


@pytest.mark.parametrize("data_format", ["pickle", "local_file_path"])
def test_a_write_cut_mid_upload_leaves_the_old_object_whole(
        s3_server, s3_bucket, tmp_path, monkeypatch, hooks, data_format):
    monkeypatch.chdir(tmp_path)
    s3 = s3_server.client()
    key = "brimel_common_s3/f/big.bin"
    old = pickle.dumps(b"old") if data_format == "pickle" else b"old"
    s3.put_object(Bucket=s3_bucket, Key=key, Body=old)
    (tmp_path / "big.bin").write_bytes(BIG)
    data = BIG if data_format == "pickle" else "big.bin"
    client = objstore.s3_client if data_format == "pickle" else objstore.s3_resource.meta.client
    lock, seen = threading.Lock(), []

    def stop_after_a_part(**_):
        # The object as it stands when the endpoint goes away, with a part of
        # the new one uploaded; only a completed upload could replace it.
        with lock:
            if not seen:
                seen.append(s3.get_object(Bucket=s3_bucket, Key=key)["Body"].read())
                s3_server.stop()

    hooks(client, "after-call.s3.UploadPart", stop_after_a_part)
    with pytest.raises((ECE, CLOSED)) as info:
        objstore.write_to_s3(data, "f/big.bin", data_format, bucket=s3_bucket)
    assert seen == [old]
    assert f'{s3_server.endpoint_url}/{s3_bucket}/{key}?uploadId=' in str(info.value)
    passed_through(info.value, "write_to_s3")
    assert files_under(tmp_path) == ["big.bin"]


# --- a multipart CSV upload that fails, with the abort refused --------------------------------


def refused_abort(**_):
    # A writer allowed s3:PutObject but not s3:AbortMultipartUpload.
    raise botocore.exceptions.ClientError(
        {"Error": {"Code": "AccessDenied", "Message": "not allowed to abort"}}, "AbortMultipartUpload")


def reset_on_second_part():
    parts = []

    def handler(**_):
        parts.append(True)
        if len(parts) == 2:
            raise ConnectionResetError(104, "Connection reset by peer")
    return "before-call.s3.UploadPart", handler, ConnectionResetError


def ctrl_c_after_first_part():
    parts = []

    def handler(**_):
        parts.append(True)
        if len(parts) == 1:
            _thread.interrupt_main()   # as Ctrl-C: raised in the calling thread, wherever it is
    return "after-call.s3.UploadPart", handler, KeyboardInterrupt


@pytest.mark.parametrize("fault", [reset_on_second_part, ctrl_c_after_first_part], ids=["reset", "ctrl-c"])
def test_a_failed_multipart_write_with_a_refused_abort_never_completes(s3_server, s3_bucket, monkeypatch, fault):
    import fsspec
    import fsspec.config

    # Parts of 5 MiB (S3's least), so a CSV of a few parts goes up in a multipart upload.
    monkeypatch.setitem(fsspec.config.conf, "s3", {"default_block_size": 5 * 2**20})
    s3fs_client = fsspec.filesystem("s3").s3   # the instance pandas' "s3://" writes go through
    event, handler, error = fault()
    s3fs_client.meta.events.register(event, handler)
    s3fs_client.meta.events.register("before-call.s3.AbortMultipartUpload", refused_abort)
    s3 = s3_server.client()
    key = "brimel_common_s3/big.csv"
    objstore.write_to_s3(pd.DataFrame({"v": ["old"]}), "big.csv", "csv", index=False, bucket=s3_bucket)
    old = s3.get_object(Bucket=s3_bucket, Key=key)["Body"].read()
    frame = pd.DataFrame({"v": [f"row {i:>30}" for i in range(500_000)]})   # ~19 MB of CSV
    try:
        with pytest.raises(error) as info:
            objstore.write_to_s3(frame, "big.csv", "csv", index=False, bucket=s3_bucket)
        # The caller gets the failure; the refused abort (s3fs translates it) is noted on it.
        assert info.value.__notes__ == ["aborting the upload raised PermissionError('not allowed to abort')"]
        # Whatever still holds the file object lets it go now: fsspec's
        # __del__ would close it, and closing completes an open upload.
        del info
        for generation in (0, 1, 2):
            gc.collect(generation)
        assert s3.get_object(Bucket=s3_bucket, Key=key)["Body"].read() == old
        uploads = s3.list_multipart_uploads(Bucket=s3_bucket).get("Uploads", [])
        assert [u["Key"] for u in uploads] == [key]   # refused, it is still there, incomplete
    finally:
        s3fs_client.meta.events.unregister(event, handler)
        s3fs_client.meta.events.unregister("before-call.s3.AbortMultipartUpload", refused_abort)
