#pragma once
// The travel rates of the regional model as links (origin k, destination j,
// rate M(k, j)): the sparse form of the travel matrix, kept both by origin
// and by destination, each list in ascending order of the other region, so
// that every sum over regions adds its terms in the order the dense matrix's
// loops do. The diagonal carries no travel, as in the dense list.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/input_checks.hpp"

namespace meshwork::epi {

struct TravelLinks {
    std::size_t regions = 0;
    std::vector<std::size_t> out_start, out_region;  // links from k: out_start[k] ... out_start[k + 1]
    std::vector<double> out_rate;
    std::vector<std::size_t> in_start, in_region;  // links into j: in_start[j] ... in_start[j + 1]
    std::vector<double> in_rate;

    // From a triplet; duplicates add up, diagonal entries are dropped. A bad
    // entry is an invalid_argument naming it.
    static TravelLinks from_triplet(std::size_t n, const std::vector<long long>& rows,
                                    const std::vector<long long>& columns, const std::vector<double>& rates) {
        if (rows.size() != columns.size() || rows.size() != rates.size())
            throw std::invalid_argument("travel_matrix triplet: rows, columns and rates must have the same length, "
                                        "got " + std::to_string(rows.size()) + ", " +
                                        std::to_string(columns.size()) + " and " + std::to_string(rates.size()));
        struct Link {
            std::size_t from, to;
            double rate;
        };
        std::vector<Link> links;
        links.reserve(rows.size());
        for (std::size_t e = 0; e < rows.size(); ++e) {
            const auto entry = [&] {
                return "travel_matrix entry " + std::to_string(e) + " (row " + std::to_string(rows[e]) +
                       ", column " + std::to_string(columns[e]) + "): ";
            };
            for (long long index : {rows[e], columns[e]})
                if (index < 0 || static_cast<unsigned long long>(index) >= n)
                    throw std::invalid_argument(entry() + (index == rows[e] ? "row " : "column ") +
                                                std::to_string(index) + " is out of range for " +
                                                std::to_string(n) + " regions");
            if (!(rates[e] >= 0.0) || !std::isfinite(rates[e]))
                throw std::invalid_argument(entry() + "rate " + exact_number(rates[e]) +
                                            " must be a finite number >= 0");
            if (rows[e] != columns[e])
                links.push_back({static_cast<std::size_t>(rows[e]), static_cast<std::size_t>(columns[e]), rates[e]});
        }
        std::sort(links.begin(), links.end(),
                  [](const Link& a, const Link& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; });
        TravelLinks t;
        t.regions = n;
        t.out_start.assign(n + 1, 0);
        for (std::size_t e = 0; e < links.size(); ++e) {
            if (!t.out_region.empty() && e > 0 && links[e].from == links[e - 1].from &&
                links[e].to == links[e - 1].to) {
                t.out_rate.back() += links[e].rate;
                continue;
            }
            t.out_region.push_back(links[e].to);
            t.out_rate.push_back(links[e].rate);
            ++t.out_start[links[e].from + 1];
        }
        for (std::size_t k = 0; k < n; ++k) t.out_start[k + 1] += t.out_start[k];
        t.transpose();
        return t;
    }

    std::size_t link_count() const { return out_region.size(); }

    // The links as a triplet in origin order (the pickled form).
    void triplet(std::vector<double>& rows, std::vector<double>& columns, std::vector<double>& rates) const {
        rows.clear();
        columns.clear();
        for (std::size_t k = 0; k < regions; ++k)
            for (std::size_t p = out_start[k]; p < out_start[k + 1]; ++p) {
                rows.push_back(static_cast<double>(k));
                columns.push_back(static_cast<double>(out_region[p]));
            }
        rates = out_rate;
    }

private:
    // The by-destination lists from the by-origin ones; origins ascend.
    void transpose() {
        in_start.assign(regions + 1, 0);
        for (std::size_t j : out_region) ++in_start[j + 1];
        for (std::size_t j = 0; j < regions; ++j) in_start[j + 1] += in_start[j];
        in_region.resize(out_region.size());
        in_rate.resize(out_region.size());
        std::vector<std::size_t> next(in_start.begin(), in_start.end() - 1);
        for (std::size_t k = 0; k < regions; ++k)
            for (std::size_t p = out_start[k]; p < out_start[k + 1]; ++p) {
                const std::size_t at = next[out_region[p]]++;
                in_region[at] = k;
                in_rate[at] = out_rate[p];
            }
    }
};

}  // namespace meshwork::epi
