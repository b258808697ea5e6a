"""Runs a small vyr program in its own process with a thread that drives its window once it is
visible. The program gets `app`, `on_loop(f)` (f's result, computed on the loop thread) and
`drive(window, steps)` (adds the window, runs, calls steps(window id) on a thread once the
window is visible and laid out, closes the window after it), and prints its findings as a Python literal on its last line."""

import subprocess
import sys
import textwrap

import harness

PRELUDE = """
    import os, queue, threading, vyr
    from harness import find_window, wait_until, xdotool
    app = vyr.App()
    handle = app.thread_handle()

    def on_loop(f):
        box = queue.Queue()
        handle.call_soon(lambda: box.put(f()))
        return box.get(timeout=30)

    def drive(w, steps):
        def body():
            try:
                win = find_window(os.getpid())
                # The window shows before its first frame lays it out; input before then would
                # hit nothing.
                assert wait_until(lambda: on_loop(lambda: w.root.get("layout_width")) > 0)
                steps(win)
            finally:
                handle.call_soon(w.close)
        threading.Thread(target=body, daemon=True).start()
        app.add_window(w)
        app.run()
"""


def run(display, *parts, launcher=(), **env):
    """The literal the program printed last; `parts` are joined after the prelude, `launcher`
    runs before the interpreter (as `dbus-run-session --`)."""
    program = "".join(textwrap.dedent(part) for part in (PRELUDE, *parts))
    done = subprocess.run([*launcher, sys.executable, "-c", program], capture_output=True,
                          text=True, env=harness.child_env(display, **env), timeout=90)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1])
