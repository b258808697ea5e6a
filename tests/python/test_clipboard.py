"""The clipboard shared with other programs: text goes out and comes in whole (NUL bytes
included, large texts in increments), and bytes another program put there that are not UTF-8
read as U+FFFD, in `read_clipboard` and in pastes into text inputs and terminals. Other programs
are peers we don't control: reads end in bounded time and memory whatever the owner does, and
no transfer's bytes reach another's. Another X client (`xselection`) owns or reads the
clipboard. The tests in this process use its display (scripts/test.sh runs under one); the runs
with real windows have an Xvfb of their own."""

import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import harness
import xselection
from driven_run import run
from vyr import Window

needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"),
                                   reason="needs a display (scripts/test.sh uses xvfb-run)")
needs_real_windows = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("xdotool") is None, reason="needs Xvfb, xdotool")

# From another program: a NUL, an 8-bit control as a raw byte (it would end a bracketed paste
# early), an overlong form of it, and text after each.
FOREIGN = b"abc\0def ghi \x9b201~ \xe0\x80\x9b end"
FOREIGN_TEXT = FOREIGN.decode("utf-8", "replace")
# Larger than an increment, ours or the test owners': it travels in increments.
LARGE = ("line\0 é\n" * 300_000).encode()


def run_child(*parts):
    """Runs the program `parts` make in a Python process of its own on this display, with
    warnings logged: its last line of output as a literal, and its standard error."""
    env = harness.child_env(os.environ["DISPLAY"], SPDLOG_LEVEL="warn", NO_COLOR="1")
    program = "".join(textwrap.dedent(part) for part in parts)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1]), done.stderr


# A child's way to have its warnings written: App.run installs the log output before it finds no
# window to run.
LOGGING = """
    import vyr
    try:
        vyr.App().run()
    except RuntimeError:
        pass
"""


@needs_display
@pytest.mark.parametrize("text, sent_as", [("before\0after", "UTF8_STRING"),
                                           (LARGE.decode(), "INCR")], ids=["nul", "large"])
def test_written_text_reaches_other_programs_whole(text, sent_as):
    w = Window()
    assert w.write_clipboard(text) is True
    assert xselection.transfers([("UTF8_STRING", "P")])[0] == (sent_as, text.encode())
    assert w.read_clipboard() == text


@needs_display
def test_other_programs_get_our_text_as_each_asks():
    w = Window()
    assert w.write_clipboard("t\0xt")
    assert xselection.targets() == ["TARGETS", "UTF8_STRING", "text/plain;charset=utf-8"]
    assert xselection.read_clipboard(target="text/plain;charset=utf-8") == b"t\0xt"
    # Requestors from before the ICCCM name no property, and get the text in the target's.
    assert xselection.transfers([("UTF8_STRING", None)])[0].data == b"t\0xt"
    assert xselection.read_clipboard(target="STRING") is None


@needs_display
def test_two_large_sends_to_one_window_both_arrive_whole():
    w = Window()
    text = "é" * 600_000
    assert w.write_clipboard(text)
    got = xselection.transfers([("UTF8_STRING", "ONE"), ("text/plain;charset=utf-8", "TWO")],
                               timeout=3)
    assert got == [("INCR", text.encode())] * 2


@needs_display
def test_a_slow_reader_of_large_text_is_waited_for_while_it_keeps_reading():
    w = Window()
    text = "s" * (4 * 256 * 1024 + 1)
    assert w.write_clipboard(text)
    # 1.3 s before each of six increments: longer in all than a reader may stay silent once.
    assert xselection.transfers([("UTF8_STRING", "P")], pause=1.3)[0] == ("INCR", text.encode())


@needs_display
def test_a_request_naming_our_own_window_leaves_later_reads_whole():
    w = Window()
    assert w.write_clipboard(LARGE.decode())
    xselection.ask_for(xselection.clipboard_owner())
    # Past the time a send waits for its reader: a send we made to ourselves would have ended.
    time.sleep(5.5)
    with xselection.owner(LARGE, increment=65536):
        assert w.read_clipboard() == LARGE.decode()


@needs_display
@pytest.mark.parametrize("data, increment", [(FOREIGN, None), (LARGE + FOREIGN, 65536)],
                         ids=["small", "in increments"])
def test_text_from_another_program_reads_whole_as_valid_utf8(data, increment):
    w = Window()
    with xselection.owner(data, increment=increment):
        assert w.read_clipboard() == data.decode("utf-8", "replace")


@needs_display
def test_text_input_pastes_cuts_and_copies_whole_text():
    w = Window()
    f = w.create("text_input", width=200, height=24)
    w.root.add_child(f)
    f.focus()
    with xselection.owner(FOREIGN):
        w.simulate("key_down", key="v", ctrl=True)
    assert f.get("text") == FOREIGN_TEXT
    f.set(text="keep before\0after", selection=(5, 17))
    w.simulate("key_down", key="x", ctrl=True)
    assert f.get("text") == "keep "
    assert xselection.read_clipboard() == b"before\0after"
    f.set(text="x\0y", selection=(0, 3))
    w.simulate("key_down", key="c", ctrl=True)
    assert xselection.read_clipboard() == b"x\0y"


@needs_real_windows
def test_real_pastes_from_another_program_into_a_text_input_and_a_terminal(tmp_path):
    shell, got = harness.recording_shell(tmp_path, "bracketed")
    # Nothing after the NUL is lost, and no 8-bit control reaches the program, raw or overlong:
    # the paste ends at its own end marker.
    pasted = (b"\x1b[200~abcdef ghi \xef\xbf\xbd201~ " + b"\xef\xbf\xbd" * 3 + b" end\x1b[201~")
    with harness.xvfb() as display, xselection.owner(FOREIGN, display=display):
        seen = run(display, f"""
            from harness import file_bytes
            w = vyr.Window(360, 200, title="paste")
            field = w.create("text_input", width=320, height=32)
            term = w.create("terminal", shell={shell!r}, cols=30, rows=4)
            w.root.add_child(field)
            w.root.add_child(term)
            seen = []
            received = lambda: file_bytes({got!r})

            def steps(win):
                assert wait_until(lambda: "READY" in on_loop(lambda: term.get("text")))
                on_loop(field.focus)
                xdotool("key", "--window", win, "ctrl+v")
                wait_until(lambda: on_loop(lambda: field.get("text")))
                seen.append(on_loop(lambda: field.get("text")))
                on_loop(term.focus)
                xdotool("key", "--window", win, "ctrl+shift+v")
                wait_until(lambda: received().endswith(b"\\x1b[201~"), timeout=10)
                seen.append(received())
            drive(w, steps)
            print(seen)
        """)
    assert seen == [FOREIGN_TEXT, pasted]


@needs_display
def test_owners_that_answer_slowly_are_waited_for_and_a_silent_one_for_about_a_second():
    w = Window()
    text = b"slow but steady " * 4
    # Each answer and increment comes 0.3 s late: the whole takes longer than the owner may stay
    # silent once, so the limit is on each silence.
    with xselection.owner(text, increment=16, delay=0.3, pause=0.3):
        start = time.monotonic()
        assert w.read_clipboard() == text.decode()
        assert time.monotonic() - start > 1.2
    with xselection.owner(b"never sent", delay=None):
        start = time.monotonic()
        assert w.read_clipboard() is None
        assert 0.9 < time.monotonic() - start < 2.5


@needs_display
def test_owners_that_never_end_their_text_fail_the_read_in_bounded_time_and_memory():
    (trickle, flood), log = run_child(LOGGING, """
        import resource, time, xselection
        w = vyr.Window()
        seen = []
        for data, options in [(b"0123456789", dict(increment=10, pause=0.5, endless=True)),
                              (b"x" * (2 << 20), dict(increment=2 << 20, endless=True))]:
            w.read_clipboard()
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            with xselection.owner(data, **options):
                start = time.monotonic()
                text = w.read_clipboard()
                took = time.monotonic() - start
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
            seen.append((text, took, grown >> 10))
        print(seen)
    """)
    # A trickle that would go on for ever ends at the read's deadline, a flood at its size cap,
    # the process's peak memory grown by about that much (MB).
    assert trickle[0] is None and 3.5 < trickle[1] < 8
    assert flood[0] is None and flood[1] < 8 and flood[2] < 100
    failures = [line for line in log.splitlines() if "failed to read the OS clipboard" in line]
    assert len(failures) == 2
    assert "too slow" in failures[0] and "too large" in failures[1]


@needs_display
def test_a_read_leaves_other_python_threads_running():
    w = Window()
    finished = []
    with xselection.owner(b"0123456789" * 4, increment=10, pause=0.5) as proc:
        reader = threading.Thread(target=lambda: finished.append(
            (w.read_clipboard(), time.monotonic())))
        reader.start()
        assert proc.stdout.readline().startswith(b"asked")
        # The reader waits on the owner for two seconds yet; this thread runs meanwhile.
        resumed = time.monotonic()
        reader.join()
    assert finished[0][0] == "0123456789" * 4
    assert finished[0][1] - resumed > 1


@needs_display
@pytest.mark.parametrize("data, options", [
    (b"caf\xe9 \xff\x9b", dict(targets=["STRING"])),
    (b"caf\xe9 \xff\x9b", dict(type="STRING")),
    (b"caf\xe9 \xff\x9b" * 20_000, dict(targets=["STRING"], increment=4096)),
    (b"caf\xe9 \xff\x9b", dict(targets=["STRING"], lists_targets=False)),
], ids=["offered as STRING only", "UTF8_STRING answered as STRING", "STRING in increments",
        "STRING from an owner without TARGETS"])
def test_string_text_reads_as_latin_1(data, options):
    # Asked for when the owner's TARGETS lack UTF8_STRING, or when it has no TARGETS and refuses
    # UTF8_STRING.
    w = Window()
    with xselection.owner(data, **options):
        assert w.read_clipboard() == data.decode("latin-1")


@needs_display
@pytest.mark.parametrize("data, options", [(b"", {}), (b"\x89PNG", dict(targets=["image/png"]))],
                         ids=["empty text", "an image only"])
def test_a_clipboard_without_text_reads_none(data, options):
    w = Window()
    with xselection.owner(data, **options):
        assert w.read_clipboard() is None


@needs_display
def test_increments_an_abandoned_owner_sends_late_never_reach_a_later_read():
    w = Window()
    # A stalls past the silence a read allows, then writes its 42 other increments into the
    # window it was given while B serves its text.
    with xselection.owner(b"A" * 43_000, increment=1000, late=1.2):
        assert w.read_clipboard() is None
        text = "b" * 200_000
        with xselection.owner(text.encode(), increment=1000, pause=0.005):
            assert w.read_clipboard() == text


@needs_display
def test_our_text_is_dropped_once_another_program_takes_the_clipboard():
    w = Window()
    assert w.write_clipboard("ours")
    with xselection.owner(b"theirs"):
        assert w.read_clipboard() == "theirs"
    assert w.read_clipboard() is None


@needs_real_windows
def test_a_paste_from_a_trickling_owner_gives_up_and_keys_typed_meanwhile_arrive():
    # 30 increments 0.6 s apart: 18 s of text, never silent for a second.
    with harness.xvfb() as display, xselection.owner(b"0123456789" * 30, display=display,
                                                     increment=10, pause=0.6):
        took, text = run(display, """
            import time
            w = vyr.Window(360, 120, title="trickle")
            field = w.create("text_input", width=320, height=32)
            w.root.add_child(field)
            seen = []

            def steps(win):
                on_loop(field.focus)
                start = time.monotonic()
                xdotool("key", "--window", win, "ctrl+v")
                xdotool("type", "--window", win, "ab")
                wait_until(lambda: on_loop(lambda: field.get("text")) == "ab", timeout=60)
                seen.extend([time.monotonic() - start, on_loop(lambda: field.get("text"))])
            drive(w, steps)
            print(seen)
        """)
    # The loop answers again within a few seconds of the paste, which pasted nothing.
    assert took < 10 and text == "ab"


@needs_real_windows
def test_text_written_from_a_thread_that_ended_stays_on_the_clipboard():
    with harness.xvfb() as display:
        seen = run(display, """
            import time, xselection
            w = vyr.Window(200, 100, title="thread")
            seen = []

            def steps(win):
                writer = threading.Thread(target=lambda: seen.append(w.write_clipboard("kept")))
                writer.start()
                writer.join()
                time.sleep(0.3)  # whatever the thread held is gone by now
                seen.append(xselection.read_clipboard(os.environ["DISPLAY"]))
                seen.append(on_loop(w.read_clipboard))
            drive(w, steps)
            print(seen)
        """)
    assert seen == [True, b"kept", "kept"]


@needs_display
def test_a_forked_child_has_a_clipboard_of_its_own_and_leaves_the_parents_alone():
    seen, _ = run_child("""
        import os, threading, time, vyr, xselection
        w = vyr.Window()
        w.write_clipboard("parent")
        # A read of the parent is under way as it forks: the child's copies of its locks are held
        # by a thread the child doesn't have.
        with xselection.owner(b"0123456789" * 4, increment=10, pause=0.5):
            reader = threading.Thread(target=w.read_clipboard)
            reader.start()
            time.sleep(0.2)
            pid = os.fork()
            if pid == 0:
                ok = (w.write_clipboard("child") and w.read_clipboard() == "child"
                      and xselection.read_clipboard() == b"child")
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + 20
            while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
                time.sleep(0.05)
            if not done[0]:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            child = os.waitstatus_to_exitcode(done[1]) if done[0] else "blocked"
            reader.join()
        # The child's end did not end the parent's connection.
        print([child, w.write_clipboard("again"), xselection.read_clipboard()])
    """)
    assert seen == [0, True, b"again"]
