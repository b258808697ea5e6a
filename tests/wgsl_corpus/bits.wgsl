// Integer work: hashing, shifts, bit counts, packing and bit casts.
alias Seed = u32;

fn hash(seed: Seed) -> u32 {
    var x = seed ^ 0x9e3779b9u;
    x ^= x >> 16u;
    x *= 0x7feb352du;
    x ^= x >> 15u;
    x *= 0x846ca68bu;
    x ^= x >> 16u;
    return x;
}

fn shade(p: Pixel) -> vec4<f32> {
    let cell = vec2<u32>(p.px / 8.0);
    let h = hash(cell.x * 7919u + cell.y);
    let ones = countOneBits(h);
    let lead = firstLeadingBit(h | 1u);
    let packed = pack4x8unorm(vec4<f32>(p.uv, 0.5, 1.0));
    let unpacked = unpack4x8unorm(packed);
    let signed = bitcast<i32>(h) >> 3u;
    let level = f32(ones) / 32.0 + f32(lead) * 0.0 + f32(signed & 1) * 0.1;
    let on = (h & 1u) == 1u;
    let c = select(vec3(0.1), unpacked.rgb, on);
    return vec4<f32>(c * level, 1.0);
}
