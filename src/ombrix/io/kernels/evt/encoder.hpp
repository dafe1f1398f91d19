// ombrix.io kernels: the EVT 2.0, EVT 2.1 and EVT 3.0 encoder (see evt_encode.hpp for the stream it
// writes: the order, the waiting group, the time-high runs and the time origin). Pure C++, no
// Python header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "../record.hpp"
#include "encode2.hpp"
#include "encode21.hpp"
#include "encode3.hpp"
#include "encode_words.hpp"
#include "time_base.hpp"

namespace ombrix::kernels::encode {

// ---------------------------------------------------------------------------------------------
// Where the bytes go

// A window [cur, end) of writable bytes. `reserve(n)` makes room for n bytes, growing the
// buffer or draining what was written to the destination; it returns false when the
// destination failed (the sink keeps the reason).
class Sink {
public:
    virtual ~Sink() = default;
    bool reserve(std::size_t n) { return static_cast<std::size_t>(end - cur) >= n || make_room(n); }
    // Called once, just before the encoder's first word, with the stream's time origin (a
    // file sink writes its header here); false when the destination failed.
    virtual bool begin(std::uint64_t origin) {
        (void)origin;
        return true;
    }

    std::byte* cur = nullptr;
    std::byte* end = nullptr;

protected:
    virtual bool make_room(std::size_t n) = 0;
};

// A sink that collects everything in memory. Its buffer is left uninitialised: every byte
// handed out is written before it is read.
class VectorSink final : public Sink {
public:
    explicit VectorSink(std::size_t initial = 0) { grow(initial); }
    // The bytes written so far.
    const std::byte* data() const noexcept { return buf_.get(); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cur - buf_.get()); }

protected:
    bool make_room(std::size_t n) override {
        grow(n);
        return true;
    }

private:
    void grow(std::size_t n) {
        const std::size_t used = buf_ ? size() : 0;
        const std::size_t want = std::max({used + n, 2 * cap_, std::size_t{4096}});
        std::unique_ptr<std::byte[]> fresh(new std::byte[want]);
        if (used) {
            std::memcpy(fresh.get(), buf_.get(), used);
        }
        buf_ = std::move(fresh);
        cap_ = want;
        cur = buf_.get() + used;
        end = buf_.get() + cap_;
    }
    std::unique_ptr<std::byte[]> buf_;
    std::size_t cap_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Checking input

// Why a batch cannot be encoded, and where.
enum class Fault : std::uint8_t {
    none,
    time_back,          // an event's time is below the one before it
    x_range,            // x beyond the sensor
    y_range,            // y beyond the sensor
    p_range,            // polarity neither 0 nor 1
    trigger_time_back,  // a trigger's time is below the one before it
    trigger_too_early,  // a trigger's time is below the events already written
    trigger_id_range,   // trigger id wider than the format's field
    trigger_p_range,    // trigger value neither 0 nor 1
    gap,                // an event more than max_gap after the time before it
    trigger_gap,        // a trigger more than max_gap away from the times around it
};

// The longest gap between two consecutive times (events and triggers) the encoders write.
inline constexpr std::uint64_t max_gap = std::uint64_t{1} << 40;

struct Problem {
    Fault fault = Fault::none;
    std::size_t index = 0;
    std::uint64_t value = 0;  // the offending value
    std::uint64_t bound = 0;  // the time it went back from, or the limit it passed
};

// The largest trigger id a format's field holds.
constexpr unsigned max_trigger_id(Format f) noexcept { return f == Format::evt3 ? 15u : 31u; }

// An event record's fields.
inline std::uint64_t rec_t(const std::byte* r) noexcept { return load_le64(r); }
inline std::uint32_t rec_x(const std::byte* r) noexcept { return load_le16(r + 8); }
inline std::uint32_t rec_y(const std::byte* r) noexcept { return load_le16(r + 10); }
inline std::uint32_t rec_p(const std::byte* r) noexcept { return static_cast<std::uint32_t>(r[12]); }

// The sort key of an event within one timestamp: row, then polarity, then column, each on bits
// of its own (column 10..0, polarity 16, row 27..17), so that the keys of another row or
// polarity lie far from every column of this one.
inline constexpr unsigned key_pol_shift = 16;
inline constexpr unsigned key_row_shift = 17;
inline std::uint32_t event_key(std::uint32_t x, std::uint32_t y, std::uint32_t p) noexcept {
    return (y << key_row_shift) | (p << key_pol_shift) | x;
}

// ---------------------------------------------------------------------------------------------
// The encoder

class Encoder {
public:
    // `relative`: times are written from the origin of the first one (see the top of the file).
    Encoder(Format format, bool evt21_halves, bool relative = false) noexcept
        : format_(format), halves_(evt21_halves), relative_(relative), have_span_(!relative) {}

    Format format() const noexcept { return format_; }
    // The time origin, known once the first word is written (`started`); 0 before.
    std::uint64_t origin() const noexcept { return origin_high_ << high_shift(format_); }
    bool started() const noexcept { return have_high_; }

    // Checks a batch against the sensor (x < width, y < height) and against what was encoded
    // before; the first problem in event order, then trigger order, is returned. Nothing is
    // changed, so a refused batch leaves the encoder as it was.
    Problem check(const std::byte* events, std::size_t n, const std::byte* triggers, std::size_t m, std::uint32_t width,
                  std::uint32_t height) const noexcept {
        Problem pr;
        // An absolute stream starts at 0; a relative one at its first time.
        std::uint64_t prev = have_events_ ? last_event_t_ : relative_ && n > 0 ? rec_t(events) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* r = events + i * record_size;
            const std::uint64_t t = rec_t(r);
            const std::uint32_t x = rec_x(r), y = rec_y(r), p = rec_p(r);
            // One combined test keeps the common case to a single branch (t - prev, unsigned,
            // is large both for a time that goes back and for one far ahead); the four
            // comparisons are joined without branches of their own.
            if ((static_cast<unsigned>(t - prev > max_gap) | static_cast<unsigned>(x >= width) |
                 static_cast<unsigned>(y >= height) | static_cast<unsigned>(p > 1)) != 0) [[unlikely]] {
                if (t < prev) {
                    pr = {Fault::time_back, i, t, prev};
                } else if (t - prev > max_gap) {
                    pr = {Fault::gap, i, t, prev};
                } else if (x >= width) {
                    pr = {Fault::x_range, i, x, width};
                } else if (y >= height) {
                    pr = {Fault::y_range, i, y, height};
                } else {
                    pr = {Fault::p_range, i, p, 1};
                }
                return pr;
            }
            prev = t;
        }
        // Triggers may not go back on their own stream, nor before the events already written
        // (those below the time of the last event the encoder holds).
        std::uint64_t tprev = have_triggers_ ? last_trigger_t_ : 0;
        const std::uint64_t written = have_events_ ? last_event_t_ : 0;
        const unsigned max_id = max_trigger_id(format_);
        for (std::size_t i = 0; i < m; ++i) {
            const std::byte* r = triggers + i * trigger_size;
            const std::uint64_t t = load_le64(r);
            const unsigned id = static_cast<unsigned>(r[8]), p = static_cast<unsigned>(r[9]);
            if (t < tprev) {
                return {Fault::trigger_time_back, i, t, tprev};
            }
            if (t < written) {
                return {Fault::trigger_too_early, i, t, written};
            }
            if (id > max_id) {
                return {Fault::trigger_id_range, i, id, max_id};
            }
            if (p > 1) {
                return {Fault::trigger_p_range, i, p, 1};
            }
            tprev = t;
        }
        if (m > 0 || have_triggers_) {
            return check_gaps(events, n, triggers, m);
        }
        return pr;
    }

    // Encodes a checked batch. Everything before the time of the batch's last event goes to
    // the sink; the events of that time and the triggers from it on wait for the next call.
    // Returns false when the sink failed.
    bool encode(const std::byte* events, std::size_t n, const std::byte* triggers, std::size_t m, Sink& out) {
        widen_span(n > 0 ? rec_t(events) : ~std::uint64_t{0}, n > 0 ? rec_t(at(events, n - 1)) : 0);
        if (m > 0) {
            widen_span(load_le64(triggers), load_le64(triggers + (m - 1) * trigger_size));
        }
        if (m > 0) {
            const std::size_t old = trig_.size();
            trig_.resize(old + m);
            for (std::size_t i = 0; i < m; ++i) {
                const std::byte* r = triggers + i * trigger_size;
                trig_[old + i] = {load_le64(r), static_cast<std::uint8_t>(r[8]), static_cast<std::uint8_t>(r[9])};
            }
            have_triggers_ = true;
            last_trigger_t_ = trig_.back().t;
        }
        if (n == 0) {
            return true;
        }
        std::size_t i = 0;
        if (!pending_.empty()) {
            // The waiting group goes on while the batch starts at its time.
            while (i < n && rec_t(at(events, i)) == pending_t_) {
                pending_.push_back(key_of(at(events, i)));
                ++i;
            }
            if (i == n) {
                return true;
            }
            if (!emit_group(pending_t_, pending_.data(), pending_.size(), out)) {
                return false;
            }
            pending_.clear();
        }
        const std::uint64_t t_last = rec_t(at(events, n - 1));
        have_events_ = true;
        last_event_t_ = t_last;
        // The batch's last group waits; it starts at g.
        std::size_t g = n - 1;
        while (g > i && rec_t(at(events, g - 1)) == t_last) {
            --g;
        }
        while (i < g) {
            // The events before the next waiting trigger take the road without triggers.
            std::size_t j = g;
            if (trig_pos_ < trig_.size()) {
                j = first_at_or_after(events, i, g, trig_[trig_pos_].t);
            }
            if (j > i && !run(events, i, j, out)) {
                return false;
            }
            i = j;
            if (i == g) {
                break;
            }
            // A trigger waits at or before this group's time: the group goes with it.
            const std::uint64_t t = rec_t(at(events, i));
            std::size_t e = i + 1;
            while (e < g && rec_t(at(events, e)) == t) {
                ++e;
            }
            scratch_.clear();
            for (std::size_t q = i; q < e; ++q) {
                scratch_.push_back(key_of(at(events, q)));
            }
            if (!emit_group(t, scratch_.data(), scratch_.size(), out)) {
                return false;
            }
            i = e;
        }
        for (std::size_t q = g; q < n; ++q) {
            pending_.push_back(key_of(at(events, q)));
        }
        pending_t_ = t_last;
        compact_triggers();
        return true;
    }

    // Writes what waits: the last group of events and the triggers not written yet. The
    // encoder can go on afterwards, with times from the last one on.
    bool finish(Sink& out) {
        if (!pending_.empty()) {
            if (!emit_group(pending_t_, pending_.data(), pending_.size(), out)) {
                return false;
            }
            pending_.clear();
        }
        while (trig_pos_ < trig_.size()) {
            if (!emit_time_and_triggers(trig_[trig_pos_].t, out)) {
                return false;
            }
        }
        compact_triggers();
        return true;
    }

    // Whether events or triggers wait for `finish`.
    bool holds_data() const noexcept { return !pending_.empty() || trig_pos_ < trig_.size(); }

    // Whether the times of a batch (each of its arrays sorted) keep every gap between
    // consecutive times of the whole stream (events and triggers merged) within max_gap;
    // `check` runs it when triggers are involved. The times given before span
    // [lo_, hi_] with no wider gap, so only the new times below lo_ or above hi_ can open one;
    // the batch's events and triggers are each sorted, and are walked merged.
    Problem check_gaps(const std::byte* events, std::size_t n, const std::byte* triggers,
                       std::size_t m) const noexcept {
        bool have = have_span_;
        std::uint64_t lo = lo_, hi = hi_;
        bool below = false;          // a new time below lo was seen
        std::uint64_t last_low = 0;  // the greatest of them
        Problem low_item{};          // which item that is, for the message
        std::size_t i = 0, j = 0;
        while (i < n || j < m) {
            const std::uint64_t te = i < n ? rec_t(at(events, i)) : ~std::uint64_t{0};
            const std::uint64_t tt = j < m ? load_le64(triggers + j * trigger_size) : ~std::uint64_t{0};
            const bool is_event = i < n && (j == m || te <= tt);
            const std::uint64_t t = is_event ? te : tt;
            const Problem here{is_event ? Fault::gap : Fault::trigger_gap, is_event ? i : j, t, 0};
            is_event ? ++i : ++j;
            if (!have) {
                have = true;
                lo = hi = t;
                continue;
            }
            if (t < lo) {
                if (below && t - last_low > max_gap) {
                    return {here.fault, here.index, t, last_low};
                }
                below = true;
                last_low = t;
                low_item = here;
                continue;
            }
            if (below) {
                if (lo - last_low > max_gap) {
                    return {low_item.fault, low_item.index, last_low, lo};
                }
                below = false;
            }
            if (t > hi) {
                if (t - hi > max_gap) {
                    return {here.fault, here.index, t, hi};
                }
                hi = t;
            }
        }
        if (below && lo - last_low > max_gap) {
            return {low_item.fault, low_item.index, last_low, lo};
        }
        return {};
    }

private:
    void widen_span(std::uint64_t lo, std::uint64_t hi) noexcept {
        if (lo > hi) {
            return;
        }
        if (!have_span_) {
            have_span_ = true;
            lo_ = lo;
            hi_ = hi;
        }
        lo_ = std::min(lo_, lo);
        hi_ = std::max(hi_, hi);
    }

    struct Trig {
        std::uint64_t t;
        std::uint8_t id;
        std::uint8_t p;
    };

    static constexpr std::size_t word_bytes(Format f) noexcept {
        return f == Format::evt3 ? 2 : f == Format::evt2 ? 4 : 8;
    }
    // The time-high field: its width, and the shift of t it holds.
    static constexpr unsigned high_bits(Format f) noexcept {
        return f == Format::evt3 ? Evt3Time::high_bits : Evt2xTime::high_bits;
    }
    static constexpr unsigned high_shift(Format f) noexcept {
        return f == Format::evt3 ? Evt3Time::shift : Evt2xTime::shift;
    }
    static constexpr std::uint64_t high_mask(Format f) noexcept { return (std::uint64_t{1} << high_bits(f)) - 1; }
    // The largest advance of the time-high value sent as one word: a quarter of the field's
    // range, which every decoder reads as that advance (a fall of more than half the range is a
    // wrap, a smaller one a glitch) even when one bit of the word is corrupted.
    static constexpr std::uint64_t high_step(Format f) noexcept {
        return f == Format::evt3 ? Evt3Time::high_step : Evt2xTime::high_step;
    }

    static const std::byte* at(const std::byte* events, std::size_t i) noexcept { return events + i * record_size; }
    // The key of a record; the fields are masked to their widths, so a record changed by
    // another thread after the checks gives wrong words but never a wrong write.
    static std::uint32_t key_of(const std::byte* r) noexcept {
        const std::uint32_t xy = load_le32(r + 8);  // x | y << 16, in one load
        return (xy & 0x7FF) | ((xy & 0x7FF0000) << (key_row_shift - 16)) | ((rec_p(r) & 1) << key_pol_shift);
    }

    // The first index in [lo, hi) whose time is at least t (times are sorted).
    static std::size_t first_at_or_after(const std::byte* events, std::size_t lo, std::size_t hi,
                                         std::uint64_t t) noexcept {
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (rec_t(at(events, mid)) < t) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    void compact_triggers() {
        if (trig_pos_ == trig_.size()) {
            trig_.clear();
            trig_pos_ = 0;
        } else if (trig_pos_ > 4096 && trig_pos_ * 2 > trig_.size()) {
            trig_.erase(trig_.begin(), trig_.begin() + static_cast<std::ptrdiff_t>(trig_pos_));
            trig_pos_ = 0;
        }
    }

    // The words of a format (encode2.hpp, encode21.hpp, encode3.hpp).
    template <Format F>
    using Words =
        std::conditional_t<F == Format::evt2, Evt2Words, std::conditional_t<F == Format::evt21, Evt21Words, Evt3Words>>;

    template <Format F>
    static std::byte* put_high(std::byte* p, std::uint64_t v, bool halves) noexcept {
        return Words<F>::put_high(p, v, halves);
    }
    template <Format F>
    static std::byte* put_event(std::byte* p, std::uint64_t t, std::uint32_t key, bool halves, RowState& y) noexcept {
        return Words<F>::put_event(p, t, key, halves, y);
    }
    template <Format F>
    static std::byte* put_sorted(std::byte* p, std::uint64_t t, const std::uint32_t* keys, std::size_t n, bool halves,
                                 RowState& y) noexcept {
        return Words<F>::put_events(p, t, keys, n, halves, y);
    }

    bool run(const std::byte* events, std::size_t i, std::size_t end, Sink& out) {
        switch (format_) {
            case Format::evt2: return run_format<Format::evt2>(events, i, end, out);
            case Format::evt21: return run_format<Format::evt21>(events, i, end, out);
            case Format::evt3: break;
        }
        return run_format<Format::evt3>(events, i, end, out);
    }

    // The road for events with no trigger among them: the encoder's state is kept in locals
    // (the word stores may alias any memory, so members would be reloaded after each one),
    // an event alone at its time is written inline, and only a time-high step beyond one word,
    // a full sink or a group of several events goes through the general steps.
    template <Format F>
    bool run_format(const std::byte* events, std::size_t i, std::size_t end, Sink& out) {
        constexpr std::size_t wb = word_bytes(F);
        constexpr unsigned shift = high_shift(F);
        constexpr std::uint64_t step = high_step(F);
        const bool halves = halves_;
        std::byte* cur = out.cur;
        std::byte* lim = out.end;
        bool have_high = have_high_;
        std::uint64_t high = high_;
        std::uint64_t time = have_time_ ? time_ : ~std::uint64_t{0};
        RowState y = y_;
        const auto save = [&] {
            out.cur = cur;
            high_ = high;
            if constexpr (F == Format::evt3) {
                if (time != ~std::uint64_t{0}) {
                    have_time_ = true;
                    time_ = time;
                }
                y_ = y;
            }
        };
        const auto load = [&] {
            cur = out.cur;
            lim = out.end;
            have_high = have_high_;
            high = high_;
            time = have_time_ ? time_ : ~std::uint64_t{0};
            y = y_;
        };
        if (i < end && !have_high) {
            // The first time word of the stream.
            save();
            if (!emit_time(rec_t(at(events, i)), out)) {
                return false;
            }
            load();
        }
        while (i < end) {
            // Room for a block of events, so that the events in it need no test: at most two
            // time words and two event words each, and a small group beyond the block's end.
            const std::size_t block_end = std::min(end, i + block);
            const std::size_t need = (4 * (block_end - i) + 4 * small_group) * wb;
            if (static_cast<std::size_t>(lim - cur) < need) {
                save();
                if (!out.reserve(need)) {
                    return false;
                }
                load();
            }
            if constexpr (F == Format::evt2) {
                // A block whose events of one time come in key order already (a camera's
                // stream, and everything the readers here give back), within one wrap of the
                // time-high field, is written an event at a time with no branch on the
                // timestamps (a group of events at one time or an event alone, which no
                // predictor learns on such streams): every event writes a time-high word, kept
                // only where the time high moves, and its CD word after it, the words of the
                // steps below. A time-high step beyond one word ends it there (a new time, so
                // the steps start a group); a block out of order, the pair across its end
                // included (a group may go on after it), is written again by the steps.
                const std::uint64_t last = rec_t(at(events, block_end - 1)) >> shift;
                if (((last ^ high) >> high_bits(F)) == 0) {
                    std::byte* const cur0 = cur;
                    const std::uint64_t high0 = high;
                    const std::size_t i0 = i;
                    // Time and key in one word: a pair out of order at one time is a fall of
                    // it (a fall of its time bits at a wrap of them only sends the block to
                    // the steps).
                    std::uint64_t prev = 0;
                    bool disorder = false;
                    for (; i < block_end; ++i) {
                        const std::byte* r = at(events, i);
                        const std::uint64_t t = rec_t(r);
                        const std::uint64_t target = t >> shift;
                        if (target - high > step) [[unlikely]] {
                            break;
                        }
                        const std::uint32_t key = key_of(r);
                        const std::uint64_t tk = (t << 28) | key;
                        if (tk < prev) [[unlikely]] {
                            disorder = true;  // stops at once: events in no order waste little
                            break;
                        }
                        prev = tk;
                        put_high<F>(cur, target, halves);
                        cur += wb * static_cast<std::size_t>(target != high);
                        high = target;
                        cur = put_event<F>(cur, t, key, halves, y);
                    }
                    if (i == block_end && i < end) {
                        const std::byte* r = at(events, i);
                        disorder = ((rec_t(r) << 28) | key_of(r)) < prev;
                    }
                    if (disorder) [[unlikely]] {
                        cur = cur0;
                        high = high0;
                        i = i0;
                    }
                }
            }
            while (i < block_end) {
                const std::byte* r = at(events, i);
                const std::uint64_t t = rec_t(r);
                // The events at t and their keys, in one pass, up to small_group of them.
                std::uint32_t keys[small_group];
                keys[0] = key_of(r);
                std::uint32_t prev = keys[0];
                bool in_order = true;
                std::size_t j = i + 1;
                const std::size_t lim = std::min(end, i + small_group);
                for (; j < lim; ++j) {
                    const std::byte* q = at(events, j);
                    if (rec_t(q) != t) {
                        break;
                    }
                    const std::uint32_t key = key_of(q);
                    in_order &= key >= prev;
                    prev = key;
                    keys[j - i] = key;
                }
                const std::uint64_t target = t >> shift;
                // Beyond one step, or across a wrap (a time-high value below the last one
                // counts as a large step too, the difference being unsigned), or more than
                // small_group events.
                if (target - high > step || ((target ^ high) >> high_bits(F)) != 0 ||
                    (j == lim && j < end && rec_t(at(events, j)) == t)) [[unlikely]] {
                    break;
                }
                if (target != high) {
                    cur = put_high<F>(cur, target, halves);
                    high = target;
                }
                if constexpr (F == Format::evt3) {
                    if (t != time) {
                        cur = put16(cur, 0x6000u | static_cast<std::uint32_t>(t & 0xFFF));
                        time = t;
                    }
                }
                if (j == i + 1) {
                    cur = put_event<F>(cur, t, keys[0], halves, y);
                } else {
                    // A few events at one time (common in dense streams, a camera's rows):
                    // their keys, sorted in place unless they come in order already.
                    const std::size_t g = j - i;
                    if (!in_order) {
                        sort_keys(keys, g);
                    }
                    cur = put_sorted<F>(cur, t, keys, g, halves, y);
                }
                i = j;
            }
            if (i < block_end) {
                // A time-high step of more than one word, or a large group: the general steps.
                const std::uint64_t t = rec_t(at(events, i));
                std::size_t j = i + 1;
                while (j < end && rec_t(at(events, j)) == t) {
                    ++j;
                }
                scratch_.resize(j - i);
                for (std::size_t q = i; q < j; ++q) {
                    scratch_[q - i] = key_of(at(events, q));
                }
                save();
                if (!emit_time(t, out) || !out.reserve(2 * (j - i) * wb)) {
                    return false;
                }
                put_events(t, scratch_.data(), scratch_.size(), out);
                load();
                i = j;
            }
        }
        save();
        return true;
    }

    static constexpr std::size_t block = 4096;
    // The events of one time that the steps above take with their keys on the stack (a
    // burst's packets, many rows at one time, stay on them); larger groups take the general
    // steps. Up to `insertion_group` keys out of order are sorted by insertion.
    static constexpr std::size_t small_group = 512;
    static constexpr std::size_t insertion_group = 64;

    // Emits the triggers before `t` (each time with its own time words), then time `t` with
    // its triggers and the `n` events of `keys` (sorted here when they are not in order).
    bool emit_group(std::uint64_t t, std::uint32_t* keys, std::size_t n, Sink& out) {
        while (trig_pos_ < trig_.size() && trig_[trig_pos_].t < t) {
            if (!emit_time_and_triggers(trig_[trig_pos_].t, out)) {
                return false;
            }
        }
        if (!emit_time_and_triggers(t, out)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Two words an event at most (EVT 3.0: a row word and a column word).
        if (!out.reserve(2 * n * word_bytes(format_))) {
            return false;
        }
        put_events(t, keys, n, out);
        return true;
    }

    // The events of one time, after its time words; room for two words an event is reserved.
    void put_events(std::uint64_t t, std::uint32_t* keys, std::size_t n, Sink& out) {
        sort_keys(keys, n);
        RowState y = y_;
        switch (format_) {
            case Format::evt2: out.cur = put_sorted<Format::evt2>(out.cur, t, keys, n, halves_, y); break;
            case Format::evt21: out.cur = put_sorted<Format::evt21>(out.cur, t, keys, n, halves_, y); break;
            case Format::evt3: out.cur = put_sorted<Format::evt3>(out.cur, t, keys, n, halves_, y); break;
        }
        y_ = y;
    }

    // Sorts the keys of one time. Streams from cameras give a timestamp's events row by row,
    // each row's pixels ascending but the polarities interleaved, and the rows themselves not
    // always in order: so each polarity's keys are taken apart and sorted by merging the
    // ascending runs they hold (linear when there are few), then the two are merged (an OFF key
    // of a row sorts before the ON keys of that row). Anything else falls back to std::sort.
    void sort_keys(std::uint32_t* keys, std::size_t n) {
        if (n < 2 || std::is_sorted(keys, keys + n)) {
            return;
        }
        if (n <= insertion_group) {
            for (std::size_t q = 1; q < n; ++q) {
                const std::uint32_t key = keys[q];
                std::size_t z = q;
                for (; z > 0 && keys[z - 1] > key; --z) {
                    keys[z] = keys[z - 1];
                }
                keys[z] = key;
            }
            return;
        }
        sort_a_.clear();
        sort_b_.clear();
        for (std::size_t q = 0; q < n; ++q) {
            ((keys[q] >> key_pol_shift) & 1 ? sort_b_ : sort_a_).push_back(keys[q]);
        }
        if (!merge_runs(sort_a_) || !merge_runs(sort_b_)) {
            std::sort(keys, keys + n);
            return;
        }
        std::merge(sort_a_.begin(), sort_a_.end(), sort_b_.begin(), sort_b_.end(), keys);
    }

    // Sorts `v` by merging its ascending runs pairwise; false (v unchanged in content, maybe
    // reordered) when it holds too many runs for that to pay.
    bool merge_runs(std::vector<std::uint32_t>& v) {
        runs_.clear();
        runs_.push_back(0);
        for (std::size_t q = 1; q < v.size(); ++q) {
            if (v[q] < v[q - 1]) {
                runs_.push_back(q);
            }
        }
        if (runs_.size() == 1) {
            return true;
        }
        if (runs_.size() > 64) {
            return false;
        }
        runs_.push_back(v.size());
        merge_buf_.resize(v.size());
        std::uint32_t* from = v.data();
        std::uint32_t* to = merge_buf_.data();
        while (runs_.size() > 2) {
            std::size_t w = 0;
            std::size_t r = 0;
            for (; r + 2 < runs_.size(); r += 2) {
                std::merge(from + runs_[r], from + runs_[r + 1], from + runs_[r + 1], from + runs_[r + 2],
                           to + runs_[r]);
                runs_[w++] = runs_[r];
            }
            if (r + 1 < runs_.size()) {
                std::copy(from + runs_[r], from + runs_[r + 1], to + runs_[r]);
                runs_[w++] = runs_[r];
            }
            runs_[w++] = v.size();
            runs_.resize(w);
            std::swap(from, to);
        }
        if (from != v.data()) {
            std::copy(from, from + v.size(), v.data());
        }
        return true;
    }

    // Time words for `t`, then the triggers waiting at exactly `t`.
    bool emit_time_and_triggers(std::uint64_t t, Sink& out) {
        if (!emit_time(t, out)) {
            return false;
        }
        std::size_t e = trig_pos_;
        while (e < trig_.size() && trig_[e].t == t) {
            ++e;
        }
        if (e == trig_pos_) {
            return true;
        }
        if (!out.reserve((e - trig_pos_) * word_bytes(format_))) {
            return false;
        }
        const std::uint64_t lsb = t & 63;
        std::byte* p = out.cur;
        for (; trig_pos_ < e; ++trig_pos_) {
            const Trig& g = trig_[trig_pos_];
            switch (format_) {
                case Format::evt2:
                    p = put32(p,
                              0xA0000000u | static_cast<std::uint32_t>(lsb << 22) | (std::uint32_t{g.id} << 8) | g.p);
                    break;
                case Format::evt21:
                    p = put64(p,
                              (std::uint64_t{0xA} << 60) | (lsb << 54) | (std::uint64_t{g.id} << 40) |
                                  (std::uint64_t{g.p} << 32),
                              halves_);
                    break;
                case Format::evt3:
                    p = put16(p, 0xA000u | (std::uint32_t{g.id} << 8) | g.p);
                    y_.base = RowState::no_base;  // (see Evt3Words::put_events)
                    break;
            }
        }
        out.cur = p;
        return true;
    }

    static constexpr std::size_t gap_chunk = 4096;

    // The next time-high value on the way from `h` to `target`. Steps stay within less than
    // half the field's range, and every wrap of the field is the step from its largest value
    // to 0, which every decoder reads as a wrap (some read nothing else as one).
    template <Format F>
    static std::uint64_t next_high(std::uint64_t h, std::uint64_t target) noexcept {
        const std::uint64_t last = h | high_mask(F);  // the last value before the next wrap
        if (target <= last) {
            return std::min(h + high_step(F), target);
        }
        if (h < last) {
            return std::min(h + high_step(F), last);
        }
        return h + 1;
    }

    bool emit_time(std::uint64_t t, Sink& out) {
        switch (format_) {
            case Format::evt2: return emit_time_format<Format::evt2>(t, out);
            case Format::evt21: return emit_time_format<Format::evt21>(t, out);
            case Format::evt3: break;
        }
        return emit_time_format<Format::evt3>(t, out);
    }

    // Brings the decoder's time to `t`: time-high words while its high part changes (several
    // across a long gap), and in EVT 3.0 a time-low word whenever the time changes.
    template <Format F>
    bool emit_time_format(std::uint64_t t, Sink& out) {
        constexpr std::size_t wb = word_bytes(F);
        std::uint64_t target = t >> high_shift(F);
        if (have_high_ && target < high_) {
            // Only a record changed by another thread after the checks gets here.
            target = high_;
        }
        const bool high_changed = !have_high_ || high_ != target;
        if (!have_high_) {
            // The first word is read in the first wrap from the origin: the target itself
            // when it lies there (always, for a relative stream), else the start of the time
            // base, from which the steps below go on.
            if (relative_) {
                origin_high_ = target & ~high_mask(F);
            }
            if (!out.begin(origin_high_ << high_shift(F)) || !out.reserve(wb)) {
                return false;
            }
            high_ = target - origin_high_ <= high_mask(F) ? target : 0;
            out.cur = put_high<F>(out.cur, high_, halves_);
            have_high_ = true;
        }
        while (high_ != target) {
            if (!out.reserve(2 * gap_chunk * wb)) {
                return false;
            }
            std::byte* p = out.cur;
            std::uint64_t h = high_;
            for (std::size_t w = 0; w < gap_chunk && h != target; ++w) {
                h = next_high<F>(h, target);
                p = put_high<F>(p, h, halves_);
                if (h != target) {
                    p = put_high<F>(p, h, halves_);  // the repeat that confirms the step
                }
            }
            out.cur = p;
            high_ = h;
        }
        if constexpr (F == Format::evt3) {
            if (high_changed || !have_time_ || time_ != t) {
                // A time-low word follows every time-high word that events use: decoders
                // differ on whether a time-high word keeps the low part.
                if (!out.reserve(2)) {
                    return false;
                }
                out.cur = put16(out.cur, 0x6000u | static_cast<std::uint32_t>(t & 0xFFF));
                have_time_ = true;
                time_ = t;
            }
        }
        return true;
    }

    Format format_;
    bool halves_;
    bool relative_;
    std::uint64_t origin_high_ = 0;  // the origin's time-high value (origin >> high_shift)
    // The span of all times given so far (an absolute stream's starts at 0).
    bool have_span_;
    std::uint64_t lo_ = 0, hi_ = 0;
    // What the decoder of the stream written so far knows.
    bool have_high_ = false;
    std::uint64_t high_ = 0;  // full time-high value (t >> 6, or t >> 12 in EVT 3.0)
    bool have_time_ = false;  // EVT 3.0: full time of the last time-low word
    std::uint64_t time_ = 0;
    RowState y_;  // EVT 3.0: the rows and vector base the words written give
    // What the caller gave so far.
    bool have_events_ = false;
    std::uint64_t last_event_t_ = 0;
    bool have_triggers_ = false;
    std::uint64_t last_trigger_t_ = 0;
    // The events of the greatest time seen (as keys), and the triggers not written yet.
    std::vector<std::uint32_t> pending_;
    std::uint64_t pending_t_ = 0;
    std::vector<Trig> trig_;
    std::size_t trig_pos_ = 0;
    std::vector<std::uint32_t> scratch_;
    std::vector<std::uint32_t> sort_a_, sort_b_, merge_buf_;
    std::vector<std::size_t> runs_;
};

}  // namespace ombrix::kernels::encode
