"""The event study on a dask.distributed cluster of worker processes, as
users who scale out run it: the frames of one process, the package importing
in every worker, its functions sent by reference."""

import datetime as dt
import os
import pickle

import cloudpickle
import pandas as pd
import pytest
import pytz
from distributed import Client, LocalCluster

import event_study as study
from local_services import STANDINS_DIR
from velmor_data import coerce
from velmor_data.from_bqia import barfeed, ecocal
from velmor_data.from_s3 import cloud_sets

# Two securities with suppliers and one without, over two years; a month each.
PAIRS = study.tasks(("AAPL US Equity", "MSFT US Equity", "ABC US Equity"), (2021, 2024))
MONTHS = 1


@pytest.fixture(scope="module")
def single_process(s3_server):
    if not s3_server.running:
        s3_server.start()
    study.put_snapshots(s3_server.client())
    return study.run_local(PAIRS, MONTHS)


@pytest.fixture(scope="module", params=[1, 2], ids=lambda n: f"{n}-workers")
def client(request, single_process):
    # Workers inherit the environment: the S3 variables the session set, and
    # the stand-ins on the path.
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(STANDINS_DIR), os.environ.get("PYTHONPATH")])))
        with LocalCluster(n_workers=request.param, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
            client.wait_for_workers(request.param)
            yield client


def test_the_cluster_gives_the_frames_of_one_process(client, single_process):
    workers = client.scheduler_info()["workers"]
    assert single_process["focus"].nunique() == 3 and single_process["key"].nunique() > 3
    result = study.run_on(client, PAIRS, MONTHS)
    pd.testing.assert_frame_equal(result, single_process)
    # Every worker ran tasks.
    ran = client.run(lambda dask_worker: dask_worker.state.executed_count)
    assert len(workers) == len(ran) and all(count > 0 for count in ran.values())


@pytest.mark.parametrize("function", [
    barfeed.filter_bars_around_events, ecocal.get_eco_calendar_data, coerce.coerce_historical_ohlcv,
    cloud_sets.SPLC.get_data, ecocal.convert_tz,
], ids=lambda f: f.__qualname__)
def test_workers_import_every_module_and_get_functions_by_reference(client, function):
    here = study.import_modules()
    assert all(loaded == here for loaded in client.run(study.import_modules).values())
    for payload in (pickle.dumps(function), cloudpickle.dumps(function)):
        # A reference: the module and the name, no code.
        assert function.__qualname__.split(".")[-1].encode() in payload and len(payload) < 200
        assert all(client.run(study.names_own_function, payload).values())
    zone = client.submit(ecocal.convert_tz, "GMT+05:30", pure=False).result()
    assert zone is pytz.FixedOffset(330) and zone.utcoffset(None) == dt.timedelta(hours=5, minutes=30)
