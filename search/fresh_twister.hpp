#pragma once
// The words of a std::mt19937 seeded with one word, for a generator that is
// seeded anew for every particle step and asked for only a few words.
// std::mt19937 fills all 624 words of its state and then twists all of them
// before it gives its first word; word i (i < 227) of the first round only
// needs state words i, i + 1 and i + 397 of the seeding. This engine seeds
// as far as the words asked for need and twists only those, and gives the
// same words as std::mt19937 in the same order; past the first 227 it hands
// over to a std::mt19937 that it advances to the same place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

namespace calib {

class FreshTwister {
public:
    using result_type = std::uint32_t;

    explicit FreshTwister(std::uint32_t seed) : seed_(seed) {
        state_[0] = seed;
        seeded_ = 1;
    }

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }

    result_type operator()() {
        if (next_ >= lazy_words) return from_full();
        const std::size_t i = next_++;
        seed_through(i + shift);
        const std::uint32_t y = (state_[i] & upper_mask) | (state_[i + 1] & lower_mask);
        return temper(state_[i + shift] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u));
    }

private:
    static constexpr std::size_t words = 624;
    static constexpr std::size_t shift = 397;
    // Words of the first round that depend on the seeding alone.
    static constexpr std::size_t lazy_words = words - shift;
    static constexpr std::uint32_t matrix = 0x9908b0dfu;
    static constexpr std::uint32_t upper_mask = 0x80000000u;
    static constexpr std::uint32_t lower_mask = 0x7fffffffu;

    void seed_through(std::size_t last) {
        for (; seeded_ <= last; ++seeded_) {
            const std::uint32_t previous = state_[seeded_ - 1];
            state_[seeded_] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(seeded_);
        }
    }

    static std::uint32_t temper(std::uint32_t z) {
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        return z ^ (z >> 18);
    }

    result_type from_full() {
        if (!full_) {
            full_ = std::make_unique<std::mt19937>(seed_);
            full_->discard(lazy_words);
        }
        return static_cast<result_type>((*full_)());
    }

    std::uint32_t seed_;
    std::array<std::uint32_t, words> state_;
    std::size_t seeded_ = 0;
    std::size_t next_ = 0;
    std::unique_ptr<std::mt19937> full_;
};

}  // namespace calib
