// ombrix.io kernels: the EVT 2.0, EVT 2.1 and EVT 3.0 decoder for RAW recordings and live byte
// streams. Pure C++, no Python header.
//
// The decoder is a resumable state machine over whole words: the time base (time_base.hpp),
// the EVT 3.0 address state and the counters live in a `Decoder`, so a stream cut anywhere
// (between words; the caller keeps a partial word) decodes to the same events as the whole
// stream. Its word loops, one an encoding, are defined in decode2.hpp, decode21.hpp and
// decode3.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.hpp"
#include "time_base.hpp"

namespace ombrix::kernels::raw {

class Decoder : public TimeBase {
public:
    // `halves`: EVT 2.1 words come as two little-endian 32-bit halves, the upper half first;
    // otherwise as one little-endian 64-bit word.
    explicit Decoder(Format format = Format::Evt3, bool halves = false) noexcept : format_(format), halves_(halves) {}

    Format format() const noexcept { return format_; }
    std::size_t word_bytes() const noexcept { return word_size(format_); }
    std::size_t max_per_word() const noexcept { return max_events_per_word(format_); }

    // Decodes up to `nwords` whole words at `words` into `out`, which has room for `cap`
    // records (and the record slack). It stops before a word whose events might not fit, so
    // it always takes at least one word when cap >= max_per_word(). Sets `consumed` to the
    // words taken and returns the records written. Triggers are appended to `triggers`.
    std::size_t decode(const std::uint8_t* words, std::size_t nwords, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) {
        switch (format_) {
            case Format::Evt2: return decode_evt2(words, nwords, out, cap, consumed);
            case Format::Evt21:
                return halves_ ? decode_evt21<true>(words, nwords, out, cap, consumed)
                               : decode_evt21<false>(words, nwords, out, cap, consumed);
            case Format::Evt3: break;
        }
        return decode_evt3(words, nwords, out, cap, consumed);
    }

private:
    // The resume points of evt_index.hpp save and restore the state below and step it with
    // the word handling here, so a state-only pass cannot drift from the decoder.
    friend struct ResumeAccess;

    // The loops keep their hot state in locals: records are stored through a byte pointer,
    // which may alias any member, so members would be reloaded after every store. The rare
    // words go through out-of-line steps on the members, between which the locals are
    // written back and reloaded.

    // EVT 2.0: 32-bit words. CD: type 31..28 (0 OFF, 1 ON), t[5:0] 27..22, x 21..11, y 10..0.
    // TIME_HIGH (8): t[33:6] in 27..0. EXT_TRIGGER (10): t[5:0] 27..22, id 12..8, value 0.
    // A CD word stores its record whatever the state (it counts under a live time base), a
    // time-high word that rises by a small step under a settled time base (no candidate
    // waiting) only moves the kept time base; every other word goes out of line.
    std::size_t decode_evt2(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out, std::size_t cap,
                            std::size_t& consumed);

    // The rare EVT 2.x words: triggers, OTHERS, CONTINUED (EVT 2.0 only; EVT 2.1 passes 16 for
    // its reserved type 15) and reserved types.
    void other_word2(std::uint32_t type, std::uint64_t t, std::uint32_t id, std::uint32_t value);

    // EVT 2.1: 64-bit words. CD: type 63..60, t[5:0] 59..54, x 53..43, y 42..32, valid mask
    // 31..0 (bit i is pixel x + i). TIME_HIGH: t[33:6] in 59..32. EXT_TRIGGER: t[5:0] 59..54,
    // id 44..40, value 32.
    //
    // The words go in stretches of at most 512, each taken in one of two ways, chosen by the
    // stretch before: after one whose words gave more than 5 events in 4 (a camera's rows), a
    // dense stretch (run21<.., true>); after one of single pixels (sparse or uniform events), a
    // sparse one. The way changes how the records are stored, never what they are.
    template <bool halves>
    std::size_t decode_evt21(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out, std::size_t cap,
                             std::size_t& consumed);

    // The state of decode_evt21 between its stretches.
    struct Run21 {
        std::size_t i;  // the next word
        std::size_t n;  // the records written
        std::uint32_t th;
        std::uint64_t epoch_bits;
        bool live;
        bool steady;  // live and no candidate waiting: a small rise of the time high is taken inline
    };

    // The words of `p` from r.i to `end` (whose records fit), in the dense or the sparse way.
    template <bool halves, bool dense>
    [[gnu::always_inline]] inline void run21(const std::uint8_t* p, std::uint8_t* out, std::size_t end, Run21& r);

    // The records of the columns of mask `m` (bit 0 the column of `rest`) at `out` from record
    // `k` on, in windows of 8 candidate records (vector_candidates), the first whatever the
    // mask; returns the record count after them.
    static std::size_t mask_windows(std::uint8_t* out, std::size_t k, std::uint64_t t, std::uint64_t rest,
                                    std::uint32_t m) noexcept;

    // The EVT 2.1 word types of the fast step: 1 CD (0 and 1, under a live time base), 2
    // TIME_HIGH (8, under a settled one, rising by a small step).
    static constexpr std::uint8_t fast_kind21[16] = {1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};

    // EVT 3.0: 16-bit words, type in 15..12. A stream of single events is mostly time-low,
    // y, x triples and y, x pairs: these are recognised from the type nibbles of four words
    // read at once and give their record straight from the word bits. The other x, y and
    // time-low words take one step each, the x word first: an x word stores its record
    // whatever the state, and the record counts only under a known time and y. The time and
    // the upper record half (y << 16) are kept composed. A camera's rows of neighbouring
    // pixels come as a y word, a base word and vector words: the first three (with a time-low
    // word before them or not) are recognised in the same four words and the vector words
    // right after them are taken in the same step; other vector words and base words take one
    // step each, and a vector word's events are stored as candidates
    // (vector_candidates), so no vector word goes out of line or scans its bits (but one whose
    // base x has grown near 2^16). All other words go out of line.
    std::size_t decode_evt3(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out, std::size_t cap,
                            std::size_t& consumed);

    // The EVT 3.0 words off the branch-free path; returns the records written at `out`.
    std::size_t rare3(std::uint32_t w, std::uint8_t* out);

    std::uint64_t time_hi3() const noexcept { return (epoch_ << 24) | (static_cast<std::uint64_t>(th_) << 12); }
    std::uint64_t time3() const noexcept {
        return (epoch_ << 24) | (static_cast<std::uint64_t>(th_) << 12) | static_cast<std::uint64_t>(tl_);
    }

    // EVT 3.0 events that cannot be placed: an unknown or fallen time comes first.
    void drop3(std::uint64_t n) noexcept;

    // The events of a vector word's mask at the current base x; returns how many were written.
    std::size_t vector(std::uint8_t* out, std::uint32_t mask);

    Format format_;
    bool halves_;
    // EVT 3.0 state.
    std::uint32_t tl_ = 0;
    std::uint32_t y_ = 0;
    std::uint32_t base_x_ = 0;
    std::uint32_t pol_ = 0;
    bool have_y_ = false;
    bool have_base_ = false;
    // EVT 2.1: the last stretch of words had dense masks (see decode_evt21). It chooses how
    // the records are stored, never what they are.
    bool dense21_ = false;
};

}  // namespace ombrix::kernels::raw
