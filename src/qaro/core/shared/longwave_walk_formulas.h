// The longwave energy-balance walk's reflections, written once for C++ and GLSL
// (see shared_language.h). A grey surface of emissivity eps reflects 1 - eps
// (Kirchhoff's law), Lambertian. The walk's throughput carries the reflectances
// met; below kLongwaveRouletteFloor a roulette ends the walk or raises the
// throughput back to the floor, so no depth limit biases the radiance, and a
// surface of eps = 1 ends it without a draw.
#ifndef QARO_LONGWAVE_WALK_FORMULAS_H
#define QARO_LONGWAVE_WALK_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

QARO_CONST float kLongwaveRouletteFloor = 0.1f;
// A safety cap on the reflections of one walk, far beyond what emissivities
// above 0.01 reach (0.99^1024 < 4e-5); a closed cavity of eps 0 never ends otherwise.
QARO_CONST int kMaxLongwaveReflections = 1024;

QARO_SHARED float grey_reflectance(float emissivity) { return clamp(1.0f - emissivity, 0.0f, 1.0f); }

QARO_SHARED bool longwave_roulette_due(float throughput) { return throughput < kLongwaveRouletteFloor; }

// The throughput after the roulette of uniform number u; 0 ends the walk.
QARO_SHARED float longwave_roulette(float throughput, float u) {
    return u * kLongwaveRouletteFloor < throughput ? kLongwaveRouletteFloor : 0.0f;
}

QARO_SHARED_END

#endif  // QARO_LONGWAVE_WALK_FORMULAS_H
