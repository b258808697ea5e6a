// Derivatives and a checkerboard from integer remainders.
fn luminance(c: vec3<f32>) -> f32 { return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722)); }
fn shade(p: Pixel) -> vec4<f32> {
    let tint = vec3<f32>(1.0, 0.9, 0.8);
    let g = luminance(tint) ;
    let dx = dpdx(p.uv.x);
    let dy = dpdy(p.uv.y);
    let w = fwidth(p.uv);
    let checker = (i32(floor(p.px.x / 8.0)) + i32(floor(p.px.y / 8.0))) % 2;
    let v = f32(checker) * g + dx * 0.0 + dy * 0.0 + w.x * 0.0;
    return vec4(vec3(v), 1.0);
}
