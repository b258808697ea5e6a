// Smoothly merged circles turning with time: matrices, unsigned loops and select.
fn rot(a: f32) -> mat2x2<f32> { let c = cos(a); let s = sin(a); return mat2x2<f32>(vec2(c, s), vec2(-s, c)); }
fn sdCircle(p: vec2f, r: f32) -> f32 { return length(p) - r; }
fn opSmoothUnion(d1: f32, d2: f32, k: f32) -> f32 {
    let h = clamp(0.5 + 0.5 * (d2 - d1) / k, 0.0, 1.0);
    return mix(d2, d1, h) - k * h * (1.0 - h);
}
fn shade(p: Pixel) -> vec4<f32> {
    var q = (p.px - frame.size * 0.5) / min(frame.size.x, frame.size.y);
    q = rot(frame.time) * q;
    var d = 1e9;
    for (var i = 0u; i < 5u; i++) {
        let ang = f32(i) * 1.2566;
        d = opSmoothUnion(d, sdCircle(q - vec2(cos(ang), sin(ang)) * 0.25, 0.08), 0.1);
    }
    let col = select(vec3(0.1, 0.2, 0.3), vec3(1.0, 0.8, 0.2), d < 0.0);
    let aa = 1.0 - smoothstep(-0.002, 0.002, abs(d));
    return vec4(mix(col, vec3(1.0), aa), 1.0);
}
