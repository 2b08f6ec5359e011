#pragma once
#include <string>

namespace meshwork::epi {

// Writes one recorded state to folder + file_name. Writers live on the stack of
// the run that builds them, so the destructor is protected and non-virtual.
template <class State, class Time>
class OutputWriter {
public:
    virtual void write(const std::string& folder, const std::string& file_name, const State& state, Time t) = 0;

protected:
    OutputWriter() = default;
    OutputWriter(const OutputWriter&) = default;
    OutputWriter& operator=(const OutputWriter&) = default;
    ~OutputWriter() = default;
};

}  // namespace meshwork::epi
