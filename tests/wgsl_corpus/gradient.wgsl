// vyr-test: uniforms top:vec3<f32> bottom:vec3<f32> angle:f32
// A two-colour gradient along an angle, with a soft vignette.
fn rotate(v: vec2<f32>, a: f32) -> vec2<f32> {
    let c = cos(a);
    let s = sin(a);
    return mat2x2<f32>(c, s, -s, c) * v;
}

fn shade(p: Pixel) -> vec4<f32> {
    let centred = p.uv - vec2(0.5);
    let t = clamp(rotate(centred, u.angle).y + 0.5, 0.0, 1.0);
    let colour = mix(u.top, u.bottom, t);
    let vignette = 1.0 - smoothstep(0.4, 0.75, length(centred));
    return vec4<f32>(colour * vignette, 1.0);
}
