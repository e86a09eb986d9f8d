"""Shows what a long step is doing: reads its output, keeps all of it in a
log file, prints the lines that say what is happening, and when nothing has
been printed for a while says what the step is doing overall and for how
long (for pip: resolving and fetching, building, installing N packages),
never just the last line it printed.

    command 2>&1 | python tools/progress.py LOG PATTERN
"""
import re
import sys
import threading
import time

QUIET_SECONDS = 8

# pip's lines that start a phase, and how the phase reads while it lasts.
_COLLECTING = re.compile(r"^Collecting ")
_BUILD_STEP = re.compile(r"^ *\[(\d+)/(\d+)\] ")
_INSTALLING = re.compile(r"^Installing collected packages: (.*)")


def phase_of(text: str, state: dict):
    """The overall phase a line of pip's output starts, or None."""
    if _COLLECTING.search(text):
        state["collected"] = state.get("collected", 0) + 1
        return f"resolving and fetching the dependencies ({state['collected']} so far)"
    if text.startswith("Building wheel"):
        return "building the C++ modules"
    step = _BUILD_STEP.search(text)
    if step:
        return f"building the C++ modules, step {step.group(1)} of {step.group(2)}"
    installing = _INSTALLING.search(text)
    if installing:
        count = len([p for p in installing.group(1).split(",") if p.strip()])
        return f"installing {count} package{'s' if count != 1 else ''}"
    return None


def main(log_path: str, pattern: str) -> int:
    shown = re.compile(pattern)
    lock = threading.Lock()
    state = {"last_shown": time.monotonic(), "phase": "starting", "phase_since": time.monotonic(), "done": False}

    def heartbeat():
        while True:
            time.sleep(1)
            with lock:
                if state["done"]:
                    return
                quiet = time.monotonic() - state["last_shown"]
                if quiet >= QUIET_SECONDS:
                    took = time.monotonic() - state["phase_since"]
                    print(f"  ... {state['phase']}, {took:.0f} s", flush=True)
                    state["last_shown"] = time.monotonic()

    threading.Thread(target=heartbeat, daemon=True).start()
    with open(log_path, "w") as log:
        for line in sys.stdin:
            log.write(line)
            text = line.rstrip("\n")
            with lock:
                phase = phase_of(text, state)
                if phase is not None:
                    if phase.split(" (")[0].split(",")[0] != state["phase"].split(" (")[0].split(",")[0]:
                        state["phase_since"] = time.monotonic()
                    state["phase"] = phase
                if shown.search(text):
                    # pip names every package on one line: say how many instead.
                    if _INSTALLING.search(text):
                        text = f"{phase} ..."
                    elif text.startswith("Successfully installed "):
                        text = f"Successfully installed {len(text.split()) - 2} packages"
                    print(text, flush=True)
                    state["last_shown"] = time.monotonic()
    with lock:
        state["done"] = True
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
