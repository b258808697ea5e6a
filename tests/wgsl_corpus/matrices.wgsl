// Matrix arithmetic: products, transposes, determinants and column access.
fn scale(s: vec2f) -> mat3x3f {
    return mat3x3f(vec3f(s.x, 0.0, 0.0), vec3f(0.0, s.y, 0.0), vec3f(0.0, 0.0, 1.0));
}

fn shade(p: Pixel) -> vec4<f32> {
    let m = scale(vec2f(2.0, 3.0));
    let t = transpose(m);
    let d = determinant(m);
    let v = m * vec3f(p.uv, 1.0);
    let w = vec3f(p.uv, 1.0) * t;
    let col = m[1];
    let n = mat2x3<f32>(vec3f(1.0), vec3f(2.0)) * vec2f(0.5, 0.25);
    let mm = m * t * 0.5 + m;
    let r = normalize(v + w + col + n + mm[2]) * (d / 6.0);
    return vec4<f32>(abs(r), 1.0);
}
