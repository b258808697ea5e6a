// A colour wheel: hashing, a private variable, float remainder and gamma.
fn hash21(p: vec2<f32>) -> f32 {
    return fract(sin(dot(p, vec2<f32>(12.9898, 78.233))) * 43758.5453);
}
fn hsv2rgb(c: vec3<f32>) -> vec3<f32> {
    let K = vec4<f32>(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
    let p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
    return c.z * mix(K.xxx, clamp(p - K.xxx, vec3(0.0), vec3(1.0)), c.y);
}
var<private> seed: f32 = 0.0;
fn shade(p: Pixel) -> vec4<f32> {
    seed = hash21(p.px);
    let a = atan2(p.uv.y - 0.5, p.uv.x - 0.5);
    let r = length(p.uv - 0.5) * 2.0;
    let c = hsv2rgb(vec3(a / 6.2831853 + 0.5, r, 1.0));
    let m = p.uv.x % 0.25;
    let q = pow(max(c, vec3f(0.0)), vec3(2.2));
    return vec4f(q * step(r, 1.0) + m * 0.0 + seed * 0.0, 1.0);
}
