/*
 * Packs vectors of doubles into Python bytes for a state tuple, and reads such a tuple back with
 * type checks on its items. The reading side is a cursor: constructing it checks the tuple's
 * length, then each typed read consumes one item, so reads must follow the order in which the
 * state was written. Decoding the bytes is left to pickled_state, which needs no interpreter; its
 * exception becomes the same ValueError as the other refusals.
 */
#pragma once
// The pieces a pickled state is made of. Doubles travel as little-endian
// IEEE 754 bytes rather than Python floats, so that every bit (NaN payloads
// and signs, -0.0) survives any pickle protocol, the text one included.
// Strings travel as bytes: a name need not be valid UTF-8.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "python/pickled_state.hpp"

namespace pickling {

namespace py = pybind11;

inline py::bytes pack(const std::vector<double>& values) {
    std::string out(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[i], 8);
        // Shifting puts the lowest byte first whatever the host's byte order: 1.0 has the bits
        // 0x3FF0000000000000 and becomes six zero bytes, then F0 3F.
        for (std::size_t b = 0; b < 8; ++b) out[8 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFFu);
    }
    return py::bytes(out);
}

inline py::list pack_all(const std::vector<std::vector<double>>& series) {
    py::list out;
    for (const auto& values : series) out.append(pack(values));
    return out;
}

// Reads a state tuple item by item; anything that this module did not write
// is refused with ValueError instead of building an object from it.
class Reader {
public:
    Reader(const py::tuple& state, std::size_t size, const char* type) : state_(state), type_(type) {
        if (state_.size() != size)
            fail("expected " + std::to_string(size) + " items, got " + std::to_string(state_.size()));
    }

    std::vector<double> doubles() { return unpack(next()); }

    // Exactly count doubles.
    std::vector<double> doubles(std::size_t count) {
        std::vector<double> values = doubles();
        if (values.size() != count)
            fail("item " + std::to_string(index_ - 1) + " holds " + std::to_string(values.size()) +
                 " numbers instead of " + std::to_string(count));
        return values;
    }

    std::vector<std::vector<double>> series() {
        const py::handle item = next();
        if (!py::isinstance<py::list>(item)) fail("item " + std::to_string(index_ - 1) + " is not a list");
        std::vector<std::vector<double>> out;
        // The index does not move inside the list, so a bad entry is reported under the number of
        // the list that holds it.
        for (const py::handle values : item) out.push_back(unpack(values));
        return out;
    }

    std::string text() {
        const py::handle item = next();
        if (!py::isinstance<py::bytes>(item)) fail("item " + std::to_string(index_ - 1) + " is not bytes");
        return item.cast<std::string>();
    }

    std::vector<std::string> texts() {
        const py::handle item = next();
        if (!py::isinstance<py::list>(item)) fail("item " + std::to_string(index_ - 1) + " is not a list");
        std::vector<std::string> out;
        for (const py::handle name : item) {
            if (!py::isinstance<py::bytes>(name)) fail("a name is not bytes");
            out.push_back(name.cast<std::string>());
        }
        return out;
    }

    template <class Int>
    Int integer() {
        const py::handle item = next();
        // Python's bool is a subclass of int, so without the second test True would be read as 1.
        if (!py::isinstance<py::int_>(item) || py::isinstance<py::bool_>(item))
            fail("item " + std::to_string(index_ - 1) + " is not an int");
        try {
            return item.cast<Int>();
        } catch (const py::cast_error&) {
            fail("item " + std::to_string(index_ - 1) + " is out of range");
        }
    }

    bool flag() {
        const py::handle item = next();
        if (!py::isinstance<py::bool_>(item)) fail("item " + std::to_string(index_ - 1) + " is not a bool");
        return item.cast<bool>();
    }

private:
    // Steps past the item before it is checked, hence index_ - 1 in the messages: after the first
    // read index_ is 1 and the item is named 0. The handle stays valid because state_ keeps the
    // tuple, and so its items, alive.
    py::handle next() { return state_[index_++]; }

    std::vector<double> unpack(const py::handle item) {
        if (!py::isinstance<py::bytes>(item)) fail("item " + std::to_string(index_ - 1) + " is not bytes");
        char* data = nullptr;
        Py_ssize_t length = 0;
        // Asking for the length lets the bytes contain zeros, which packed doubles are full of;
        // with a null length pointer Python would refuse them. Empty bytes give an empty vector,
        // 20 bytes are refused as 20 % 8 is 4.
        PyBytes_AsStringAndSize(item.ptr(), &data, &length);
        try {
            return pickled_state::doubles_from_bytes(data, static_cast<std::size_t>(length),
                                                     "item " + std::to_string(index_ - 1));
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }

    // Being noreturn lets integer() and unpack() end in a catch block without a return value.
    [[noreturn]] void fail(const std::string& why) const {
        throw py::value_error(std::string(type_) + ": not a pickled state of this class (" + why + ")");
    }

    py::tuple state_;
    // Not copied: the text must outlive the reader, as a string literal does.
    const char* type_;
    std::size_t index_ = 0;
};

}  // namespace pickling
