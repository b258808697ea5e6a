"""Run-loop figures of a real window under Xvfb: idle CPU, animated frame rate and the
click-to-listener latency, each beside a baseline measured in the same run.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/app/app_bench.py
"""

import os
import subprocess
import sys
import textwrap
import time


def run(display, code):
    env = dict(os.environ, DISPLAY=display)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return done.stdout.strip()


IDLE = """
    import resource, threading, time, vyr
    app = vyr.App()
    w = vyr.Window(640, 400)
    for i in range(50):
        w.root.add_child(w.create("box", width=40, height=20, fill=(i * 5, 80, 160, 255)))
    handle = app.thread_handle()
    start = {}
    def later():
        time.sleep(0.5)
        start["cpu"] = resource.getrusage(resource.RUSAGE_SELF).ru_utime
        time.sleep(2.0)
        start["end"] = resource.getrusage(resource.RUSAGE_SELF).ru_utime
        handle.call_soon(w.close)
    threading.Thread(target=later, daemon=True).start()
    app.add_window(w)
    app.run()
    print(start["end"] - start["cpu"])
"""

SLEEP = """
    import resource, time
    a = resource.getrusage(resource.RUSAGE_SELF).ru_utime
    time.sleep(2.0)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_utime - a)
"""

ANIMATED = """
    import time, vyr
    app = vyr.App()
    w = vyr.Window(640, 400)
    box = w.create("box", width=200, height=100, fill=(200, 60, 60, 255), corner_radius=12)
    w.root.add_child(box)
    box.animate("opacity", 0.1, duration_ms=60_000)
    app.add_window(w)
    t = time.perf_counter()
    app.run(max_frames={frames})
    print({frames} / (time.perf_counter() - t))
"""

CLICK = """
    import os, subprocess, threading, time, vyr
    app = vyr.App()
    w = vyr.Window(300, 200)
    box = w.create("box", width=200, height=100, fill=(200, 60, 60, 255))
    w.root.add_child(box)
    handle = app.thread_handle()
    times = []
    sent = []
    box.on("click", lambda: (times.append(time.perf_counter()), box.set(fill=(60, 200, 60, 255))))
    def drive():
        try:
            time.sleep(1.0)
            win = subprocess.run(["xdotool", "search", "--pid", str(os.getpid())],
                                 capture_output=True, text=True).stdout.split()[0]
            subprocess.run(["xdotool", "mousemove", "--window", win, "50", "50"])
            for _ in range(10):
                sent.append(time.perf_counter())
                subprocess.run(["xdotool", "click", "1"])
                time.sleep(0.1)
        finally:
            handle.call_soon(w.close)
    threading.Thread(target=drive, daemon=True).start()
    app.add_window(w)
    app.run()
    pairs = list(zip(sent, times))
    print(sum(t - s for s, t in pairs) / max(len(pairs), 1) * 1000)
"""

XDO = """
    import subprocess, time
    t = time.perf_counter()
    for _ in range(10):
        subprocess.run(["xdotool", "getmouselocation"], capture_output=True)
    print((time.perf_counter() - t) / 10 * 1000)
"""


def main():
    display = ":197"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        idle = float(run(display, IDLE))
        sleeping = float(run(display, SLEEP))
        print(f"idle window CPU over 2 s: {idle * 1000:.1f} ms "
              f"(a sleeping process: {sleeping * 1000:.1f} ms)")
        fps = float(run(display, ANIMATED.format(frames=120)))
        still = float(run(display, ANIMATED.replace('box.animate("opacity", 0.1, duration_ms=60_000)',
                                                    "").format(frames=120)))
        print(f"animating one property: {fps:.1f} frames/s "
              f"(the same window redrawn without changes: {still:.1f} frames/s, "
              f"ratio {fps / still:.2f})")
        latency = float(run(display, CLICK))
        xdo = float(run(display, XDO))
        print(f"click to listener: {latency:.1f} ms (one xdotool call alone: {xdo:.1f} ms)")
    finally:
        xvfb.terminate()


if __name__ == "__main__":
    main()
