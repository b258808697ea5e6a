"""Shader building from Python: a 200-line WGSL source made into a `Shader` (names checked, the
prelude assembled, the whole module parsed and checked), a `set` that only changes values, and a
`set` with new uniform names, which assembles and checks the source again. A person types and sees
errors live, so the aim is under 1 ms for the 200-line build. Python's own `compile` of a source
of the same length is measured in the same run as a yardstick.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/shader/shader_bench.py [rounds]
"""

import sys
import time

import vyr

HEAD = """\
const TAU: f32 = 6.283185307;

struct Wave {
    amplitude: f32,
    frequency: f32,
    phase: f32,
}

fn hash2(p: vec2<f32>) -> f32 {
    let h = dot(p, vec2<f32>(127.1, 311.7));
    return fract(sin(h) * 43758.5453);
}

fn noise(p: vec2<f32>) -> f32 {
    let i = floor(p);
    let f = fract(p);
    let w = f * f * (3.0 - 2.0 * f);
    let a = hash2(i);
    let b = hash2(i + vec2<f32>(1.0, 0.0));
    let c = hash2(i + vec2<f32>(0.0, 1.0));
    let d = hash2(i + vec2<f32>(1.0, 1.0));
    return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

fn fbm(p: vec2<f32>, octaves: i32) -> f32 {
    var sum = 0.0;
    var amp = 0.5;
    var q = p;
    for (var i = 0; i < octaves; i++) {
        sum += amp * noise(q);
        q = q * 2.0 + vec2<f32>(1.7, 9.2);
        amp *= 0.5;
    }
    return sum;
}
"""

# One small function per block; repeated with new names until the source has 200 lines.
BLOCK = """\
fn band_{n}(x: f32, wave: Wave) -> f32 {{
    let s = sin(x * wave.frequency * TAU + wave.phase);
    var v = wave.amplitude * s;
    if v < 0.0 {{
        v = -v * 0.5;
    }} else {{
        v = clamp(v, 0.0, 1.0);
    }}
    return v + f32({n}) * 0.01;
}}
"""

TAIL = """\
fn shade(p: Pixel) -> vec4<f32> {
    let wave = Wave(u.amplitude, u.frequency, frame.time);
    let n = fbm(p.px * 0.01, 5);
    var glow = 0.0;
    for (var i = 0u; i < 4u; i = i + 1u) {
        glow += band_0(p.uv.x + f32(i) * 0.1, wave);
    }
    let base = mix(u.low, u.high, vec3<f32>(n));
    return vec4<f32>(base * (0.5 + glow * 0.5), 1.0);
}
"""


def source(lines):
    text = HEAD
    n = 0
    while (text + TAIL).count("\n") + BLOCK.count("\n") + 1 <= lines:
        text += "\n" + BLOCK.format(n=n)
        n += 1
    return text + "\n" + TAIL


SMALL = "fn shade(p: Pixel) -> vec4<f32> {\n    return vec4<f32>(u.low, u.amplitude);\n}\n"

UNIFORMS = {"amplitude": 0.8, "frequency": 3.0, "low": (0.1, 0.1, 0.3), "high": (1.0, 0.8, 0.4)}


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    wgsl = source(200)
    lines = wgsl.count("\n")
    try:
        shader = vyr.Shader(wgsl, uniforms=UNIFORMS)
    except vyr.ShaderError as e:
        print(f"the {lines}-line source was refused (is the WGSL front end built?):\n{e}")
        return

    build = best(lambda: vyr.Shader(wgsl, uniforms=UNIFORMS), rounds)
    small = best(lambda: vyr.Shader(SMALL, uniforms=UNIFORMS), rounds)
    values = dict(UNIFORMS, amplitude=0.5)
    set_values = best(lambda: shader.set(uniforms=values), rounds)
    renamed = [dict(UNIFORMS, extra=1.0), UNIFORMS]
    flip = iter(range(10**9))
    set_names = best(lambda: shader.set(uniforms=renamed[next(flip) % 2]), rounds)
    python_source = "\n".join(f"def f{i}(x):\n    return x * {i} + 1" for i in range(lines // 2))
    yardstick = best(lambda: compile(python_source, "<bench>", "exec"), rounds)

    ms = 1e3
    print(f"{lines}-line WGSL source, median of {rounds} rounds")
    print(f"  build a Shader: {build * ms:.3f} ms ({build * ms / 1.0:.2f}x the 1 ms aim)")
    print(f"  build a 3-line shade: {small * ms:.3f} ms (the prelude and fixed costs)")
    print(f"  set with the same names (values only): {set_values * ms:.4f} ms")
    print(f"  set with new names (assembled and checked again): {set_names * ms:.3f} ms "
          f"({set_names / build:.2f}x a build)")
    print(f"  yardstick, Python compile() of {lines} lines: {yardstick * ms:.3f} ms; "
          f"build/yardstick {build / yardstick:.2f}x")


if __name__ == "__main__":
    main()
