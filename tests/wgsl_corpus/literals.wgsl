// Abstract numbers, literal suffixes, hexadecimal floats and constant folding.
const HALF = 0.5;
const QUARTER = HALF / 2;
const BIG = 1 << 20;
const MASK = 0xFFu;
const HEX = 0x1.8p1;
const SMALL = 1e-3f;
const ANGLE = radians(90.0);
override brightness: f32 = 1.0;

fn shade(p: Pixel) -> vec4<f32> {
    let i = 3;
    let u2 = 2u;
    let f = 1.5f;
    let k = i * 2 + BIG / (1 << 18);
    let m = (u2 + MASK) & 0x0Fu;
    var c = vec3(f32(k) / 10.0, f32(m) / 16.0, HEX / 4.0);
    c *= QUARTER * 4.0 + SMALL - SMALL;
    c = c * brightness;
    let arr = array(1, 2, 3);
    let idx = u32(p.uv.x * 2.99);
    let sel = arr[idx];
    let angle = sin(ANGLE) * f32(sel);
    return vec4<f32>(c * angle / 3.0, 1.0);
}
