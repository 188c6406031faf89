#pragma once
#include "core/vec.hpp"

namespace qaro::mw {

// Free-space wavenumber in rad/m of a frequency in Hz.
QARO_HD float free_space_wavenumber(float frequency) { return 6.2831855f * frequency / 2.998e8f; }

}  // namespace qaro::mw
