// The resident 96-byte leaf-area sample records of a Turbid domain: position
// (words 2 to 4), unit normal (5 to 7) and leaf-area weight (8). The including
// kernel declares `sample_words` (24 words per sample).
#ifndef QARO_TURBID_SAMPLE_RECORDS_GLSL
#define QARO_TURBID_SAMPLE_RECORDS_GLSL

vec3 sample_position(uint s) {
    const uint w = 24u * s;
    return vec3(sample_words[w + 2u], sample_words[w + 3u], sample_words[w + 4u]);
}

vec3 sample_normal(uint s) {
    const uint w = 24u * s;
    return vec3(sample_words[w + 5u], sample_words[w + 6u], sample_words[w + 7u]);
}

float sample_weight(uint s) { return sample_words[24u * s + 8u]; }

#endif  // QARO_TURBID_SAMPLE_RECORDS_GLSL
