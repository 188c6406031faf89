// Extinction of an optical turbid medium along a direction: the leaf projection
// function G at the direction's zenith angle, linear between whole degrees,
// times the leaf area density. Written once for C++ (inside namespace qaro,
// after core/shader_shared.h) and for the GLSL shaders.
#ifndef QARO_TURBID_PROJECTION_FORMULAS_H
#define QARO_TURBID_PROJECTION_FORMULAS_H

// The two whole-degree rows of the projection table around a zenith angle and
// the weight of the upper one.
struct ProjectionBracket {
    int k0;
    int k1;
    float w;
};

QARO_HD ProjectionBracket projection_bracket(float cos_zenith) {
    ProjectionBracket r;
    const float theta = 57.29578f * qacos(qmin(qabs(cos_zenith), 1.0f));
    r.k0 = int(theta);
    if (r.k0 > 90) r.k0 = 90;
    r.w = theta - float(r.k0);
    r.k1 = r.k0 < 90 ? r.k0 + 1 : 90;
    return r;
}

QARO_HD float projected_extinction(float g0, float g1, float w, float leaf_area_density) {
    return ((1.0f - w) * g0 + w * g1) * leaf_area_density;
}

#endif  // QARO_TURBID_PROJECTION_FORMULAS_H
