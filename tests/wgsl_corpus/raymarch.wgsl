// A small ray marcher: struct results, a constant table indexed at run time, early breaks.
const COLORS: array<vec4<f32>, 3> = array<vec4<f32>, 3>(vec4(1.0, 0.0, 0.0, 1.0), vec4(0.0, 1.0, 0.0, 1.0), vec4(0.0, 0.0, 1.0, 1.0));
struct Hit { d: f32, id: i32 }
fn scene(p: vec3<f32>) -> Hit {
    var h = Hit(length(p) - 1.0, 0);
    let box_d = length(max(abs(p - vec3(1.5, 0.0, 0.0)) - vec3(0.5), vec3(0.0)));
    if (box_d < h.d) { h = Hit(box_d, 1); }
    let plane = p.y + 1.0;
    if plane < h.d { h.d = plane; h.id = 2; }
    return h;
}
fn shade(p: Pixel) -> vec4<f32> {
    let ro = vec3<f32>(0.0, 0.0, -4.0);
    let rd = normalize(vec3<f32>((p.uv - 0.5) * vec2(2.0, -2.0), 1.5));
    var t = 0.0;
    var hit = -1;
    for (var i: i32 = 0; i < 64; i = i + 1) {
        let h = scene(ro + rd * t);
        if (h.d < 0.001) { hit = h.id; break; }
        t += h.d;
        if t > 20.0 { break; }
    }
    if hit < 0 { return vec4<f32>(0.0, 0.0, 0.0, 1.0); }
    let idx = u32(hit);
    return COLORS[idx] * (1.0 - t / 20.0);
}
