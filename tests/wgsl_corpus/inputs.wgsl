// vyr-test: inputs glow base
// Two other nodes' renderings blended with a blur taken from one of them.
fn blur(uv: vec2<f32>, radius: f32) -> vec4<f32> {
    var sum = vec4<f32>(0.0);
    for (var x = -2; x <= 2; x += 1) {
        for (var y = -2; y <= 2; y += 1) {
            sum += input_glow(uv + vec2<f32>(f32(x), f32(y)) * radius / frame.size);
        }
    }
    return sum / 25.0;
}

fn shade(p: Pixel) -> vec4<f32> {
    let base = input_base(p.uv);
    let glow = blur(p.uv, 2.0);
    let pulse = 0.5 + 0.5 * sin(frame.time * 3.0);
    return vec4<f32>(base.rgb + glow.rgb * glow.a * pulse, max(base.a, glow.a));
}
