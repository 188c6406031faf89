/*
 * Throws once when the armed name matches the checkpoint being passed, and builds numbered names:
 * stage "copy" with k 3 gives "copy:3".
 */
#include "turbid/turbid_commit_faults.hpp"

#include <stdexcept>

namespace qaro::backend {

void fire_armed_turbid_fault(std::string& armed, const char* checkpoint, const char* message_prefix) {
    if (armed.empty() || armed != checkpoint) return;
    armed.clear();  // one failure per arming
    throw std::runtime_error(std::string(message_prefix) + checkpoint);
}

std::string indexed_turbid_checkpoint(const char* stage, uint64_t k) {
    return std::string(stage) + ":" + std::to_string(k);
}

}  // namespace qaro::backend
