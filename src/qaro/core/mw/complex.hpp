#pragma once
// Small complex arithmetic for the microwave models, shared by host and device
// code (std::complex is not usable in device code). Quotients are formed as
// numerator times conjugate denominator over the squared modulus.
#include <cmath>

#include "core/vec.hpp"

namespace qaro::mw {

template <typename T>
struct Complex {
    T re;
    T im;
};

using ComplexF = Complex<float>;
using ComplexD = Complex<double>;

template <typename To, typename From>
QARO_HD Complex<To> complex_cast(Complex<From> a) {
    return {static_cast<To>(a.re), static_cast<To>(a.im)};
}

template <typename T>
QARO_HD Complex<T> operator+(Complex<T> a, Complex<T> b) {
    return {a.re + b.re, a.im + b.im};
}

template <typename T>
QARO_HD Complex<T> operator-(Complex<T> a, Complex<T> b) {
    return {a.re - b.re, a.im - b.im};
}

template <typename T>
QARO_HD Complex<T> operator-(Complex<T> a) {
    return {-a.re, -a.im};
}

template <typename T>
QARO_HD Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

template <typename T>
QARO_HD Complex<T> operator*(Complex<T> a, T s) {
    return {a.re * s, a.im * s};
}

template <typename T>
QARO_HD Complex<T> operator*(T s, Complex<T> a) {
    return {a.re * s, a.im * s};
}

template <typename T>
QARO_HD Complex<T> conj(Complex<T> a) {
    return {a.re, -a.im};
}

// Squared modulus.
template <typename T>
QARO_HD T norm2(Complex<T> a) {
    return a.re * a.re + a.im * a.im;
}

template <typename T>
QARO_HD Complex<T> operator/(Complex<T> a, Complex<T> b) {
    const Complex<T> n = a * conj(b);
    const T d = norm2(b);
    return {n.re / d, n.im / d};
}

template <typename T>
QARO_HD Complex<T> operator/(Complex<T> a, T s) {
    return {a.re / s, a.im / s};
}

// j·a
template <typename T>
QARO_HD Complex<T> times_j(Complex<T> a) {
    return {-a.im, a.re};
}

// Principal square root (real part >= 0; imaginary part with the sign of a.im).
template <typename T>
QARO_HD Complex<T> principal_sqrt(Complex<T> a) {
    const T modulus = std::sqrt(a.re * a.re + a.im * a.im);
    const T re = std::sqrt((modulus + a.re) / T(2));
    T im = std::sqrt((modulus - a.re) / T(2));
    if (a.im < T(0)) im = -im;
    return {re, im};
}

}  // namespace qaro::mw
