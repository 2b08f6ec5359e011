#pragma once
// Text files of the spatial model: one file per recorded state, every
// compartment as a table of grid rows, and a grid mapping file with the
// coordinates of each table cell. A file that cannot be opened or completely
// written stops the run with OutputFileError: results are not lost silently.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/grid.hpp"
#include "solvers/output_writer.hpp"

namespace meshwork::epi {

// A time in the form of "%f" (fixed, six decimals), e.g. 0.010000.
inline std::string fixed_six(double t) {
    const int length = std::snprintf(nullptr, 0, "%f", t);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%f", t);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// A file of a run that could not be opened or completely written, with the
// error number the system gave; the binding raises it as OSError.
class OutputFileError : public std::runtime_error {
public:
    int error_number;
    std::string path;

    OutputFileError(int number, std::string file_path)
        : std::runtime_error(std::string(std::strerror(number)) + ": " + file_path), error_number(number),
          path(std::move(file_path)) {}
};

// The state files of a run land in the directory part of folder + prefix
// (the folder is a plain prefix, so "out" with "run" names ./outrun0.txt),
// the grid mapping in that of folder + "gridmapping_" + prefix; a prefix
// holding ".." or a slash can put them in different directories. Both are
// checked before the first file is written, so that a missing one costs no
// work and leaves no file behind.
inline void require_output_directory(const std::string& folder, const std::string& prefix) {
    for (const std::string& file : {folder + prefix + "0.txt", folder + "gridmapping_" + prefix + ".txt"}) {
        const std::filesystem::path directory = std::filesystem::path(file).parent_path();
        if (directory.empty()) continue;  // the working directory
        std::error_code error;
        if (std::filesystem::is_directory(directory, error)) continue;
        throw OutputFileError(std::filesystem::exists(directory, error) ? ENOTDIR : ENOENT, directory.string());
    }
}

namespace detail {
// A file's text, built in memory and written at once: one system call per
// file instead of a stream's formatting per value.
class TextBuffer {
public:
    TextBuffer& operator<<(const std::string& text) {
        text_ += text;
        return *this;
    }
    TextBuffer& operator<<(const char* text) {
        text_ += text;
        return *this;
    }
    TextBuffer& operator<<(char c) {
        text_ += c;
        return *this;
    }
    TextBuffer& operator<<(int value) {
        text_ += std::to_string(value);
        return *this;
    }
    // As a default stream writes a double: %g with six significant digits.
    TextBuffer& operator<<(double value) {
        char digits[32];
        const std::to_chars_result r =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
        text_.append(digits, r.ptr);
        return *this;
    }
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

    // Writes the text to path; a file that cannot be opened or completely
    // written (a full disk shows only at the close) is an OutputFileError.
    void write_to(const std::string& path) const {
        errno = 0;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) throw OutputFileError(errno != 0 ? errno : EIO, path);
        const bool written = std::fwrite(text_.data(), 1, text_.size(), file) == text_.size();
        const int write_error = errno;
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) throw OutputFileError(!written && write_error != 0 ? write_error
                                                       : errno != 0                  ? errno
                                                                                     : EIO,
                                                       path);
    }

private:
    std::string text_;
};
}  // namespace detail

template <class State, class Time>
class OutputPDEWriter final : public OutputWriter<State, Time> {
public:
    int compartment_count;
    double length_x;
    double length_y;
    double spacing;
    std::vector<std::string> dimension_names;

    OutputPDEWriter(int count, double lx, double ly, double h, std::vector<std::string> names)
        : compartment_count(count), length_x(lx), length_y(ly), spacing(h), dimension_names(std::move(names)) {}

    // Writes state (compartment_count blocks of nx*ny values) to folder + file_name.
    void write(const std::string& folder, const std::string& file_name, const State& state, Time t) override {
        const GridShape grid = shape();
        const std::size_t per_dim = grid.points();
        if (compartment_count > 0 && state.size() != per_dim * compartment_count) refuse(state.size(), grid);
        const std::string path = folder + file_name;
        detail::TextBuffer out;
        out.reserve(per_dim * static_cast<std::size_t>(compartment_count) * 13 + 512);
        const std::string time = fixed_six(static_cast<double>(t));
        out << "#[TIME]:" << time << "\n";
        out << "#Seen are the grid output values for t=" << time
            << ". If you want to see which gridpoints correspond to which coordinate entries, look for gridmapping "
               "text file (if you generated it)\n";
        out << "#The following dimensions are plotted:\n";
        for (const std::string& name : dimension_names) out << "#" << name << "\n";
        out << "#The values are plotted in the above order. Each dimension has " << grid.ny << " rows \n";
        for (int c = 0; c < compartment_count; ++c) {
            for (int r = 0; r < grid.ny; ++r) {
                const std::size_t row_start = c * per_dim + grid.index(r, 0);
                for (int j = 0; j < grid.nx; ++j) out << state[row_start + j] << "\t";
                out << "\n";
            }
        }
        out.write_to(path);
    }

    // Writes the (x, y) coordinates of every table cell to folder + "gridmapping_" + name.
    void write_grid_mapping(const std::string& folder, const std::string& name) const {
        const GridShape grid = shape();
        const std::string path = folder + "gridmapping_" + name;
        detail::TextBuffer out;
        out.reserve(grid.points() * 24 + 64);
        out << "# Coordinate mapping in the format (posX, posY)\n";
        for (int i = 0; i < grid.ny; ++i) {
            const double pos_y = (1.0 - static_cast<double>(i) / (grid.ny - 1)) * length_y;
            for (int j = 0; j < grid.nx; ++j) {
                const double pos_x = (static_cast<double>(j) / (grid.nx - 1)) * length_x;
                out << "(" << pos_x << "," << pos_y << ")\t";
            }
            out << "\n";
        }
        out.write_to(path);
    }

private:
    GridShape shape() const {
        return grid_shape(length_x, length_y, spacing, compartment_count > 0 ? compartment_count : 1);
    }

    // A state of another grid would be read past its end.
    [[noreturn]] void refuse(std::size_t length, const GridShape& grid) const {
        throw std::invalid_argument("state of " + std::to_string(length) + " values does not fit " +
                                    std::to_string(compartment_count) + " compartments on a " +
                                    std::to_string(grid.nx) + " x " + std::to_string(grid.ny) + " grid");
    }
};

}  // namespace meshwork::epi
