#pragma once
// Progress record of one coupling loop: per completed iteration the largest
// temperature change (K), energy residual (W m-2) and relative physiology change,
// the last iteration's maxima with the element that produced each, and whether
// the loop stopped because its convergence test held.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace qaro::physiology {

struct CouplingConvergenceHistory {
    std::vector<float> temperature_change_history;
    std::vector<float> energy_residual_history;
    std::vector<float> physiology_change_history;
    uint32_t iterations = 0;
    float max_temperature_change = 0.0f;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    uint64_t max_temperature_change_element = 0;  // stable id, 0 when no element was solved
    uint64_t max_energy_residual_element = 0;
    uint64_t max_physiology_change_element = 0;
    bool converged = false;

    // Budgets up to 2^32 - 1 iterations are valid, so only a small part is
    // reserved up front; the histories grow with the iterations actually run.
    static constexpr uint64_t kInitialReserve = 64;

    CouplingConvergenceHistory() = default;
    CouplingConvergenceHistory(const CouplingConvergenceHistory&) = delete;
    CouplingConvergenceHistory& operator=(const CouplingConvergenceHistory&) = delete;
    CouplingConvergenceHistory(CouplingConvergenceHistory&&) noexcept = default;
    CouplingConvergenceHistory& operator=(CouplingConvergenceHistory&&) noexcept = default;

    void reserve(uint64_t iterations_expected) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(iterations_expected, kInitialReserve));
        temperature_change_history.reserve(n);
        energy_residual_history.reserve(n);
        physiology_change_history.reserve(n);
    }

    // Appends one completed iteration; the maxima name no element.
    void record(uint32_t iteration, float temperature_change, float energy_residual, float physiology_change) {
        record(iteration, temperature_change, energy_residual, physiology_change, 0, 0, 0);
    }

    void record(uint32_t iteration, float temperature_change, float energy_residual, float physiology_change,
                uint64_t temperature_element, uint64_t energy_element, uint64_t physiology_element) {
        temperature_change_history.push_back(temperature_change);
        energy_residual_history.push_back(energy_residual);
        physiology_change_history.push_back(physiology_change);
        iterations = iteration;
        max_temperature_change = temperature_change;
        max_energy_residual = energy_residual;
        max_physiology_change = physiology_change;
        max_temperature_change_element = temperature_element;
        max_energy_residual_element = energy_element;
        max_physiology_change_element = physiology_element;
    }
};

}  // namespace qaro::physiology
