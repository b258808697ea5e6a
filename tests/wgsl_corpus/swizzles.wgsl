// Swizzles and component writes, integer vectors and vector shifts.
fn f1(x: f32) -> f32 { return x * 2.0; }
fn shade(p: Pixel) -> vec4<f32> {
    let uv = p.uv;
    var col: vec3<f32>;
    col.x = f1(uv.x);
    col.y = uv.y;
    col.z = 0.5;
    col = col.zyx;
    var c4 = vec4<f32>(col, 1.0);
    c4.w *= 0.5;
    c4[2] = 0.25;
    let n = vec3<i32>(1, 2, 3);
    let nn = n * 2 + vec3(1) - n / 2 % 3;
    let bits = vec2<u32>(0xffu, 1u) << vec2<u32>(1u, 2u);
    return c4 + vec4(f32(nn.x + nn.y) * 0.0) + vec4(f32(bits.x) * 0.0);
}
