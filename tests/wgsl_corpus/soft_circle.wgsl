// vyr-test: uniforms color:vec4<f32> radius:f32 softness:f32 center:vec2<f32>
// A soft circle from uniforms of every kind.
fn shade(p: Pixel) -> vec4<f32> {
    let d = distance(p.px, u.center);
    let a = 1.0 - smoothstep(u.radius - u.softness, u.radius, d);
    return vec4<f32>(u.color.rgb, u.color.a * a);
}
