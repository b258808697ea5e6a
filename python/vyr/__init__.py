"""vyr: a retained-mode user-interface toolkit with a native engine."""

from ._core import (
    App,
    Event,
    LoopHandle,
    Node,
    Painter,
    Shader,
    ShaderError,
    Window,
    register_font,
)

__all__ = [
    "App",
    "Window",
    "Node",
    "Painter",
    "Event",
    "LoopHandle",
    "Shader",
    "ShaderError",
    "register_font",
]
