#version 460
// Marks every item index it reaches, one invocation per workgroup, so that a
// small item count already needs more than 65,535 workgroups.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 1) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) buffer Marks { uint marks[]; };
layout(push_constant) uniform ProbePush { uint item_count; } push;

void main() {
    const uint i = dispatch_item_index();
    if (i >= push.item_count) return;
    atomicAdd(marks[i], 1u);
}
