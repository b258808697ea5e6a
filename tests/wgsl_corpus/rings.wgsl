// Rings from a table of colours, picked with a switch and loops of every kind.
const RING_COUNT: i32 = 4;
const PALETTE = array<vec3<f32>, 4>(
    vec3(1.0, 0.2, 0.2), vec3(0.2, 1.0, 0.2), vec3(0.2, 0.2, 1.0), vec3(1.0, 1.0, 0.2));

struct Ring {
    radius: f32,
    width: f32,
    colour: vec3<f32>,
}

fn ring(i: i32) -> Ring {
    var r: Ring;
    r.radius = 0.1 + f32(i) * 0.1;
    r.width = 0.02;
    switch i {
        case 0, 1: { r.colour = PALETTE[i]; }
        case 2 { r.colour = PALETTE[2]; }
        default: { r.colour = PALETTE[3]; }
    }
    return r;
}

fn shade(p: Pixel) -> vec4<f32> {
    let d = distance(p.uv, vec2<f32>(0.5, 0.5));
    var colour = vec3f(0.0);
    var alpha = 0.0;
    for (var i = 0; i < RING_COUNT; i++) {
        let r = ring(i);
        let edge = abs(d - r.radius);
        if edge < r.width {
            colour += r.colour;
            alpha = max(alpha, 1.0 - edge / r.width);
        }
    }
    var steps = 0u;
    loop {
        steps++;
        if steps >= 3u { break; }
        continuing {
            alpha *= 0.99;
        }
    }
    var k = 2;
    while k > 0 {
        k -= 1;
        colour = colour * 0.95;
    }
    return vec4<f32>(min(colour, vec3(1.0)), alpha);
}
