#pragma once
// Bookkeeping shared by the device commits of Turbid tables. A buffer table maps
// an id to an entry of device buffers (a hash map of shared Vulkan Buffers, an
// ordered map of CUDA addresses); a Vulkan entry type tells how many of its
// Buffer slots are filled (buffer_count()).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace qaro::backend {

template <typename Table, typename = void>
struct TurbidTableHasReserve : std::false_type {};
template <typename Table>
struct TurbidTableHasReserve<Table, std::void_t<decltype(std::declval<Table&>().reserve(size_t{0}))>>
    : std::true_type {};

template <typename Table>
void reserve_turbid_table(Table& table, size_t count) {
    if constexpr (TurbidTableHasReserve<Table>::value) table.reserve(count);
}

// The ids of a host table (a map keyed by id), ascending.
template <typename HostMap>
std::vector<uint64_t> sorted_turbid_table_ids(const HostMap& host) {
    std::vector<uint64_t> ids;
    ids.reserve(host.size());
    for (const auto& entry : host) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The table a commit installs: for each listed id (once), the entry the commit
// made for it, with the next buffer generation id (`generation_count` before the
// commit + 1, + 2, ...), else its current entry unchanged (Buffers shared, id
// kept). A listed id with neither throws std::logic_error `lost`. `made` returns
// the number of new generations.
template <typename Table>
Table assembled_buffer_table(const std::vector<uint64_t>& ids, const Table& changed, const Table& current,
                             uint64_t generation_count, uint64_t& made, const char* lost) {
    Table table;
    reserve_turbid_table(table, ids.size());
    made = 0;
    for (const uint64_t id : ids) {
        if (table.count(id) != 0) continue;
        const auto fresh = changed.find(id);
        if (fresh != changed.end()) {
            auto entry = fresh->second;
            entry.buffer_generation_id = generation_count + ++made;
            table.emplace(id, std::move(entry));
            continue;
        }
        const auto held = current.find(id);
        if (held == current.end()) throw std::logic_error(lost);
        table.emplace(id, held->second);
    }
    return table;
}

// The entries of `table` whose id `host` (a map keyed by id) still holds; the
// Buffers are shared with the original entries.
template <typename Table, typename HostMap>
Table retained_buffer_entries(const Table& table, const HostMap& host) {
    Table kept;
    reserve_turbid_table(kept, table.size());
    for (const auto& [id, entry] : table)
        if (host.count(id) != 0) kept.emplace(id, entry);
    return kept;
}

// Buffers a replaced table lets go: every filled slot of each former entry that
// `current` lacks, or whose current entry `replaced(former, current)` says holds
// other Buffers.
template <typename Table, typename Replaced>
uint64_t released_buffer_count(const Table& former, const Table& current, Replaced replaced) {
    uint64_t released = 0;
    for (const auto& [id, entry] : former) {
        const auto now = current.find(id);
        if (now == current.end() || replaced(entry, now->second)) released += entry.buffer_count();
    }
    return released;
}

template <typename Table>
uint64_t released_buffer_count(const Table& former, const Table& current) {
    return released_buffer_count(former, current, [](const auto&, const auto&) { return false; });
}

}  // namespace qaro::backend
