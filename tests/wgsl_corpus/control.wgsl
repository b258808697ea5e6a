// vyr-test: uniforms strength:f32
// Pointers, shadowing, continuing blocks, compound assignment and constant assertions.
const LIMIT = 8;
const_assert LIMIT > 4;

fn bump(v: ptr<function, vec2<f32>>, by: f32) {
    (*v).x += by;
    (*v) = (*v) * 0.5;
}

fn accumulate(n: i32) -> f32 {
    var total = 0.0;
    var i = 0;
    loop {
        if i % 2 == 1 {
            continue;
        }
        total += 1.0 / f32(i + 1);
        continuing {
            i++;
            break if i >= n;
        }
    }
    return total;
}

fn shade(p: Pixel) -> vec4<f32> {
    var v = p.uv;
    bump(&v, u.strength);
    let q = &v;
    (*q).y -= 0.25;
    let uv = p.uv;
    {
        let uv = uv * 2.0;  // shadows the outer `uv`
        v += uv * 0.01;
    }
    _ = accumulate(3);
    var c = vec4<f32>(v, accumulate(LIMIT) / 4.0, 1.0);
    c = clamp(c, vec4(0.0), vec4(1.0));
    if (c.r > 2.0) { discard; }
    return c;
}
