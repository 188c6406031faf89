#pragma once
// The C++ face of the shared joint branch step (core/shared/joint_step_formulas.h),
// which the Vulkan joint kernel includes too, with the branch memory kept in
// the caller's per-element tables.
#include "core/physiology/leaf_model.hpp"
#include "core/physiology/surface_energy_balance.hpp"

namespace qaro::physiology {
#include "core/shared/joint_step_formulas.h"

// The branch's previous net assimilation and conductance (0 at a solve's start).
struct JointBranchMemory {
    float* previous_an = nullptr;
    float* previous_gs = nullptr;
};

// One branch step; a Farquhar branch rewrites its memory.
QARO_HD JointBranchResult joint_element_step(const JointBranchInputs& in, JointBranchMemory memory) {
    const JointBranchResult out = joint_branch_step(in, *memory.previous_an, *memory.previous_gs);
    if (in.farquhar) {
        *memory.previous_an = out.an;
        *memory.previous_gs = out.gs;
    }
    return out;
}

}  // namespace qaro::physiology
