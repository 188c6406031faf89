#pragma once
// The tally sink of the CPU photon runs (core/walks/photon_absorption.hpp): a
// tally slot adds to its own tables directly and logs its additions to the
// tables all slots share.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qaro::embree {

// One tally slot's additions to a table that all slots share (element index
// and value, in the order the slot made them). The run applies the logs between
// rounds of photons, slot by slot, so the table's sums do not depend on how the
// workers happened to interleave.
struct SharedTableLog {
    std::vector<std::pair<int64_t, double>> additions;
};

// Adds every logged value to `table`, the logs in slot order, and empties them.
void apply_shared_table_logs(std::vector<SharedTableLog>& logs, double* table);

// What a photon run does between rounds for its shared table: apply the logs;
// nothing when the run keeps no such table.
inline std::function<void()> shared_table_round(std::vector<SharedTableLog>& logs, std::vector<double>& table) {
    if (table.empty()) return {};
    return [&logs, &table] { apply_shared_table_logs(logs, table.data()); };
}

// A tally slot's sink; without a log the shared table is added to directly.
struct SlotSink {
    SharedTableLog* log = nullptr;

    void add(double* tally, int64_t index, double value) const { tally[index] += value; }
    void add_shared(double* tally, int64_t index, double value) const {
        if (log != nullptr) log->additions.emplace_back(index, value);
        else tally[index] += value;
    }
};

}  // namespace qaro::embree
