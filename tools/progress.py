"""Shows what a long step is doing: reads its output, keeps all of it in a
log file, prints the lines that say what is happening, and when nothing has
been printed for a while says that the step is still at work and on what.

    command 2>&1 | python tools/progress.py LOG PATTERN
"""
import re
import sys
import threading
import time

QUIET_SECONDS = 8


def main(log_path: str, pattern: str) -> int:
    shown = re.compile(pattern)
    lock = threading.Lock()
    state = {"last_shown": time.monotonic(), "last_line": "", "done": False}

    def heartbeat():
        while True:
            time.sleep(1)
            with lock:
                if state["done"]:
                    return
                quiet = time.monotonic() - state["last_shown"]
                if quiet >= QUIET_SECONDS:
                    print(f"  ... still at work ({quiet:.0f} s): {state['last_line'][:90]}", flush=True)
                    state["last_shown"] = time.monotonic()

    threading.Thread(target=heartbeat, daemon=True).start()
    with open(log_path, "w") as log:
        for line in sys.stdin:
            log.write(line)
            text = line.rstrip("\n")
            with lock:
                if text.strip():
                    state["last_line"] = text.strip()
                if shown.search(text):
                    print(text, flush=True)
                    state["last_shown"] = time.monotonic()
    with lock:
        state["done"] = True
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
