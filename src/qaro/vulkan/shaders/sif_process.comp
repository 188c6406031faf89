#version 460
#extension GL_GOOGLE_include_directive : require
// SIF finalisation: per element its own fluorescence yield when given, else its
// material's (0 without a material), and the absorbed spectra at the selected bands.
layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Top { float absorbed_top[]; };
layout(std430, set = 0, binding = 1) readonly buffer Bottom { float absorbed_bottom[]; };
layout(std430, set = 0, binding = 2) readonly buffer MaterialIds { int material_ids[]; };
layout(std430, set = 0, binding = 3) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(std430, set = 0, binding = 4) readonly buffer Selected { int selected_band_indices[]; };
layout(std430, set = 0, binding = 5) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(std430, set = 0, binding = 6) writeonly buffer PhiF { float phi_f_out[]; };
layout(std430, set = 0, binding = 7) writeonly buffer TopOut { float top_out[]; };
layout(std430, set = 0, binding = 8) writeonly buffer BottomOut { float bottom_out[]; };

layout(push_constant) uniform Push {
    uint n_elements;
    uint n_bands;
    uint n_selected_bands;
    uint element_phi_f_given;
} pc;

void main() {
    const uint e = dispatch_item_index();
    if (e >= pc.n_elements) return;
    const int k = material_ids[e];
    phi_f_out[e] = pc.element_phi_f_given != 0u ? element_phi_f[e] : (k >= 0 ? material_phi_f[k] : 0.0f);
    for (uint j = 0u; j < pc.n_selected_bands; ++j) {
        const uint b = uint(selected_band_indices[j]);
        top_out[e * pc.n_selected_bands + j] = absorbed_top[e * pc.n_bands + b];
        bottom_out[e * pc.n_selected_bands + j] = absorbed_bottom[e * pc.n_bands + b];
    }
}
