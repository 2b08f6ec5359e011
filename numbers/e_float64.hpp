#pragma once
// A double together with an enclosing interval [low, high]. The interval is
// carried through arithmetic with outward rounding, so it encloses every
// result of the operation applied to points of the operand intervals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "console/console_wait.hpp"

namespace calib {

// The arithmetic is inline: it is most of the work between two batches of an
// estimation (errors, particle steps) and of the observer's interpolation,
// where a call per operation and glibc's nextafter per bound cost more than
// the operation itself. What reports or formats is compiled once, into the
// core library (numbers/e_float64.cpp); its definitions follow below.

// A finite nonzero double's neighbour away from zero (its bit pattern plus
// one) or towards zero (minus one); also the way back from an infinity.
inline double bit_neighbour(double x, bool away_from_zero) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = away_from_zero ? bits + 1 : bits - 1;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The neighbours as nextafter towards +inf / -inf gives them: +-0 ->
// +-denorm_min in the direction taken, an infinity in that direction stays,
// the other one becomes the largest finite double, a NaN comes back quieted.
inline double next_up(double x) {
    if (!(x < std::numeric_limits<double>::infinity())) return x + x;  // NaN, +inf
    if (x == 0.0) return std::numeric_limits<double>::denorm_min();
    return bit_neighbour(x, x > 0.0);
}

inline double next_down(double x) {
    if (!(x > -std::numeric_limits<double>::infinity())) return x + x;  // NaN, -inf
    if (x == 0.0) return -std::numeric_limits<double>::denorm_min();
    return bit_neighbour(x, x < 0.0);
}

class EFloat64 {
public:
    double value = 0.0;
    double low = 0.0;
    double high = 0.0;

    EFloat64() = default;
    explicit EFloat64(double v) : value(v), low(v), high(v) {}

    // Rejected bounds (high < low) are reported and replaced by the point
    // interval at the value, so that no undefined bounds are ever carried on.
    EFloat64(double v, double lo, double hi) : value(v), low(lo), high(hi) {
        if (hi < lo) reject(lo, hi);
    }

    static EFloat64 rounded(double v, double lo, double hi) { return EFloat64(v, next_down(lo), next_up(hi)); }

    EFloat64& operator+=(const EFloat64& b) {
        value += b.value;
        low = next_down(low + b.low);
        high = next_up(high + b.high);
        return *this;
    }

    EFloat64 operator-() const {
        EFloat64 r;
        r.value = -value;
        r.low = -high;
        r.high = -low;
        return r;
    }

    // "%f" of a large magnitude runs to over 300 digits, so the text is
    // measured first instead of being cut off in a fixed buffer.
    std::string repr() const;

private:
    // Reports the rejected bounds and makes this the point interval at value.
    void reject(double lo, double hi);
};

// Vectors of it are copied and resized in bulk: keep it three plain doubles.
static_assert(std::is_trivially_copyable<EFloat64>::value, "EFloat64 must stay trivially copyable");
static_assert(sizeof(EFloat64) == 3 * sizeof(double), "EFloat64 holds three doubles and nothing else");

// A NaN candidate (0 * inf, 0 / 0) carries no information about the range, so
// the bounds come from the others, whatever order the candidates have.
inline double smallest(double a, double b, double c, double d) { return std::fmin(std::fmin(a, b), std::fmin(c, d)); }
inline double largest(double a, double b, double c, double d) { return std::fmax(std::fmax(a, b), std::fmax(c, d)); }

inline EFloat64 operator+(const EFloat64& a, const EFloat64& b) {
    return EFloat64::rounded(a.value + b.value, a.low + b.low, a.high + b.high);
}

inline EFloat64 operator-(const EFloat64& a, const EFloat64& b) {
    return EFloat64::rounded(a.value - b.value, a.low - b.high, a.high - b.low);
}

inline EFloat64 operator*(const EFloat64& a, const EFloat64& b) {
    const double p1 = a.low * b.low, p2 = a.high * b.low, p3 = a.low * b.high, p4 = a.high * b.high;
    return EFloat64::rounded(a.value * b.value, smallest(p1, p2, p3, p4), largest(p1, p2, p3, p4));
}

inline EFloat64 operator/(const EFloat64& a, const EFloat64& b) {
    if (b.low < 0.0 && b.high > 0.0) {
        EFloat64 r;
        r.value = a.value / b.value;
        r.low = -std::numeric_limits<double>::infinity();
        r.high = std::numeric_limits<double>::infinity();
        return r;
    }
    const double q1 = a.low / b.low, q2 = a.high / b.low, q3 = a.low / b.high, q4 = a.high / b.high;
    return EFloat64::rounded(a.value / b.value, smallest(q1, q2, q3, q4), largest(q1, q2, q3, q4));
}

inline bool operator<(const EFloat64& a, const EFloat64& b) {
    return a.value < b.value && a.high < b.high && a.low < b.low;
}

inline bool operator<=(const EFloat64& a, const EFloat64& b) {
    return a.value <= b.value && a.high <= b.high && a.low <= b.low;
}

std::ostream& operator<<(std::ostream& os, const EFloat64& x);

}  // namespace calib

#ifdef MORVANE_E_FLOAT64_BODIES

namespace calib {

void EFloat64::reject(double lo, double hi) {
    low = high = value;
    std::ostringstream msg;
    msg << "EFloat64 error: low>high in class initialization! high:" << hi << " low: " << lo << "\n";
    report_and_wait(msg.str());
}

std::string EFloat64::repr() const {
    static const char* const format = "EFloat64{ val:%f,low:%fhigh:%f}";
    const int length = std::snprintf(nullptr, 0, format, value, low, high);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(&text[0], text.size() + 1, format, value, low, high);
    return text;
}

std::ostream& operator<<(std::ostream& os, const EFloat64& x) {
    return os << "EFloat64(value: " << x.value << ",low: " << x.low << ",high: " << x.high << ")";
}

}  // namespace calib

#endif  // MORVANE_E_FLOAT64_BODIES
