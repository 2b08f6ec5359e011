#pragma once
// Report-and-wait: some input faults are shown to the person at the console,
// who acknowledges them with a key press before the work goes on.
#include <iostream>
#include <string>

#include "console/console_sink.hpp"

namespace calib {

// Writes message to standard error, then blocks until one character can be
// read from standard input. At the end of input (closed or empty stdin, as in
// batch jobs) it returns at once.
inline void report_and_wait(const std::string& message) {
    console_err() << message;
    std::cin.clear();
    std::cin.get();
}

}  // namespace calib
