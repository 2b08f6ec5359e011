#pragma once
// Observed data: a parse input table naming data files and their columns, and
// the numeric text files themselves. Plain C++ on purpose (no Python), so the
// readers can be driven on their own.
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/config.hpp"
#include "estimation/console_sink.hpp"
#include "estimation/e_float64.hpp"

namespace calib {

namespace table_detail {

// Longer tokens are cut; their remaining characters still belong to the token.
constexpr std::size_t max_token_length = 63;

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
    std::vector<EFloat64> values;
    std::size_t columns = 0;
    std::size_t rows() const { return columns == 0 ? 0 : values.size() / columns; }
};

// A directory opens like a file but fails at the first read: peek tells, so
// that it is reported as a file that cannot be opened.
inline bool readable(std::ifstream& file) {
    if (!file) return false;
    file.peek();
    return !file.bad();
}

inline ErrorCode reject(const std::string& message) {
    console_err() << "Parse input table error: " << message << "\n";
    return ErrorCode::ParseError;
}

}  // namespace table_detail

// Appends one point interval per wanted column found, line after line, left
// to right. An unreadable file is reported and contributes nothing.
inline void read_data_file(const std::string& path, std::vector<EFloat64>& destination,
                           const std::vector<int>& columns) {
    std::ifstream file(path);
    if (!table_detail::readable(file)) {
        console_err() << "Couldn't open  " << path << "\n";
        return;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line[0] == '#') continue;
        line += '\n';
        table_detail::read_line(line, destination, columns);
    }
}

// Reads the parse input table data_directory/table_file_name and its data
// files (from override_directory when that is not empty) and appends the time
// points and the row-major values. Returns ParseError, with nothing appended,
// when the table cannot be opened or its data cannot be laid out in rows.
inline ErrorCode read_table(const std::string& data_directory, const std::string& table_file_name,
                            std::vector<EFloat64>& times, std::vector<EFloat64>& values,
                            const std::string& override_directory) {
    using table_detail::is_digit;
    const std::string table_path = data_directory + "/" + table_file_name;
    std::ifstream file(table_path);
    if (!table_detail::readable(file)) {
        console_err() << "Couldn't open parse input table at " << table_path << "\n";
        return ErrorCode::ParseError;
    }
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
                    read_data_file(path, new_times, {indices.front()});
                    indices.erase(indices.begin());
                }
                read_data_file(path, entry.values, indices);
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

    times.insert(times.end(), new_times.begin(), new_times.end());
    for (std::size_t r = 0; r < rows; ++r)
        for (const auto& entry : entries)
            for (std::size_t c = 0; c < entry.columns; ++c) values.push_back(entry.values[r * entry.columns + c]);
    return ErrorCode::NoError;
}

}  // namespace calib
