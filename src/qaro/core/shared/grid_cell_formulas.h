// Cell of a coordinate along one grid axis, shared by C++ and the GLSL shaders.
#ifndef QARO_GRID_CELL_FORMULAS_H
#define QARO_GRID_CELL_FORMULAS_H

// Cell of a coordinate measured from the grid start; -1 outside the grid.
QARO_HD int world_to_cell(float coordinate, float extent, int n) {
    if (n < 1) return -1;
    if (!(extent >= 1.1754944e-38f) || extent > 3.4028235e38f) return -1;
    if (qisnan(coordinate) || qisinf(coordinate)) return -1;
    const float tau = 9.536743e-7f * extent;
    if (coordinate < -tau || coordinate > extent + tau) return -1;
    const float c = qmin(qmax(coordinate, 0.0f), extent);
    const float nf = float(n);
    const int i = int((c / extent) * nf);
    if (i < n) {
        if (i > 0 && float(i) * extent / nf > c) return i - 1;
        if (i >= n - 1) return i;
        if (c == extent * float(i + 1) / nf) return i + 1;
        return i;
    }
    if (n == 1) return 0;
    return (float(n - 1) * extent / nf > c) ? n - 2 : n - 1;
}

#endif  // QARO_GRID_CELL_FORMULAS_H
