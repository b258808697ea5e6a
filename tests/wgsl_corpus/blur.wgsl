// vyr-test: effect
// A separable blur over the node's own rendering.
fn blur9(uv: vec2<f32>, dir: vec2<f32>) -> vec4<f32> {
    let weights = array<f32, 5>(0.2270270270, 0.1945945946, 0.1216216216, 0.0540540541, 0.0162162162);
    var c = content(uv) * weights[0];
    for (var i = 1; i < 5; i++) {
        let off = dir * f32(i) / frame.size;
        c += content(uv + off) * weights[i];
        c += content(uv - off) * weights[i];
    }
    return c;
}
fn shade(p: Pixel) -> vec4<f32> {
    let t = textureSample(content_texture, content_sampler, p.uv);
    return mix(blur9(p.uv, vec2(1.0, 0.0)), t, 0.5);
}
