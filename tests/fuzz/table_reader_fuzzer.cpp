// libFuzzer target for the observed-data reader. One input holds a parse
// input table and, after the first NUL byte, the content of the data file
// "d.txt" that tables can name; both are written to a private temporary
// folder and read back through the reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "data/table_reader.hpp"

namespace {

const std::string& work_folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/morvane-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made);
    }();
    return folder;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader's diagnostics would slow the run to a crawl.
    static const bool silenced = [] {
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)silenced;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string table = input.substr(0, cut);
    // A name with ".." could leave the folder and reach /dev/zero or /proc,
    // whose endless lines measure the machine, not the reader.
    if (table.find("..") != std::string::npos) return 0;
    const std::string content = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const std::string& folder = work_folder();
    write_file(folder + "/table.txt", table);
    write_file(folder + "/d.txt", content);

    std::vector<calib::EFloat64> times, values;
    const calib::ErrorCode code = calib::read_table(folder, "table.txt", times, values, "");
    if (code == calib::ErrorCode::NoError && (times.empty() || values.empty())) std::abort();
    if (code != calib::ErrorCode::NoError && (!times.empty() || !values.empty())) std::abort();

    std::vector<calib::EFloat64> column_values;
    calib::read_data_file(folder + "/d.txt", column_values, {0, 1, 2, 5, 40});
    return 0;
}
