// vyr-test: effect
// A drop of colour over the node's own rendering: chromatic offset and a soft edge.
fn shade(p: Pixel) -> vec4<f32> {
    let offset = vec2<f32>(2.0, 0.0) / frame.size;
    let r = content(p.uv + offset).r;
    let g = content(p.uv).g;
    let b = content(p.uv - offset).b;
    let a = content(p.uv).a;
    let size = textureDimensions(content_texture);
    let texel = textureLoad(content_texture, vec2<i32>(p.px) % vec2<i32>(size), 0);
    let edge = fwidth(a) + dpdx(p.uv.x) * 0.0;
    return vec4<f32>(vec3(r, g, b) + texel.rgb * 0.0, saturate(a + edge));
}
