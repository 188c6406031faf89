// Item index of an invocation in an item-per-invocation dispatch: the host
// splits more than 65,535 workgroups over y (vulkan/dispatch.hpp), so the row
// width is the x extent of the whole grid.
uint dispatch_item_index() {
    return gl_GlobalInvocationID.y * (gl_NumWorkGroups.x * gl_WorkGroupSize.x) + gl_GlobalInvocationID.x;
}
