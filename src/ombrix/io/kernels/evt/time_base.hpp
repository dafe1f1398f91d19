// ombrix.io kernels: the time base of the EVT word streams, shared by their decoders and
// encoders. Pure C++, no Python header.
//
// Every EVT encoding carries time as a time-high field (the upper bits of t) and the low bits
// of t in its event words (EVT 2.x) or in time-low words (EVT 3.0). `TimeField` gives an
// encoding's layout: the field's width, the bits of t below it, and the period after which the
// field wraps. `TimeBase` is a decoder's time state: the last time-high value, its epoch (the
// wraps counted so far, which extend the on-wire time to 64 bits), and the rule that checks
// time-high words against each other.
//
// Time is a 64-bit microsecond count that goes on across the wraps of the on-wire time base
// (every 2^34 us in EVT 2.x, 2^24 us in EVT 3.0). A time-high word updates the high part of
// the time base and keeps the low part. Time-high words are checked against each other so
// that one corrupted word costs at most the events up to the second time-high word after it
// and never moves the times of what follows (see `time_high` for the rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix::kernels {

// The time fields of an EVT encoding: a time-high field of `HighBits` bits holding t >> `Shift`.
template <unsigned HighBits, unsigned Shift>
struct TimeField {
    static constexpr unsigned high_bits = HighBits;
    static constexpr unsigned shift = Shift;
    // The field wraps every 2^period_bits us; the wraps before a time are its epoch.
    static constexpr unsigned period_bits = HighBits + Shift;
    static constexpr std::uint64_t high_mask = (std::uint64_t{1} << HighBits) - 1;
    // The largest rise of the field that a decoder takes at once (see TimeBase::time_high).
    static constexpr std::uint32_t small_step = 1u << (HighBits - 4);
    // The largest advance an encoder sends as one word: a quarter of the field's range, which
    // every decoder reads as that advance (a fall of more than half the range is a wrap, a
    // smaller one a glitch) even when one bit of the word is corrupted.
    static constexpr std::uint64_t high_step = std::uint64_t{1} << (HighBits - 2);
    // The time base of time-high value `th` in epoch `epoch` (its low bits 0).
    static constexpr std::uint64_t base(std::uint64_t epoch, std::uint32_t th) noexcept {
        return (epoch << period_bits) | (static_cast<std::uint64_t>(th) << shift);
    }
};

using Evt2xTime = TimeField<28, 6>;  // EVT 2.0 and 2.1
using Evt3Time = TimeField<12, 12>;

}  // namespace ombrix::kernels

namespace ombrix::kernels::raw {

enum class Format : std::uint8_t { Evt2, Evt21, Evt3 };

// Bytes a word of the format takes.
constexpr std::size_t word_size(Format f) noexcept { return f == Format::Evt3 ? 2 : (f == Format::Evt2 ? 4 : 8); }
// The most events one word of the format can give.
constexpr std::size_t max_events_per_word(Format f) noexcept {
    return f == Format::Evt3 ? 12 : (f == Format::Evt2 ? 1 : 32);
}

struct Trigger {
    std::uint64_t t;
    std::uint8_t id;
    std::uint8_t p;
};

// What the decoder dropped or skipped, and why.
struct Counts {
    std::uint64_t before_time_high = 0;  // events and triggers before the first time-high word
    std::uint64_t unknown_base = 0;      // EVT 3.0 events with no y or no vector base yet
    std::uint64_t glitch_dropped = 0;    // events and triggers under an unconfirmed fallen time high
    std::uint64_t glitches = 0;          // time-high words set aside: the words after them did not confirm them
    std::uint64_t wraps = 0;             // time-high wrap-arounds
    std::uint64_t time_falls = 0;        // confirmed falls of the time base (later events have earlier times)
    std::uint64_t reserved = 0;          // words of a reserved type
    std::uint64_t others = 0;            // OTHERS words
    std::uint64_t continued = 0;         // CONTINUED words
    std::uint64_t partial_word = 0;      // a stream that ended inside a word
};

// ---------------------------------------------------------------------------------------------
// The time base of a decoder

struct TimeBase {
    Counts counts;
    std::vector<Trigger> triggers;

    // The largest rise of an EVT 2.x time high that is a small step (see time_high).
    static constexpr std::uint32_t small_step2 = Evt2xTime::small_step;

    // The EVT 2.x time base (its low 6 bits 0).
    std::uint64_t time_base2() const noexcept { return Evt2xTime::base(epoch_, th_); }

protected:
    friend struct ResumeAccess;

    // The time-high rule shared by the formats; `v` is the new time-high value, `bits` its
    // width (R = 2^bits values). Two readings of a step from a value h to v:
    //   - the forward distance d = (v - h) mod R; a *small step* is d <= R/16;
    //   - as a jump: v >= h rises by v - h; a fall of more than R/2 is a wrap-around (the
    //     time goes on by R - fall); a smaller fall is a fall.
    //
    // 1. Before any time-high word nothing is timed. The first one is taken as it is.
    // 2. A small step from the time base is taken at once (a wrap when it passes R - 1). This
    //    is every word of an ordinary stream.
    // 3. Any other word is a *candidate*: the time base it would give (its jump from the base,
    //    or, while a candidate waits, from the candidate when that is a rise or a wrap: the
    //    time-high runs of a long gap) is kept apart, and the base stays. Events under a
    //    candidate that rises or wraps are given the candidate's time; under a falling one
    //    they are dropped and counted.
    // 4. While a candidate waits, the next word decides: a small step from the base sets the
    //    candidate aside (counted in `glitches`) and is taken from the base; a small step from
    //    the candidate confirms it (its wraps are counted then, and a fall in `time_falls`)
    //    and is taken from it; any other word becomes the candidate in its place. Once a
    //    candidate continues another (a run across a gap, which may pass the base's value
    //    again after a wrap), the base is no longer compared.
    // So a single corrupted time-high word is either a small step, whose events get a wrong
    // time until the next word is taken, or a candidate that the next word or the one after
    // sets aside; the time base after it is the one of the clean stream.
    template <unsigned bits>
    void time_high(std::uint32_t v) noexcept {
        constexpr std::uint32_t mask = (1u << bits) - 1;
        constexpr std::uint32_t small = 1u << (bits - 4);
        if (!have_th_) {
            have_th_ = true;
            th_ = v;
            live_ = true;
            return;
        }
        if (!pending_) {
            if (((v - th_) & mask) <= small) {
                step_to(v);
                return;
            }
            base_epoch_ = epoch_;
            base_th_ = th_;
            chain_ = false;
            propose<bits>(full<bits>(base_epoch_, base_th_), base_th_, v);
            return;
        }
        if (!chain_ && ((v - base_th_) & mask) <= small) {
            ++counts.glitches;
            pending_ = false;
            epoch_ = base_epoch_;
            th_ = base_th_;
            step_to(v);
            return;
        }
        if (((v - cand_th_) & mask) <= small) {
            const std::uint64_t base = full<bits>(base_epoch_, base_th_);
            if (cand_full_ < base) {
                ++counts.time_falls;
            }
            pending_ = false;
            epoch_ = cand_full_ >> bits;
            th_ = static_cast<std::uint32_t>(cand_full_ & mask);
            if (epoch_ > base_epoch_) {
                counts.wraps += epoch_ - base_epoch_;
            }
            step_to(v);
            return;
        }
        // Another candidate: from the one before while that rose or wrapped, and the new one
        // does too (a run of time-high words across a long gap); else from the base.
        chain_ = !cand_fall_;
        if (chain_) {
            propose<bits>(cand_full_, cand_th_, v);
            chain_ = !cand_fall_;
        }
        if (!chain_) {
            propose<bits>(full<bits>(base_epoch_, base_th_), base_th_, v);
        }
    }

    // The full time-high count of value `th` in `epoch` (a `bits`-wide field).
    template <unsigned bits>
    static std::uint64_t full(std::uint64_t epoch, std::uint32_t th) noexcept {
        return (epoch << bits) | th;
    }

    // A small step of the time base to `v` (a wrap when v is below it).
    void step_to(std::uint32_t v) noexcept {
        if (v < th_) {
            ++epoch_;
            ++counts.wraps;
        }
        th_ = v;
        live_ = true;
    }

    // Makes `v`, read as a jump from the value `h` whose full time-high count is `from`, the
    // candidate; the emitting time base follows a rise or a wrap.
    template <unsigned bits>
    void propose(std::uint64_t from, std::uint32_t h, std::uint32_t v) noexcept {
        constexpr std::uint32_t range = 1u << bits;
        pending_ = true;
        cand_th_ = v;
        if (v >= h) {
            cand_full_ = from + (v - h);
            cand_fall_ = false;
        } else if (h - v > range / 2) {
            cand_full_ = from + (range - (h - v));
            cand_fall_ = false;
        } else {
            cand_full_ = from - (h - v);
            cand_fall_ = true;
        }
        if (cand_fall_) {
            live_ = false;
        } else {
            epoch_ = cand_full_ >> bits;
            th_ = v;
            live_ = true;
        }
    }

    // Counts `n` events or triggers that the time base does not allow.
    void drop_untimed(std::uint64_t n) noexcept {
        if (!have_th_) {
            counts.before_time_high += n;
        } else {
            counts.glitch_dropped += n;
        }
    }

    void trigger(std::uint64_t t, std::uint32_t id, std::uint32_t value) {
        if (live_) {
            triggers.push_back(Trigger{t, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(value)});
        } else {
            drop_untimed(1);
        }
    }

    // Time state shared by the formats: the last accepted time-high value and its epoch.
    std::uint64_t epoch_ = 0;
    std::uint32_t th_ = 0;
    bool have_th_ = false;
    bool live_ = false;  // events may be emitted under (epoch_, th_)
    // A candidate time base waiting for confirmation (see time_high): the base it would
    // replace, the candidate's value, its full time-high count, and whether it fell.
    bool pending_ = false;
    bool cand_fall_ = false;
    bool chain_ = false;  // the candidate continues the one before it (no base check)
    std::uint64_t base_epoch_ = 0;
    std::uint32_t base_th_ = 0;
    std::uint32_t cand_th_ = 0;
    std::uint64_t cand_full_ = 0;
};

}  // namespace ombrix::kernels::raw
