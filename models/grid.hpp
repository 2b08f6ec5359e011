#pragma once
// Geometry of the rectangular grid of the spatial model: the point counts are
// derived from the extents and the spacing at every use, so a new spacing
// takes effect at once. The model and its file writer both go through here.
#include <climits>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

namespace meshwork::epi {

struct GridShape {
    int nx;  // points per row (along x)
    int ny;  // rows (along y)

    std::size_t points() const { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }
    std::size_t index(int row, int column) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(column);
    }
};

// The one-sided boundary rows of the Laplacian reach three points inwards.
constexpr int min_grid_points = 4;

namespace detail {
inline std::string describe(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// ceil(length / spacing) + 1, or -1 when it does not fit an int.
inline long long point_count(double length, double spacing) {
    const double count = std::ceil(length / spacing) + 1.0;
    if (!(count <= static_cast<double>(INT_MAX))) return -1;  // also NaN
    return count < 0.0 ? 0 : static_cast<long long>(count);
}
}  // namespace detail

// Grid for extents length_x x length_y at spacing h in both directions.
// Throws std::invalid_argument for grids the stencil cannot serve, and for
// grids whose state (state_blocks values per point) would not fit the int
// dimension of the integrator.
inline GridShape grid_shape(double length_x, double length_y, double spacing, int state_blocks = 5) {
    if (!(spacing > 0.0)) {
        throw std::invalid_argument("step_size_spatial must be a positive number, got " + detail::describe(spacing));
    }
    const long long nx = detail::point_count(length_x, spacing);
    const long long ny = detail::point_count(length_y, spacing);
    if (nx < 0 || ny < 0 || static_cast<double>(nx) * static_cast<double>(ny) * state_blocks > INT_MAX) {
        throw std::invalid_argument("step_size_spatial " + detail::describe(spacing) +
                                    " is too fine: the grid would have more points than a state can hold");
    }
    if (nx < min_grid_points || ny < min_grid_points) {
        throw std::invalid_argument("step_size_spatial " + detail::describe(spacing) + " gives a " +
                                    std::to_string(nx) + " x " + std::to_string(ny) +
                                    " grid; the boundary stencil needs at least " + std::to_string(min_grid_points) +
                                    " points in each direction");
    }
    return {static_cast<int>(nx), static_cast<int>(ny)};
}

}  // namespace meshwork::epi
