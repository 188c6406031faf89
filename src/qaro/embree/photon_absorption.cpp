/*
 * Folds the slots' logs into the shared table; clearing keeps each log's capacity for the next
 * round.
 */
#include "embree/photon_absorption.hpp"

namespace qaro::embree {

void apply_shared_table_logs(std::vector<SharedTableLog>& logs, double* table) {
    for (SharedTableLog& log : logs) {
        for (const auto& [index, value] : log.additions) table[index] += value;
        log.additions.clear();
    }
}

}  // namespace qaro::embree
