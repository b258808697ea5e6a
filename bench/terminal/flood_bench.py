"""Terminals flooded with output: how fast it goes through, how long `call_soon` callables wait
meanwhile, and how much a plain Python thread gets done, each beside a baseline measured in the
same run: the same output read from a bare pseudo-terminal by Python, and the same waits and
work with the terminal idle. Two floods: `yes` (two-byte lines, where the pseudo-terminal's own
newline translation is the limit) and 80-character lines. Needs a display (run it under Xvfb).

Usage: DISPLAY=:99 PYTHONPATH=build/dev/python .venv/bin/python bench/terminal/flood_bench.py
"""

import json
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vyr

FLOODS = [("yes", "yes", 20_000_000), ("80-character lines", "yes " + "x" * 79, 200_000_000)]
PROBE_SECONDS = 2.0


def bare_pty_rate(command, size):
    """Bytes per second the output of `command` comes out of a pseudo-terminal nobody parses."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", f"{command} | head -c {size}"])
    t, n = time.perf_counter(), 0
    try:
        while chunk := os.read(fd, 65536):
            n += len(chunk)
    except OSError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    return n / (time.perf_counter() - t)


def probe(handle, seconds):
    """call_soon waits (seconds) and the loops a busy Python thread made, over `seconds`."""
    waits, loops, stop = [], [0], time.monotonic() + seconds

    def busy():
        while time.monotonic() < stop:
            loops[0] += 1

    worker = threading.Thread(target=busy)
    worker.start()
    while time.monotonic() < stop:
        done = threading.Event()
        asked = time.perf_counter()
        handle.call_soon(lambda: (waits.append(time.perf_counter() - asked), done.set()))
        done.wait(10)
        time.sleep(0.005)
    worker.join()
    return waits, loops[0]


def flood(command, size):
    """Runs one flood through a terminal in a window; returns its figures."""
    script = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
    script.write(f"#!/bin/sh\nread go\n{command} | head -c {size}\nprintf '\\nDO''NE\\n'\n"
                 "sleep 600\n")
    script.close()
    os.chmod(script.name, 0o755)
    app = vyr.App()
    w = vyr.Window(900, 500)
    term = w.create("terminal", shell=script.name, cols=100, rows=30)
    w.root.add_child(term)
    handle = app.thread_handle()
    figures = {}

    def on_loop(f):
        box, done = [], threading.Event()
        handle.call_soon(lambda: (box.append(f()), done.set()))
        done.wait(30)
        return box[0]

    def drive():
        try:
            time.sleep(0.5)
            figures["idle"] = probe(handle, PROBE_SECONDS)
            on_loop(term.focus)
            started = time.perf_counter()
            on_loop(lambda: w.simulate("key_down", key="enter"))
            figures["flood"] = probe(handle, PROBE_SECONDS)
            while "DONE" not in on_loop(lambda: term.get("text")).split("\n"):
                time.sleep(0.01)
            figures["rate"] = size / (time.perf_counter() - started)
        finally:
            handle.call_soon(w.close)

    threading.Thread(target=drive, daemon=True).start()
    app.add_window(w)
    app.run()
    os.unlink(script.name)
    return figures


def ms(values, q):
    return 1000 * statistics.quantiles(values, n=100)[q - 1] if len(values) > 1 else 0


def main():
    if len(sys.argv) > 1:  # one flood, in a process of its own: a process runs one loop
        _, command, size = FLOODS[int(sys.argv[1])]
        print(json.dumps(flood(command, size)))
        return
    for index, (name, command, size) in enumerate(FLOODS):
        child = subprocess.run([sys.executable, __file__, str(index)], capture_output=True,
                               text=True, check=True)
        figures = json.loads(child.stdout.strip().splitlines()[-1])
        bare = bare_pty_rate(command, size)
        idle_waits, idle_loops = figures["idle"]
        flood_waits, flood_loops = figures["flood"]
        print(f"{name}, {size / 1e6:.0f} MB through a 100x30 terminal: "
              f"{figures['rate'] / 1e6:.1f} MB/s")
        print(f"  baseline, read from a bare pseudo-terminal: {bare / 1e6:.1f} MB/s; "
              f"the terminal keeps {figures['rate'] / bare:.2f}x of it")
        print(f"  call_soon wait during the flood: median {ms(flood_waits, 50):.1f} ms, "
              f"p99 {ms(flood_waits, 99):.1f} ms, max {1000 * max(flood_waits):.1f} ms; "
              f"idle: median {ms(idle_waits, 50):.1f} ms, max {1000 * max(idle_waits):.1f} ms")
        print(f"  a busy Python thread did {flood_loops / max(idle_loops, 1):.2f}x "
              f"the loops it did with the terminal idle")


if __name__ == "__main__":
    main()
