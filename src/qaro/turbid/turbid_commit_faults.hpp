#pragma once
// The one-shot fault checkpoints every Turbid commit passes. Python arms a
// checkpoint name on a scene manager; the first checkpoint of that name throws
// once and disarms. The GPU commits number their per-Buffer checkpoints.
#include <cstdint>
#include <string>

namespace qaro::backend {

// When `armed` equals `checkpoint`: clears it, then throws std::runtime_error
// `message_prefix` followed by the checkpoint name.
void fire_armed_turbid_fault(std::string& armed, const char* checkpoint, const char* message_prefix);

// "stage:k", k in decimal.
std::string indexed_turbid_checkpoint(const char* stage, uint64_t k);

}  // namespace qaro::backend
