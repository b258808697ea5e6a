"""App.run in real windows under Xvfb. Each run is its own process: a process builds its event
loop once."""

import shutil
import subprocess
import sys
import textwrap

import pytest

import driven_run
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


def test_a_second_run_raises_and_leaves_the_running_windows_alone(display):
    # One run started from a callback of the run in progress, with the same window, and one after
    # it: neither opens anything, and the first leaves the running window's state as it was.
    done = run(display, """
        import vyr
        app, other = vyr.App(), vyr.App()
        w = vyr.Window(60, 40)
        app.add_window(w)
        other.add_window(w)
        seen = []
        def nested():
            try:
                other.run()
            except RuntimeError as e:
                seen.append(str(e))
            seen.append(w.get("partial_redraw_active"))
        app.thread_handle().call_soon(nested)
        app.run(max_frames=3)
        try:
            app.run()
        except RuntimeError as e:
            seen.append(str(e))
        print(seen)
    """, SPDLOG_LEVEL="warn", NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    message = "the event loop can be built only once per process, so App.run() can run only once"
    assert eval(done.stdout.strip()) == [message, True, message]
    assert "no display" not in done.stderr


def run_headless(code):
    env = harness.child_env(NO_COLOR="1", SPDLOG_LEVEL="warn")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60)


def test_every_run_without_a_display_warns_and_returns_none():
    # A headless test process runs in several tests: no loop was built, so none is refused.
    done = run_headless("""
        import vyr
        app = vyr.App()
        app.add_window(vyr.Window(50, 50))
        other = vyr.App()
        other.add_window(vyr.Window(30, 30))
        print([app.run(max_frames=1), app.run(max_frames=2), other.run(max_frames=1)])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[None, None, None]"
    assert done.stderr.count("no display available, returning without running") == 3
    assert "already created" not in done.stderr


def test_a_run_tried_on_another_thread_spends_the_processs_one_loop():
    done = run_headless("""
        import threading, vyr
        def run(seen):
            app = vyr.App()
            app.add_window(vyr.Window(20, 20))
            try:
                seen.append(app.run())
            except BaseException as e:
                seen.append(str(e))
        seen = []
        elsewhere = threading.Thread(target=run, args=(seen,))
        elsewhere.start()
        elsewhere.join()
        run(seen)
        print(seen)
    """)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout.strip()) == [
        "the event loop must be built on the main thread",
        "the event loop can be built only once per process, so App.run() can run only once"]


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


def test_closed_windows_give_their_memory_back_during_the_run(display):
    # The process's resident memory with 16 windows open, and after they closed while one other
    # window runs on: most of what they added goes back (each holds a GL context, a renderer and
    # its targets; kept until the run ends, nothing would).
    figures = driven_run.run(display, """
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        keeper = vyr.Window(80, 60)
        app.add_window(keeper)
        windows = []
        for i in range(16):
            w = vyr.Window(320, 240, title=f"window {i}")
            w.root.add_child(w.create("text", text=f"window {i}", font_size=20))
            app.add_window(w)
            windows.append(w)
        closed = []
        for w in windows:
            w.on("closed", lambda: closed.append(1))
        figures = {"before": resident()}
        def measure():
            drawn = lambda: all(w.root.get("layout_width") > 0 for w in windows)
            assert wait_until(lambda: on_loop(drawn))
            figures["open"] = on_loop(resident)
            for w in windows:
                handle.call_soon(w.close)
            assert wait_until(lambda: on_loop(lambda: len(closed)) == len(windows))
            figures["closed"] = on_loop(resident)
            handle.call_soon(keeper.close)
        threading.Thread(target=measure, daemon=True).start()
        app.run()
        print(figures)
    """)
    assert len(figures) == 3, figures
    added = figures["open"] - figures["before"]
    assert figures["open"] - figures["closed"] > added / 3, figures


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
        typed = threading.Event()
        field.on("change", lambda e: e.new_value == "hi" and typed.set())
        handle = app.thread_handle()
        def drive():
            try:
                win = find_window(os.getpid())
                xdotool("mousemove", "--window", win, "36", "26", "click", "1", "click", "5")
                handle.call_soon(field.focus)
                focused.wait(30)
                # The window stays until xdotool has released every key: a key it left pressed
                # would repeat into the next test's window on this server.
                xdotool("type", "--window", win, "hi")
                typed.wait(30)
            finally:
                handle.call_soon(w.close)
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


def run_driven(display, code, **env):
    """Runs `code`, which defines `app`, a window `w`, a dict or list `seen` and a `drive`
    function, with `drive` on a thread of its own during the run; prints `seen` at the end."""
    return run(display, textwrap.dedent(code) + textwrap.dedent("""
        threading.Thread(target=drive, daemon=True).start()
        app.add_window(w)
        app.run()
        print(seen)
    """), **env)


@needs_xdotool
@pytest.mark.skipif(shutil.which("xprop") is None, reason="needs xprop")
def test_window_title_reads_back_through_x11_tools_under_a_utf8_locale(display):
    done = run_driven(display, """
        import os, re, subprocess, threading, time, vyr
        app = vyr.App()
        w = vyr.Window(200, 100, title="vyr first é")
        handle = app.thread_handle()
        seen = []
        def find(name):
            for _ in range(200):
                found = subprocess.run(["xdotool", "search", "--name", name],
                                       capture_output=True).stdout.split()
                if found:
                    return found[0].decode()
                time.sleep(0.05)
        def names(win):
            out = subprocess.run(["xprop", "-id", win, "WM_NAME", "_NET_WM_NAME"],
                                 capture_output=True).stdout.decode("utf-8", "backslashreplace")
            return re.findall(r"^(\\w+)\\((\\w+)\\) = (.*)$", out, re.M)
        def drive():
            try:
                win = find("vyr first")
                seen.append(win and names(win))
                handle.call_soon(lambda: w.set(title="vyr second ü"))
                win = find("vyr second")
                seen.append(win and names(win))
            except Exception:
                import traceback
                seen.append(traceback.format_exc())
            finally:
                handle.call_soon(w.close)
    """, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    assert done.returncode == 0, done.stderr
    seen = eval(done.stdout.strip())
    assert len(seen) == 2, (seen, done.stderr)
    first, second = seen
    assert first == [("WM_NAME", "UTF8_STRING", '"vyr first é"'),
                     ("_NET_WM_NAME", "UTF8_STRING", '"vyr first é"')]
    assert second == [("WM_NAME", "UTF8_STRING", '"vyr second ü"'),
                      ("_NET_WM_NAME", "UTF8_STRING", '"vyr second ü"')]


def test_an_x_error_is_logged_and_the_run_goes_on(display):
    # A request about a window that is already gone, as a wake-up sent from another thread to a
    # closing window can be; Xlib's own handler would end the process there.
    done = run(display, """
        import ctypes, vyr
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDestroyWindow", "XSync", "XCloseDisplay"):
            getattr(xlib, name).argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * (name != "XCloseDisplay")
        app = vyr.App()
        w = vyr.Window(100, 80)
        def bad_request():
            display = xlib.XOpenDisplay(None)
            xlib.XDestroyWindow(display, 0x1)
            xlib.XSync(display, 0)
            xlib.XCloseDisplay(display)
            w.close()
        app.thread_handle().call_soon(bad_request)
        app.add_window(w)
        app.run()
        print("went on")
    """, SPDLOG_LEVEL="warn", NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "went on"
    assert "X error ignored" in done.stderr and "BadWindow" in done.stderr


DESTROYED_WINDOWS = """
    import subprocess, threading, vyr
    from harness import wait_until, window_pixels, xdotool
    app = vyr.App()
    handle = app.thread_handle()
    seen, boxes = [], {}
    for name in ("one", "two"):
        w = vyr.Window(120, 80, title=f"destroyed {name}")
        boxes[name] = w.create("box", width=40, height=40, fill=(255, 0, 0, 255))
        w.root.add_child(boxes[name])
        w.on("close_requested", lambda n=name: seen.append(("close_requested", n)))
        w.on("closed", lambda n=name: seen.append(("closed", n)))
        app.add_window(w)
    def find(name):
        return subprocess.run(["xdotool", "search", "--sync", "--name", f"^destroyed {name}$"],
                              capture_output=True, text=True, timeout=30).stdout.split()[0]
"""


def run_destroyed(display, drive):
    """Runs two windows, "one" and "two", with `drive(one, two)` (given their X window ids) on a
    thread of its own; prints what App.run returned and the events seen, then "went on"."""
    return run(display, textwrap.dedent(DESTROYED_WINDOWS) + textwrap.dedent(drive) + """
threading.Thread(target=lambda: drive(find("one"), find("two")), daemon=True).start()
print(app.run(), seen)
print("went on")
""", SPDLOG_LEVEL="warn", NO_COLOR="1")


@needs_xdotool
@pytest.mark.skipif(shutil.which("xwd") is None, reason="needs xwd")
def test_a_window_another_client_destroys_closes_and_the_others_go_on(display):
    done = run_destroyed(display, """
        def drive(one, two):
            xdotool("windowclose", one)
            wait_until(lambda: ("closed", "one") in seen)
            # The other window still runs: it draws what changes in it.
            handle.call_soon(lambda: boxes["two"].set(fill=(0, 0, 255, 255)))
            blue = wait_until(lambda: window_pixels(two)[20][20] == (0, 0, 255))
            seen.append(("two drawn", blue))
            xdotool("windowclose", two)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "None [('closed', 'one'), ('two drawn', True), ('closed', 'two')]", "went on"]


@needs_xdotool
def test_a_killed_connection_closes_every_window_and_the_process_goes_on(display):
    # Another client kills ours: the server destroys every window of it at once.
    done = run_destroyed(display, """
        def drive(one, two):
            xdotool("windowkill", one)
    """)
    assert done.returncode == 0, done.stderr
    printed, went_on = done.stdout.splitlines()
    returned, seen = printed.split(" ", 1)
    assert returned == "None" and sorted(eval(seen)) == [("closed", "one"), ("closed", "two")]
    assert went_on == "went on"
    assert "the connection to the X server was lost" in done.stderr


def test_terminal_text_and_selection_follow_output_scrolling_and_typing(display, tmp_path):
    shell = tmp_path / "shell.sh"
    shell.write_text("#!/bin/sh\n"
                     "printf '\\344\\270\\255\\346\\226\\207 e\\314\\201 q\\314\\201\\n'\n"
                     "printf 'L1\\nL2\\nL3\\n'\n"
                     "read x\n"
                     "printf 'M1\\nM2\\nM3\\n'\n"
                     "sleep 60\n")
    shell.chmod(0o755)
    done = run_driven(display, f"""
        import queue, threading, time, vyr
        app = vyr.App()
        w = vyr.Window(400, 300)
        term = w.create("terminal", shell={str(shell)!r}, cols=20, rows=8)
        w.root.add_child(term)
        handle = app.thread_handle()
        seen = {{}}
        def on_loop(f):
            answers = queue.Queue()
            handle.call_soon(lambda: answers.put(f()))
            return answers.get(timeout=20)
        def view():
            return term.get("selection"), term.get("text").split("\\n")
        def wait_for(line, row=None):
            for _ in range(1000):
                lines = on_loop(view)[1]
                if line in lines and row in (None, lines.index(line)):
                    return
                time.sleep(0.02)
        def drive():
            try:
                wait_for("L3")
                seen["first"] = on_loop(view)[1][0]
                row = on_loop(view)[1].index("L2")
                on_loop(lambda: term.set(selection=(row, 0, row, 2)))
                on_loop(term.focus)
                on_loop(lambda: w.simulate("key_down", key="enter"))
                wait_for("M3", row=6)  # after the line feed that follows it
                seen["scrolled"] = on_loop(view)
                on_loop(lambda: w.simulate("wheel", x=40, y=40, delta_y=-40))
                seen["back"] = on_loop(view)
                on_loop(lambda: w.simulate("input", text="z"))
                seen["typed"] = on_loop(view)
            finally:
                handle.call_soon(w.close)
    """)
    assert done.returncode == 0, done.stderr
    seen = eval(done.stdout.strip())
    # The wide characters stand once each; the marks stay, composed where Unicode can.
    assert seen["first"] == "中文 é q\u0301"
    # New output scrolled the screen: the selection moved up with its line.
    (r0, c0, r1, c1), lines = seen["scrolled"]
    assert (r0, c0, r1, c1) == (1, 0, 1, 2) and lines[1] == "L2", seen
    # Scrolling the view back moved it down with the line.
    (r0, _, r1, _), back = seen["back"]
    assert back != lines and r0 == r1 == back.index("L2"), seen
    # A key for the shell brought the live screen back (its echo may show on the last line).
    selection, typed = seen["typed"]
    assert selection == (1, 0, 1, 2) and typed[:7] == lines[:7], seen


@needs_xdotool
@pytest.mark.skipif(shutil.which("xwd") is None, reason="needs xwd")
def test_a_real_window_shows_shaded_nodes_and_animates_without_input(display):
    done = run(display, """
        import os, threading, vyr
        from harness import find_window, wait_until, window_pixels
        app = vyr.App()
        w = vyr.Window(200, 120, title="shaded")
        gradient = vyr.Shader("fn shade(p: Pixel) -> vec4<f32> {\\n"
                              "    return vec4<f32>(0.0, p.uv.x, 0.0, 1.0);\\n}\\n")
        pulse = vyr.Shader("fn shade(p: Pixel) -> vec4<f32> {\\n"
                           "    return vec4<f32>(fract(frame.time), 0.0, 1.0, 1.0);\\n}\\n",
                           animated=True)
        for shader in (gradient, pulse):
            w.root.add_child(w.create("box", width=60, height=60, shader=shader))
        handle = app.thread_handle()
        shots = []
        def probe(win):
            rows = window_pixels(win)
            # The root's padding is 16 px and its children stand 16 px apart.
            return rows[46][17], rows[46][74], rows[46][122]
        def drive():
            try:
                win = find_window(os.getpid())
                wait_until(lambda: probe(win)[1][1] > 230)
                shots.append(probe(win))
                # Nothing touches the window from here on; the pulse must change by itself.
                wait_until(lambda: probe(win)[2][0] != shots[0][2][0])
                shots.append(probe(win))
            finally:
                handle.call_soon(w.close)
        threading.Thread(target=drive, daemon=True).start()
        app.add_window(w)
        app.run()
        print(shots)
    """)
    assert done.returncode == 0, done.stderr
    shots = eval(done.stdout.strip())
    assert len(shots) == 2
    (left, right, pulse), later = shots
    # The static shader's gradient runs from dark on the left to bright on the right.
    assert left[0] == 0 and left[1] < 16 and right[1] > 230 and right[2] == 0
    # The animated one changed between the two pictures without any input.
    assert pulse[2] > 240 and later[2][2] > 240
    assert pulse[0] != later[2][0]


def test_a_very_deep_chain_is_drawn_to_the_depth_limit(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        w = vyr.Window(300, 300)
        top = None
        for i in range(100_000):
            box = w.create("box", padding=1, fill=(255, 0, 0, 255) if i % 2 else (0, 0, 255, 255))
            if top is not None:
                box.add_child(top)
            top = box
        w.root.add_child(top)
        app.add_window(w)
        app.run(max_frames=3)
    """, SPDLOG_LEVEL="warn", NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("the tree is nested deeper than") == 1, done.stderr


def test_rows_a_pass_leaves_come_in_the_following_frames(display):
    done = run(display, """
        import vyr
        app = vyr.App()
        handle = app.thread_handle()
        w = vyr.Window(200, 200)
        asked = []
        def materialize(i):
            asked.append(i)
            if len(asked) == 1000:
                handle.call_soon(w.close)
            return w.create("box")
        lst = w.create("virtual_list", width=100, height=2000, item_extent=1, item_count=5000,
                       materialize=materialize)
        w.root.add_child(lst)
        app.add_window(w)
        app.run()
        print(asked[:1000] == list(range(1000)))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
