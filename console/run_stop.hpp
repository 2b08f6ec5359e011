#pragma once
// A simulation function may ask for the whole run to end instead of failing
// its set: the host's request to leave the program, such as an exit or an
// interrupt raised inside the function. The batch lets the simulations that
// are running return, starts no further ones, and throws this to the caller
// of run, whose result is left alone.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace calib {

class RunStopped : public std::runtime_error {
public:
    RunStopped(const std::string& text, std::exception_ptr host_error)
        : std::runtime_error(text), cause(std::move(host_error)) {}

    // The host's own error, raised again by whoever handed the function in.
    std::exception_ptr cause;
};

}  // namespace calib
