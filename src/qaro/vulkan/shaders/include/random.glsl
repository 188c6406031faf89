// Per-sample random streams with 32-bit state only (the shaders use no 64-bit
// integers): a PCG-RXS-M-XS step per draw, seeded by hashing the sample's ids.
#ifndef QARO_RANDOM_GLSL
#define QARO_RANDOM_GLSL

uint pcg_hash(uint v) {
    const uint state = v * 747796405u + 2891336453u;
    const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

uint seed_stream(uint a, uint b, uint c) { return pcg_hash(a ^ pcg_hash(b ^ pcg_hash(c + 0x9E3779B9u))); }

// Uniform in [0, 1], like the CPU generator's f32 conversion.
float next_float(inout uint state) {
    state = state * 747796405u + 2891336453u;
    uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    word = (word >> 22u) ^ word;
    return float(word) * 2.3283064e-10;
}

#endif
