// ombrix.io kernels: full EVT 2.0, EVT 2.1 and EVT 3.0 decoders for RAW recordings and live
// byte streams, and what a reader learns from a stream's first bytes. Pure C++, no Python header.
//
// The decoder (evt/decoder.hpp) keeps its time base in evt/time_base.hpp and its record stores
// in evt/records.hpp; each encoding's word loop has a file of its own (evt/decode2.hpp,
// evt/decode21.hpp, evt/decode3.hpp).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "evt/decode2.hpp"
#include "evt/decode21.hpp"
#include "evt/decode3.hpp"
#include "evt/decoder.hpp"

namespace ombrix::kernels::raw {

// ---------------------------------------------------------------------------------------------
// Event density

// The events a word of the format carries on average in the first `most_words` whole words at
// `p` (n bytes), read plainly (x words and vector masks in EVT 3.0, masks of event words in
// EVT 2.1; one a word in EVT 2.0): a reader sizes its first result from it, since growing a
// large result on the way costs a good share of a read. 0 when there is no whole word.
inline double events_per_word(Format f, bool halves, const std::uint8_t* p, std::size_t n,
                              std::size_t most_words = 1 << 16) noexcept {
    std::size_t words = n / word_size(f);
    if (words > most_words) {
        words = most_words;
    }
    if (words == 0) {
        return 0.0;
    }
    std::uint64_t events = 0;
    if (f == Format::Evt2) {
        return 1.0;
    }
    // Without a branch on the word's type: the types of a camera's words come in no order a
    // predictor learns, and every reader pays this count when it opens its file.
    if (f == Format::Evt3) {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t w = load_le16(p + 2 * i);
            const std::uint32_t type = w >> 12;
            // the columns of a vector word (12 for VECT_12, 8 for VECT_8), one for an x word
            const std::uint32_t columns = (0u - static_cast<std::uint32_t>(type == 0x4)) & 0xFFF;
            const std::uint32_t columns8 = (0u - static_cast<std::uint32_t>(type == 0x5)) & 0xFF;
            events += bit_count(w & (columns | columns8)) + (type == 0x2);
        }
    } else {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint8_t* q = p + 8 * i;
            const std::uint64_t w = halves ? (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4)
                                           : load_le64(q);
            events += bit_count(static_cast<std::uint32_t>(w) & (0u - static_cast<std::uint32_t>((w >> 61) == 0)));
        }
    }
    return static_cast<double>(events) / static_cast<double>(words);
}

// ---------------------------------------------------------------------------------------------
// EVT 2.1 word order

// The word order of EVT 2.1 data: one little-endian 64-bit word, two little-endian 32-bit
// halves with the upper half first, or not to be told from the data.
enum class WordOrder : std::uint8_t { whole, halves, unclear };

// How plausible a 64-bit word is as an EVT 2.1 word on a width x height sensor: 2 for a word
// that data of the other order would hardly give (a time-high word whose unused low half is
// zero; a trigger whose unused bits are zero), 1 for an event word with a non-empty mask whose
// pixels lie on the sensor, or an OTHERS word; 0 otherwise.
inline int evt21_plausibility(std::uint64_t w, std::uint32_t width, std::uint32_t height) noexcept {
    const std::uint32_t type = static_cast<std::uint32_t>(w >> 60);
    const std::uint32_t low = static_cast<std::uint32_t>(w);
    switch (type) {
        case 0:
        case 1: {
            const std::uint32_t x = static_cast<std::uint32_t>(w >> 43) & 0x7FF;
            const std::uint32_t y = static_cast<std::uint32_t>(w >> 32) & 0x7FF;
            return low != 0 && x + static_cast<std::uint32_t>(31 - std::countl_zero(low)) < width && y < height ? 1 : 0;
        }
        case 8: return low == 0 ? 2 : 0;
        case 10: return (w & 0x003FE0FE'FFFFFFFF) == 0 ? 2 : 0;  // unused: 53..45, 39..33, 31..0
        case 14: return 1;
        default: return 0;
    }
}

// The word order of EVT 2.1 data at `p` (n bytes). Each of the first 4096 whole words is read
// both ways; it favours the reading in which it is more plausible (evt21_plausibility). An
// order is chosen only on clear evidence: at least 16 words favour it and no more than a tenth
// as many favour the other. Without a whole word the order does not matter (whole is given);
// otherwise the answer is `unclear`. A camera stream has a time-high word every 64 us of
// activity, each a strong point for the right reading, so a few hundred bytes decide it; a
// wrong reading gets a point only from an event word at (0, 0) or from damaged words.
inline WordOrder detect_evt21_order(const std::uint8_t* p, std::size_t n, std::uint32_t width,
                                    std::uint32_t height) noexcept {
    constexpr std::size_t most_words = 4096;
    constexpr std::size_t least_evidence = 16;
    constexpr std::size_t ratio = 10;
    std::size_t words = n / 8;
    if (words > most_words) {
        words = most_words;
    }
    if (words == 0) {
        return WordOrder::whole;
    }
    std::size_t whole = 0, halves = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint8_t* q = p + 8 * i;
        const int a = evt21_plausibility(load_le64(q), width, height);
        const std::uint64_t swapped = (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4);
        const int b = evt21_plausibility(swapped, width, height);
        whole += a > b;
        halves += b > a;
    }
    if (whole >= least_evidence && halves * ratio <= whole) {
        return WordOrder::whole;
    }
    if (halves >= least_evidence && whole * ratio <= halves) {
        return WordOrder::halves;
    }
    return WordOrder::unclear;
}

}  // namespace ombrix::kernels::raw
