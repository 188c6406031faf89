// Bins of a SIF source sample, shared by C++ and the GLSL shaders; needs
// core/shared/grid_cell_formulas.h first.
#ifndef QARO_SIF_BINNING_FORMULAS_H
#define QARO_SIF_BINNING_FORMULAS_H

// Cell of a point inside an instance's box of nx x ny x nz cells, or -1 outside.
QARO_HD int sif_cell_of_point(float px, float py, float pz, float lo_x, float lo_y, float lo_z, float hi_x, float hi_y,
                            float hi_z, int nx, int ny, int nz) {
    const int cx = world_to_cell(px - lo_x, hi_x - lo_x, nx);
    if (cx < 0) return -1;
    const int cy = world_to_cell(py - lo_y, hi_y - lo_y, ny);
    if (cy < 0) return -1;
    const int cz = world_to_cell(pz - lo_z, hi_z - lo_z, nz);
    if (cz < 0) return -1;
    const int cell = (cz * ny + cy) * nx + cx;
    return cell < nx * ny * nz ? cell : -1;
}

// Orientation bin of a normal taken in the upper hemisphere, or -1 for a zero normal.
QARO_HD int sif_orientation_bin(float x, float y, float z, int theta_bins, int phi_bins) {
    const float len = qsqrt(x * x + y * y + z * z);
    if (!(len > 0.0f)) return -1;
    x /= len;
    y /= len;
    z /= len;
    // Upper hemisphere; 0 - v keeps a zero component +0, so a downward normal bins exactly like its opposite.
    if (z < 0.0f) {
        x = 0.0f - x;
        y = 0.0f - y;
        z = -z;
    }
    int t = int(qacos(qmin(z, 1.0f)) / 1.5707964f * float(theta_bins));
    if (t >= theta_bins) t = theta_bins - 1;
    float phi = qatan2(y, x);
    if (phi < 0.0f) phi += 6.2831855f;
    int p = int(phi / 6.2831855f * float(phi_bins));
    if (p >= phi_bins) p = phi_bins - 1;
    return t * phi_bins + p;
}

#endif  // QARO_SIF_BINNING_FORMULAS_H
