// Linear invocation index of a dispatch that may spread its workgroups over y
// (at most 65,535 along x): the x count comes from gl_NumWorkGroups.
uint linear_invocation_index() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
}
