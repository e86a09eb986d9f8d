"""The tour, run as `make run` runs it: every stage passes, the picture is
saved where it says, and no service it started outlives it."""

import pathlib
import re
import socket
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_tour_runs_every_stage_and_stops_its_services():
    has_matplotlib = subprocess.run([sys.executable, "-c", "import matplotlib"], capture_output=True).returncode == 0
    run = subprocess.run([sys.executable, str(ROOT / "tools" / "tour.py")], capture_output=True, text=True,
                         timeout=300, cwd=ROOT)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert "5 of 5 stages passed" in run.stdout
    ports = {int(p) for p in re.findall(r"on (?:http://)?127\.0\.0\.1:(\d+)", run.stdout)}
    assert len(ports) == 2  # the S3 server and redis-server
    for port in ports:
        with socket.socket() as sock:
            assert sock.connect_ex(("127.0.0.1", port)) != 0, f"something still listens on {port}"
    if has_matplotlib:
        picture = re.search(r"the event-window picture: (\S+)", run.stdout).group(1)
        assert pathlib.Path(picture).stat().st_size > 10_000
