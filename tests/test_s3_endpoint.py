"""The loopback S3 endpoint, through the client stacks the S3 modules drive.

boto3 (its own client and the one the environment makes), pandas' "s3://"
addresses through s3fs, pyarrow's S3 filesystem and openpyxl, and a stop and
restart of the endpoint on the same port.
"""

import os

import boto3
import botocore.config
import botocore.exceptions
import pandas as pd
import pyarrow.fs
import pytest
import s3fs


def test_environment_points_every_client_at_the_endpoint(s3_server, s3_bucket):
    # A client made from the environment alone, as a module makes it at load.
    client = boto3.client("s3")
    assert client.meta.endpoint_url == s3_server.endpoint_url == os.environ["AWS_ENDPOINT_URL"]
    assert client.meta.region_name == "us-east-1"
    assert s3_server.endpoint_url.startswith("http://127.0.0.1:")

    client.put_object(Bucket=s3_bucket, Key="a/b.txt", Body=b"payload")
    assert s3_server.client().get_object(Bucket=s3_bucket, Key="a/b.txt")["Body"].read() == b"payload"
    # s3fs and pyarrow's own filesystem see the same object.
    assert s3fs.S3FileSystem().cat(f"{s3_bucket}/a/b.txt") == b"payload"
    fs, path = pyarrow.fs.FileSystem.from_uri(f"s3://{s3_bucket}/a/b.txt")
    with fs.open_input_stream(path) as stream:
        assert stream.read() == b"payload"


def test_listing_pages_with_continuation_tokens(s3_bucket):
    client = boto3.client("s3")
    keys = [f"day/{i:02d}.csv" for i in range(5)]
    for key in keys:
        client.put_object(Bucket=s3_bucket, Key=key, Body=key.encode())
    client.put_object(Bucket=s3_bucket, Key="daybreak.csv", Body=b"")

    pages, seen, token = 0, [], None
    while True:
        kwargs = {"ContinuationToken": token} if token else {}
        page = client.list_objects_v2(Bucket=s3_bucket, Prefix="day/", MaxKeys=2, **kwargs)
        pages += 1
        seen += [item["Key"] for item in page["Contents"]]
        if not page["IsTruncated"]:
            break
        token = page["NextContinuationToken"]
    assert (pages, seen) == (3, keys)

    paginated = client.get_paginator("list_objects_v2").paginate(
        Bucket=s3_bucket, Prefix="day", PaginationConfig={"PageSize": 4})
    assert [len(page["Contents"]) for page in paginated] == [4, 2]


def test_missing_things_fail_as_the_clients_say(s3_bucket):
    client = boto3.client("s3")
    with pytest.raises(botocore.exceptions.ClientError) as missing_key:
        client.get_object(Bucket=s3_bucket, Key="nothing.csv")
    assert missing_key.value.response["Error"]["Code"] == "NoSuchKey"
    with pytest.raises(botocore.exceptions.ClientError) as missing_bucket:
        client.head_object(Bucket="no-such-bucket-here", Key="x")
    assert missing_bucket.value.response["Error"]["Code"] == "404"
    with pytest.raises(botocore.exceptions.ParamValidationError):
        client.get_object(Bucket=s3_bucket, Key="")


FRAME = pd.DataFrame({"ticker": ["AAA", "BBB", "CCC"], "close": [10.5, 20.25, 30.0], "volume": [100, 200, 300]})

FORMATS = [
    ("csv", lambda frame, url: frame.to_csv(url, index=False), pd.read_csv),
    ("parquet", lambda frame, url: frame.to_parquet(url, index=False), pd.read_parquet),
    ("xlsx", lambda frame, url: frame.to_excel(url, index=False), pd.read_excel),
]


@pytest.mark.parametrize("suffix, write, read", FORMATS, ids=[f[0] for f in FORMATS])
def test_pandas_round_trips_through_s3_urls(s3_bucket, suffix, write, read):
    url = f"s3://{s3_bucket}/frames/prices.{suffix}"
    write(FRAME, url)
    head = boto3.client("s3").head_object(Bucket=s3_bucket, Key=f"frames/prices.{suffix}")
    assert head["ContentLength"] > 0
    pd.testing.assert_frame_equal(read(url), FRAME)


def test_endpoint_stops_and_comes_back_on_the_same_port(s3_server, s3_bucket):
    client = boto3.client("s3")
    client.put_object(Bucket=s3_bucket, Key="before.csv", Body=b"a,b\n1,2\n")
    assert pd.read_csv(f"s3://{s3_bucket}/before.csv").shape == (1, 2)
    assert s3fs.S3FileSystem().ls(s3_bucket) == [f"{s3_bucket}/before.csv"]
    endpoint = s3_server.endpoint_url

    s3_server.stop()
    assert not s3_server.running
    # Few retries, so that the refused connection shows at once.
    impatient = s3_server.client(config=botocore.config.Config(
        retries={"max_attempts": 1}, connect_timeout=2))
    with pytest.raises(botocore.exceptions.EndpointConnectionError):
        impatient.list_buckets()

    s3_server.start()
    assert s3_server.running and s3_server.endpoint_url == endpoint
    # It comes back empty; the client made before the stop works again, and
    # s3fs does not answer from what it saw before.
    assert client.list_buckets()["Buckets"] == []
    client.create_bucket(Bucket=s3_bucket)
    client.put_object(Bucket=s3_bucket, Key="after.csv", Body=b"a,b\n3,4\n")
    assert pd.read_csv(f"s3://{s3_bucket}/after.csv").iloc[0].tolist() == [3, 4]
    assert s3fs.S3FileSystem().ls(s3_bucket) == [f"{s3_bucket}/after.csv"]

    s3_server.reset()
    assert client.list_buckets()["Buckets"] == []
    assert not s3fs.S3FileSystem().exists(f"{s3_bucket}/after.csv")
