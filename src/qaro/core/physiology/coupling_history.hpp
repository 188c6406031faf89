#pragma once
// Progress record of one radiative-temperature coupling loop.
#include <cstdint>
#include <vector>

namespace qaro::physiology {

struct CouplingConvergenceHistory {
    std::vector<float> max_temperature_change_history;
    std::vector<float> max_energy_residual_history;
    std::vector<float> max_physiology_change_history;
    uint32_t iterations = 0;
    float max_temperature_change = 0.0f;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    bool converged = false;

    void reserve(size_t iterations_expected) {
        max_temperature_change_history.reserve(iterations_expected);
        max_energy_residual_history.reserve(iterations_expected);
        max_physiology_change_history.reserve(iterations_expected);
    }

    void record(uint32_t iteration, float temperature_change, float energy_residual, float physiology_change) {
        max_temperature_change_history.push_back(temperature_change);
        max_energy_residual_history.push_back(energy_residual);
        max_physiology_change_history.push_back(physiology_change);
        iterations = iteration;
        max_temperature_change = temperature_change;
        max_energy_residual = energy_residual;
        max_physiology_change = physiology_change;
    }
};

}  // namespace qaro::physiology
