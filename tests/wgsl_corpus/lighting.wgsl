// Diffuse and specular light on a sphere from a constant array of structs.
struct Light { pos: vec3f, color: vec3f, }
const LIGHTS = array<Light, 2>(Light(vec3f(1.0, 1.0, 1.0), vec3f(1.0)), Light(vec3f(-1.0, 0.5, 1.0), vec3f(0.3, 0.3, 1.0)));
fn lambert(n: vec3f, l: vec3f) -> f32 { return max(dot(n, normalize(l)), 0.0); }
fn shade(p: Pixel) -> vec4<f32> {
    let xy = p.uv * 2.0 - 1.0;
    let r2 = dot(xy, xy);
    if r2 > 1.0 { return vec4f(); }
    let n = vec3f(xy.x, -xy.y, sqrt(1.0 - r2));
    var c = vec3f(0.05);
    for (var i = 0; i < 2; i++) {
        let light = LIGHTS[i];
        c += light.color * lambert(n, light.pos);
    }
    let refl = reflect(-normalize(LIGHTS[0].pos), n);
    let spec = pow(max(refl.z, 0.0), 32.0);
    return vec4f(c + spec, 1.0);
}
