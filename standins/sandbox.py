"""Every stand-in service on loopback, for trying velmor_data by hand.

    python -m standins.sandbox        # from the repository root

starts moto's S3 server, a redis-server and the stand-in Big QMT bridge agent,
prints the environment to export in another shell (the S3 endpoint, the Redis
port, and PYTHONPATH with this folder, whose `bql` and
`bloomberg.bquant.intraday` stand in for Bloomberg's packages), and stops them
all on Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import shlex
import signal
import sys
import tempfile
import threading
from pathlib import Path

STANDINS_DIR = Path(__file__).resolve().parent
if str(STANDINS_DIR) not in sys.path:
    sys.path.insert(0, str(STANDINS_DIR))

from local_services import MotoS3Server, QmtAgentProcess, RedisServer, standins_env  # noqa: E402


def sandbox_env(s3: MotoS3Server, redis: RedisServer) -> dict:
    """The variables a shell needs to use the sandbox's services."""
    env = dict(s3.env_vars())
    env["QMT_REDIS_PORT"] = str(redis.port)
    env["PYTHONPATH"] = standins_env()["PYTHONPATH"]
    return env


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Start the stand-in services on loopback.")
    parser.add_argument("--s3-port", type=int, default=None, help="moto's port (default: a free one)")
    parser.add_argument("--redis-port", type=int, default=None, help="redis-server's port (default: a free one)")
    args = parser.parse_args(argv)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    with tempfile.TemporaryDirectory(prefix="velmor-sandbox-") as tmp:
        s3 = MotoS3Server(Path(tmp), port=args.s3_port)
        redis = RedisServer(Path(tmp), port=args.redis_port)
        agent = QmtAgentProcess(redis)
        try:
            s3.start()
            redis.start()
            agent.start()
            print("# velmor_data sandbox: S3 at %s, Redis and the QMT agent at 127.0.0.1:%d"
                  % (s3.endpoint_url, redis.port))
            print("# in another shell, from the repository root:")
            for name, value in sandbox_env(s3, redis).items():
                print(f"export {name}={shlex.quote(value)}")
            print("# Ctrl-C stops them all", flush=True)
            while not stop.wait(0.5):
                pass
        finally:
            agent.stop()
            redis.stop()
            s3.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
