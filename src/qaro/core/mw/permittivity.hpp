#pragma once
// Complex relative permittivity eps = real - j·loss of soil, water and wood.
namespace qaro::mw {

struct Permittivity {
    float real;
    float loss;  // >= 0 for physical inputs
};

}  // namespace qaro::mw
