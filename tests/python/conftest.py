import threading

import pytest


def run_in_thread(fn):
    """Runs `fn` on a fresh thread and returns what it returned or raised."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # the internal error derives from BaseException
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


@pytest.fixture
def in_thread():
    return run_in_thread
