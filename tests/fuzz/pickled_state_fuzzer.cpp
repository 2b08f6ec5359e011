// libFuzzer target for the pickled-state reader of the regional model. One
// input is a state in a compact form: a byte for the region count (-1 ... 7),
// a byte that keeps state_size at 7 * region_count or sets it to any small
// number (and asks for sparse travel links), then fields of a 2-byte little-endian length and that many bytes:
// the 13 lists, the step settings, then a byte k and k pairs of cumulated
// series. Every field goes through the same decoding and checks as a pickle.
// A state the reader accepts must then run without fault and stay
// consistent after the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/seird_ck.hpp"
#include "python/pickled_state.hpp"

namespace {

using Model = meshwork::epi::SEIRD_CK<std::vector<double>>;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::vector<double> field(const std::string& where) {
        const std::size_t length = static_cast<std::size_t>(byte()) | static_cast<std::size_t>(byte()) << 8;
        const std::size_t taken = length < size_ - at_ ? length : size_ - at_;
        const char* start = reinterpret_cast<const char*>(data_ + at_);
        at_ += taken;
        return pickled_state::doubles_from_bytes(start, taken, where);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

pickled_state::RegionalState decoded(Input& in) {
    pickled_state::RegionalState state;
    state.region_count = in.byte() % 9 - 1;
    const int size_byte = in.byte();
    state.state_size = size_byte & 0x80 ? static_cast<signed char>(size_byte) : 7 * state.region_count;
    // Bit 6 of the size byte adds the three lists of sparse travel links (rows, columns, rates).
    const int lists = size_byte & 0x40 ? 16 : 13;
    for (int i = 0; i < lists; ++i) state.lists.push_back(in.field("list " + std::to_string(i)));
    state.steps = in.field("steps");
    const int pairs = in.byte() % 33;
    for (int k = 0; k < pairs; ++k) {
        state.cumulated_infected.push_back(in.field("cumulated_infected"));
        state.cumulated_exposed.push_back(in.field("cumulated_exposed"));
    }
    return state;
}

// The run's length is not what is fuzzed here: steps that would make it long are left out.
bool quick_steps(const Model& m) {
    return m.minimum_stepsize >= 1e-3 && m.linear_implicit_maximum_stepsize <= 1.0 && m.linear_implicit_tol >= 1e-6;
}

void use(Model& m) {
    const std::vector<double> u(static_cast<std::size_t>(m.state_size), 0.1);
    try {
        (void)m.system(u, 0.0);
        (void)m.jacobian(u, 0.0);
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    }
    if (quick_steps(m)) {
        try {
            (void)m.run_linear_implicit(0.0, u, 0.5);
        } catch (const std::invalid_argument&) {
        }
    }
    (void)m.get_cumulated_exposed();
    (void)m.get_cumulated_infected();
    pickled_state::require_consistent(m);  // throws, and so fails the input, if the run broke the state
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Model model = [&]() -> Model {
        try {
            return pickled_state::regional_model<Model>(decoded(in));
        } catch (const std::invalid_argument&) {
            const std::vector<double> none;
            return Model(0, none, none, none, none, none, none, none, none, none, none, none);
        }
    }();
    try {
        use(model);
    } catch (const std::invalid_argument&) {
        std::abort();  // a state that was accepted became inconsistent
    }
    return 0;
}
