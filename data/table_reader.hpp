#pragma once
// Observed data: a parse input table naming data files and their columns, and
// the numeric text files themselves. Plain C++ on purpose (no Python), so the
// readers can be driven on their own.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "console/config.hpp"
#include "console/console_sink.hpp"
#include "numbers/e_float64.hpp"

namespace calib {

// How reading a data file went: Missing when it could not be opened (it
// contributes nothing), Refused when it is no regular file, too large or has
// a line that is too long (the table that names it is rejected).
enum class DataFileRead { Read, Missing, Refused };

// Their bodies below are compiled once, into the core library
// (data/table_reader.cpp).
DataFileRead read_data_file(const std::string& path, std::vector<EFloat64>& destination,
                            const std::vector<int>& columns);
ErrorCode read_table(const std::string& data_directory, const std::string& table_file_name,
                     std::vector<EFloat64>& times, std::vector<EFloat64>& values,
                     const std::string& override_directory);

}  // namespace calib

#ifdef MORVANE_TABLE_READER_BODIES

namespace calib {

namespace table_detail {

// Longer tokens are cut; their remaining characters still belong to the token.
constexpr std::size_t max_token_length = 63;

// Observed data are small; anything past these is not a data file (or one
// that would take the memory of the machine) and is refused with its name.
constexpr std::uintmax_t max_file_bytes = std::uintmax_t{1} << 30;
constexpr const char* max_file_text = "1 GiB";
constexpr std::size_t max_line_bytes = std::size_t{1} << 24;
constexpr const char* max_line_text = "16 MiB";

inline bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
inline bool starts_token(char ch) { return ch == '+' || ch == '-' || ch == '.' || is_digit(ch); }
inline bool continues_token(char ch) { return starts_token(ch) || ch == 'e'; }

// Appends the wanted tokens of one line (which ends in a line feed). Columns
// are matched in list order, so only an ascending list is taken completely.
inline void read_line(const std::string& line, std::vector<EFloat64>& destination, const std::vector<int>& columns) {
    std::size_t position = 0;  // in the list of wanted columns
    long token_index = 0;
    std::string token;
    bool in_token = false;
    for (char ch : line) {
        if (in_token && continues_token(ch)) {
            if (token.size() < max_token_length) token += ch;
            continue;
        }
        if (in_token) {
            if (position < columns.size() && token_index == columns[position]) {
                destination.emplace_back(std::strtod(token.c_str(), nullptr));
                ++position;
            }
            ++token_index;
            in_token = false;
        }
        if (starts_token(ch)) {
            token.assign(1, ch);
            in_token = true;
        }
    }
}

// One completed table entry: its value columns read from its data file.
struct TableEntry {
    std::string name;
    std::vector<EFloat64> values;
    std::size_t columns = 0;
    std::size_t rows() const { return columns == 0 ? 0 : values.size() / columns; }
};

enum class FileKind { Missing, Regular, Other };

// Told without opening: opening a FIFO blocks until a writer comes, and a
// device such as /dev/zero never ends. A path that cannot be examined is
// left to the open, which reports it as missing.
inline FileKind kind_of(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found) return FileKind::Missing;
    return status.type() == std::filesystem::file_type::regular ? FileKind::Regular : FileKind::Other;
}

inline bool too_large(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size > max_file_bytes;
}

// Reads one line without its line feed into line; false at the end of the
// input. A line longer than max_line_bytes stops the reading there, with
// long_line set, instead of growing without bound.
inline bool read_bounded_line(std::istream& in, std::string& line, bool& long_line) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int ch = buffer->sbumpc();
        if (ch == std::char_traits<char>::eof()) return !line.empty();
        if (ch == '\n') return true;
        if (line.size() == max_line_bytes) {
            long_line = true;
            return false;
        }
        line += static_cast<char>(ch);
    }
}

inline ErrorCode reject(const std::string& message) {
    console_err() << "Parse input table error: " << message << "\n";
    return ErrorCode::ParseError;
}

inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace table_detail

// Appends one point interval per wanted column found, line after line, left
// to right. A file that cannot be read is reported and contributes nothing.
DataFileRead read_data_file(const std::string& path, std::vector<EFloat64>& destination,
                            const std::vector<int>& columns) {
    const table_detail::FileKind kind = table_detail::kind_of(path);
    std::ifstream file;
    if (kind == table_detail::FileKind::Regular) file.open(path);
    if (!file.is_open()) {
        console_err() << "Couldn't open  " << path << "\n";
        return kind == table_detail::FileKind::Other ? DataFileRead::Refused : DataFileRead::Missing;
    }
    if (table_detail::too_large(path)) {
        console_err() << "Data file error: " << path << " is larger than " << table_detail::max_file_text << "\n";
        return DataFileRead::Refused;
    }
    std::vector<EFloat64> read;
    std::string line;
    bool long_line = false;
    std::size_t line_number = 0;
    while (table_detail::read_bounded_line(file, line, long_line)) {
        ++line_number;
        if (!line.empty() && line[0] == '#') continue;
        line += '\n';
        table_detail::read_line(line, read, columns);
    }
    if (long_line) {
        console_err() << "Data file error: line " << line_number + 1 << " of " << path << " is longer than "
                  << table_detail::max_line_text << "\n";
        return DataFileRead::Refused;
    }
    destination.insert(destination.end(), read.begin(), read.end());
    return DataFileRead::Read;
}

// Reads the parse input table data_directory/table_file_name and its data
// files (from override_directory when that is not empty) and appends the time
// points and the row-major values. Returns ParseError, with nothing appended,
// when the table cannot be opened or its data cannot be laid out in rows.
ErrorCode read_table(const std::string& data_directory, const std::string& table_file_name,
                     std::vector<EFloat64>& times, std::vector<EFloat64>& values,
                     const std::string& override_directory) {
    using table_detail::is_digit;
    const std::string table_path = data_directory + "/" + table_file_name;
    std::ifstream file;
    if (table_detail::kind_of(table_path) == table_detail::FileKind::Regular) file.open(table_path);
    if (!file.is_open()) {
        console_err() << "Couldn't open parse input table at " << table_path << "\n";
        return ErrorCode::ParseError;
    }
    if (table_detail::too_large(table_path))
        return table_detail::reject(table_path + " is larger than " + table_detail::max_file_text);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    const std::string& directory = override_directory.empty() ? data_directory : override_directory;

    std::vector<EFloat64> new_times;
    std::vector<table_detail::TableEntry> entries;
    bool in_name = false, in_list = false;
    std::string name;
    std::vector<int> indices;
    for (std::size_t p = 0; p < text.size(); ++p) {
        const char ch = text[p];
        if (in_name) {
            if (ch == '"') in_name = false;
            else name += ch;
        } else if (ch == '"') {
            in_name = true;
        } else if (in_list) {
            if (is_digit(ch)) {
                int index = ch - '0';
                if (p + 1 < text.size() && is_digit(text[p + 1])) index = index * 10 + (text[++p] - '0');
                indices.push_back(index);
            } else if (ch == ']') {
                const std::string path = directory + "/" + name;
                table_detail::TableEntry entry;
                if (entries.empty()) {
                    if (indices.empty())
                        return table_detail::reject("the first entry of " + table_path +
                                                    " lists no column index, so there is no time column");
                    if (read_data_file(path, new_times, {indices.front()}) == DataFileRead::Refused)
                        return ErrorCode::ParseError;
                    indices.erase(indices.begin());
                }
                if (read_data_file(path, entry.values, indices) == DataFileRead::Refused) return ErrorCode::ParseError;
                entry.name = name;
                entry.columns = indices.size();
                entries.push_back(std::move(entry));
                name.clear();
                indices.clear();
                in_list = false;
            }
        } else {
            in_list = ch == '[';
        }
    }

    // The last entry's row count lays out the rows; every entry that has value
    // columns must have exactly that many, or it would be read past its end.
    const std::size_t rows = entries.empty() ? 0 : entries.back().rows();
    if (new_times.empty()) return table_detail::reject(table_path + " yields no time points");
    if (rows == 0) return table_detail::reject(table_path + " yields no values");
    for (const auto& entry : entries)
        if (entry.columns > 0 && entry.rows() != rows)
            return table_detail::reject("the entries of " + table_path + " have different numbers of rows (" +
                                        std::to_string(entry.rows()) + " and " + std::to_string(rows) + ")");
    // A line without one of its value columns shifts every later value into
    // the wrong row: each entry must fill exactly one row per time point.
    for (const auto& entry : entries)
        if (entry.columns > 0 && entry.values.size() != new_times.size() * entry.columns)
            return table_detail::reject(
                "the time column of " + table_path + " has " + std::to_string(new_times.size()) +
                " rows but the values of " + table_detail::quoted(entry.name) + " fill " +
                std::to_string(entry.rows()) + " (" + std::to_string(entry.values.size()) + " values in " +
                std::to_string(entry.columns) + " columns)");

    times.insert(times.end(), new_times.begin(), new_times.end());
    for (std::size_t r = 0; r < rows; ++r)
        for (const auto& entry : entries)
            for (std::size_t c = 0; c < entry.columns; ++c) values.push_back(entry.values[r * entry.columns + c]);
    return ErrorCode::NoError;
}

}  // namespace calib

#endif  // MORVANE_TABLE_READER_BODIES
