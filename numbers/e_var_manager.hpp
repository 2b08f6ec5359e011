/*
 * Keeps a parameter set as two parallel vectors, where entry i of one belongs to entry i of the
 * other. A name is looked up by linear search to get a position, which then indexes the
 * parameters.
 */
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console_wait.hpp"
#include "numbers/e_var.hpp"

namespace calib {

// A named parameter set with the fit error it achieved (-1 while none).
template <class T>
class EVarManager {
public:
    std::vector<EVar<T>> params;
    std::vector<std::string> names;
    double fit_error = -1.0;

    EVarManager() = default;
    EVarManager(std::vector<EVar<T>> ps, std::vector<std::string> ns) : params(std::move(ps)), names(std::move(ns)) {
        // Compares the members because ps and ns have already been moved from.
        if (params.size() != names.size())
            report_and_wait("EVarManager error: Parameter names are not the same length as parameter vector\n");
    }

    bool add(const std::string& name, const EVar<T>& param) {
        params.push_back(param);
        names.push_back(name);
        return true;
    }

    const std::vector<EVar<T>>& get_params() const { return params; }

    // The reference points into params, so a later add can invalidate it by reallocating.
    const EVar<T>& get_param(int index) const {
        // With 3 parameters, 0 to 2 pass; 3 throws, and so does the -1 contains_position returns
        // for an unknown name.
        if (index < 0 || static_cast<std::size_t>(index) >= params.size())
            throw std::out_of_range("parameter index " + std::to_string(index) + " is out of range for a set of " +
                                    std::to_string(params.size()) + " parameters");
        return params[static_cast<std::size_t>(index)];
    }

    // The first match wins: add accepts a repeated name, whose later entry is then reachable only
    // by index.
    int contains_position(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }

    bool contains(const std::string& name) const { return contains_position(name) >= 0; }
};

}  // namespace calib
