import inspect
import subprocess
import sys

import vyr
import vyr._core as core

PUBLIC = ["App", "Window", "Node", "Painter", "Event", "LoopHandle", "Shader", "ShaderError",
          "register_font"]


def test_module_has_exactly_the_public_names():
    names = {n for n in dir(core) if not n.startswith("__")}
    assert names == set(PUBLIC)
    assert issubclass(core.ShaderError, ValueError)
    assert vyr.__all__ == PUBLIC
    for name in PUBLIC:
        assert getattr(vyr, name) is getattr(core, name)


def test_import_is_silent_and_starts_no_thread():
    code = (
        "import threading, vyr\n"
        "assert threading.active_count() == 1\n"
        "import os; print(len(os.listdir('/proc/self/task')))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"SPDLOG_LEVEL": "trace", "PATH": ""} | _pythonpath())
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.strip() == "1"


def _pythonpath():
    import os
    return {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}


def test_signatures_are_introspectable():
    assert str(inspect.signature(core.Window)) == \
        "(width=480, height=200, title='vyr v2', decorations=True)"
    assert str(inspect.signature(core.Node.insert_child)) == "(self, /, index, child)"
    assert str(inspect.signature(core.Event.cancel)) == "(self, /)"
    assert str(inspect.signature(core.register_font)) == "(data)"
    assert str(inspect.signature(core.LoopHandle.call_soon)) == "(self, /, callback)"


def test_methods_from_several_files_merge_on_one_class():
    # `root` and `advance` come from different source files of Window.
    w = core.Window()
    assert hasattr(w, "root") and callable(w.advance)
