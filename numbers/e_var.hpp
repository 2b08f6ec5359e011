#pragma once
#include <sstream>
#include <string>

#include "numbers/e_float64.hpp"

namespace calib {

// One parameter: its current value and the range the estimation may use.
template <class T>
class EVar {
public:
    T current;
    T lower;
    T upper;

    EVar() = default;
    EVar(const T& c, const T& lo, const T& hi) : current(c), lower(lo), upper(hi) {}

    double get_value_as_double() const { return current.value; }

    std::string repr() const {
        std::ostringstream os;
        os.precision(12);
        os << "EVar64(EFloat64(" << current.value << "), EFloat64(" << lower.value << "),EFloat64(" << upper.value
           << "))";
        return os.str();
    }
};

}  // namespace calib
