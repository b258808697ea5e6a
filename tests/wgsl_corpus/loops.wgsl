// Loops of every form and a switch on their result.
fn shade(p: Pixel) -> vec4<f32> {
    var x = 0;
    loop {
        x += 1;
        if x > 10 { break; }
    }
    var y = 0u;
    while (y < 4u) { y++; }
    switch (x) {
        case 11: { y = 1u; }
        default: { y = 2u; }
    }
    let b = x > 5 || y == 1u;
    let c = !b;
    return vec4(f32(x) / 11.0, f32(y), f32(c), 1.0);
}
