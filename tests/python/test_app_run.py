"""App.run in real windows under Xvfb. Each run is its own process: a process builds its event
loop once."""

import shutil
import subprocess
import sys
import textwrap

import pytest

import harness

pytestmark = pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")

needs_xdotool = pytest.mark.skipif(shutil.which("xdotool") is None, reason="needs xdotool")


@pytest.fixture(scope="module")
def display():
    with harness.xvfb() as name:
        yield name


def run(display, code, timeout=60, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=harness.child_env(display, **env), timeout=timeout)


def test_max_frames_closes_each_window_without_close_requested(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        events = []
        for name in ("a", "b"):
            w = vyr.Window(120, 80, title=name)
            w.on("close_requested", lambda n=name: events.append(("close_requested", n)))
            w.on("closed", lambda n=name: events.append(("closed", n)))
            app.add_window(w)
        print(app.run(max_frames=3), sorted(events))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None [('closed', 'a'), ('closed', 'b')]"


def test_second_run_warns_and_returns(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        app.add_window(vyr.Window(50, 50))
        app.run(max_frames=1)
        print(app.run(max_frames=1))
    """, SPDLOG_LEVEL="warn", NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None"
    warnings = [line for line in done.stderr.splitlines() if " warning " in line]
    assert len(warnings) == 1, done.stderr
    assert "no display available, returning without running" in warnings[0]
    assert "an event loop was already created in this process" in warnings[0]


def test_without_a_display_warns_with_the_display_error():
    env = harness.child_env(NO_COLOR="1", SPDLOG_LEVEL="warn")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import vyr
        app = vyr.App()
        app.add_window(vyr.Window(50, 50))
        print(app.run(max_frames=1))
    """)], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None"
    assert "no display available, returning without running" in done.stderr
    assert "already created" not in done.stderr


def test_close_with_a_cancelling_listener_keeps_the_window(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        w = vyr.Window(100, 100)
        seen = []
        def on_close(event):
            seen.append("close_requested")
            if len(seen) == 1:
                event.cancel()
                handle.call_soon(w.close)
        w.on("close_requested", on_close)
        w.on("closed", lambda: seen.append("closed"))
        handle = app.thread_handle()
        handle.call_soon(w.close)
        app.add_window(w)
        app.run()
        print(seen)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['close_requested', 'close_requested', 'closed']"


def test_call_soon_order_next_drain_errors_and_other_threads(display):
    done = run(display, """
        import threading, vyr
        app = vyr.App()
        w = vyr.Window(100, 100)
        app.add_window(w)
        handle = app.thread_handle()
        seen = []
        def first():
            seen.append("first")
            handle.call_soon(lambda: seen.append("queued by first"))
        def boom():
            raise ValueError("callable failed")
        handle.call_soon(first)
        handle.call_soon(boom)
        handle.call_soon(lambda: seen.append("after boom"))
        def from_thread():
            handle.call_soon(lambda: (seen.append("from thread"), w.close()))
        handle.call_soon(lambda: threading.Thread(target=from_thread).start())
        app.run()
        print(seen)
    """, NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    seen = eval(done.stdout.strip())
    assert seen[:2] == ["first", "after boom"]
    assert "queued by first" in seen and seen[-1] == "from thread"
    assert "ValueError: callable failed" in done.stderr


def test_lost_gpu_ends_the_run(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        w = vyr.Window(100, 100)
        seen = []
        w.on("gpu_lost", lambda e: seen.append((e.reason, e.message)))
        w.on("close_requested", lambda: seen.append("close_requested"))
        w.on("closed", lambda: seen.append("closed"))
        app.thread_handle().call_soon(w._lose_gpu)
        app.add_window(w)
        try:
            app.run()
        except RuntimeError as e:
            print(str(e))
        print(seen)
    """)
    assert done.returncode == 0, done.stderr
    error, seen = done.stdout.strip().splitlines()
    assert error.startswith("the GPU was lost: ") and error.endswith("; the run has ended")
    seen = eval(seen)
    assert seen[0][0] == "destroyed" and seen[0][1] and seen[-1] == "closed"
    assert "close_requested" not in seen


@needs_xdotool
def test_real_input_reaches_listeners(display):
    done = run(display, """
        import os, threading, vyr
        from harness import find_window, xdotool
        app = vyr.App()
        w = vyr.Window(200, 150, title="input")
        target = w.create("box", width=100, height=60, fill=(200, 0, 0, 255))
        field = w.create("text_input", width=100, height=24)
        w.root.add_child(target)
        w.root.add_child(field)
        seen = []
        focused = threading.Event()
        target.on("click", lambda e: seen.append(("click", e.button, round(e.x), round(e.y))))
        target.on("wheel", lambda e: seen.append(("wheel", e.delta_y > 0)))
        field.on("focus", lambda: focused.set())
        field.on("key_down", lambda e: seen.append(("key", e.key)))
        field.on("input", lambda e: seen.append(("input", e.text)))
        field.on("change", lambda e: e.new_value == "hi" and handle.call_soon(w.close))
        handle = app.thread_handle()
        def drive():
            try:
                win = find_window(os.getpid())
                xdotool("mousemove", "--window", win, "36", "26", "click", "1", "click", "5")
                handle.call_soon(field.focus)
                focused.wait(30)
                xdotool("type", "--window", win, "hi")
            except BaseException:
                handle.call_soon(w.close)
                raise
        threading.Thread(target=drive, daemon=True).start()
        app.add_window(w)
        app.run()
        print(seen)
    """)
    assert done.returncode == 0, done.stderr
    seen = eval(done.stdout.strip())
    assert ("click", "primary", 20, 10) in seen
    assert ("wheel", True) in seen
    assert ("input", "h") in seen and ("input", "i") in seen
    assert ("key", "h") in seen


@needs_xdotool
def test_resize_below_the_minimum_grows_back(display):
    done = run(display, """
        import os, threading, vyr
        from harness import find_window, xdotool
        app = vyr.App()
        w = vyr.Window(300, 200)
        w.set(min_width=250, min_height=150)
        sizes = []
        def on_resize(e):
            sizes.append((e.width, e.height))
            if e.width >= 250 and len(sizes) > 1:
                handle.call_soon(w.close)
        w.on("resize", on_resize)
        handle = app.thread_handle()
        def drive():
            try:
                xdotool("windowsize", find_window(os.getpid()), "100", "80")
            except BaseException:
                handle.call_soon(w.close)
                raise
        threading.Thread(target=drive, daemon=True).start()
        app.add_window(w)
        app.run()
        print(sizes, w.get("width"), w.get("height"))
    """)
    assert done.returncode == 0, done.stderr
    sizes, width, height = done.stdout.strip().rsplit(" ", 2)
    sizes = eval(sizes)
    assert sizes[0] == (100, 80), sizes
    assert sizes[-1] == (250, 150), sizes
    assert (float(width), float(height)) == (250, 150)
