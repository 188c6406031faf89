// Unsigned 64-bit fixed-point accumulators with 32 fractional bits, kept as two
// 32-bit words (fraction, integer part) and added with 32-bit atomics and a
// carry, since the shaders use no 64-bit integers or float atomics. Callers
// scale their contributions by a per-run factor (the host divides it out), so
// the resolution follows the run's incident power rather than its units.
#ifndef QARO_FIXED_POINT_GLSL
#define QARO_FIXED_POINT_GLSL

// Adds a non-negative value to the pair at words (2 i, 2 i + 1) of `words`. The
// fraction is rounded to the nearest unit of 2^-32 (an f32 fraction times 2^32
// is exact, so only its bits below the unit round), so additions lose nothing
// on average; the fraction's carry goes into the integer word.
#define QARO_FIXED_ADD(words, i, value)                                            \
    {                                                                              \
        const float v_ = (value);                                                  \
        if (v_ > 0.0) {                                                            \
            const float whole_ = floor(min(v_, 4294967040.0));                     \
            const uint frac_ = uint(roundEven((v_ - whole_) * 4294967296.0));      \
            const uint old_ = atomicAdd(words[2u * (i)], frac_);                   \
            const uint carry_ = (old_ + frac_ < old_) ? 1u : 0u;                   \
            if (whole_ > 0.0 || carry_ != 0u) atomicAdd(words[2u * (i) + 1u], uint(whole_) + carry_); \
        }                                                                          \
    }

#endif
