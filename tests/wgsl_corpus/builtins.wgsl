// Arrays, zero values and a spread of built-in functions on abstract and concrete numbers.
fn shade(p: Pixel) -> vec4<f32> {
    var arr: array<f32, 4>;
    arr[0] = 1.0;
    var sum = 0.0;
    for (var i = 0; i < 4; i++) { arr[i] = f32(i) * 0.25; sum += arr[i]; }
    let m = mat4x4<f32>();
    let v = m * vec4(1.0);
    var idx = i32(p.uv.x * 3.0);
    idx = clamp(idx, 0, 3);
    let b = all(v == vec4(0.0)) && any(vec2(true, false));
    let s = sign(-2.0) + sign(3) ;
    let i2 = abs(-3) + min(2, 5) + max(1u, 2u);
    let e = exp2(1.0) + log2(8.0) + inverseSqrt(4.0) + degrees(1.0) + radians(90.0);
    let tr = trunc(2.7) + round(2.5) + ceil(1.2) + floor(-1.2);
    let f = fma(2.0, 3.0, 1.0) + ldexp(1.0, 2);
    let parts = modf(p.uv.x * 3.0);
    let scaled = frexp(vec2(p.px));
    let whole = parts.whole + parts.fract * 0.0 + f32(scaled.exp.x) * 0.0 + scaled.fract.y * 0.0;
    return vec4(arr[idx], sum / 2.0, select(0.0, 1.0, b), f32(i2) * 0.0 + s * 0.0 + e * 0.0 + tr * 0.0 + f * 0.0 + whole * 0.0 + 1.0);
}
