// ombrix.io kernels: EVT 2.0, EVT 2.1 and EVT 3.0 encoders.
//
// Pure C++ over bytes: no Python, no NumPy. Events come in as 13-byte packed little-endian
// records (t u64 @0, x u16 @8, y u16 @10, p u8 @12), triggers as 10-byte records (t u64 @0,
// id u8 @8, p u8 @9); words go out little-endian (EVT 2.1 either as one 64-bit word or as two
// 32-bit halves, the upper half first) into a `Sink`, which either grows or drains to a file.
//
// The stream an encoder writes decodes to its events in one fixed order: time first, then,
// within one timestamp, triggers before events, triggers in their input order, and events by
// row (y), then polarity (OFF before ON), then column (x). That order is what lets EVT 3.0 send
// a row's pixels as vectors and EVT 2.1 as 32-pixel groups. The events of the greatest time
// seen so far (and the triggers from that time on) wait in the encoder until a later time
// arrives or `finish` is called, so every way of cutting the input into calls gives the same
// bytes.
//
// Time: every format carries a time-high field (28 bits of t >> 6 in EVT 2.x, 12 bits of
// t >> 12 in EVT 3.0) that a decoder reads as a wrap when it falls by more than half its range.
// Time-high words therefore advance by less than half that range at a time: a long gap (and a
// first time beyond the first wrap) is sent as a run of time-high words, each step of which any
// decoder reads as the right advance, so absolute 64-bit times come back exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "evt.hpp"

namespace ombrix::kernels::encode {

enum class Format : std::uint8_t { evt2, evt21, evt3 };

inline constexpr std::size_t trigger_size = 10;

// ---------------------------------------------------------------------------------------------
// Where the bytes go

// A window [cur, end) of writable bytes. `reserve(n)` makes room for n bytes, growing the
// buffer or draining what was written to the destination; it returns false when the
// destination failed (the sink keeps the reason).
class Sink {
public:
    virtual ~Sink() = default;
    bool reserve(std::size_t n) { return static_cast<std::size_t>(end - cur) >= n || make_room(n); }

    std::byte* cur = nullptr;
    std::byte* end = nullptr;

protected:
    virtual bool make_room(std::size_t n) = 0;
};

// A sink that collects everything in memory.
class VectorSink final : public Sink {
public:
    explicit VectorSink(std::size_t initial = 0) { grow(initial); }
    // The bytes written so far.
    const std::byte* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cur - buf_.data()); }

protected:
    bool make_room(std::size_t n) override {
        grow(n);
        return true;
    }

private:
    void grow(std::size_t n) {
        const std::size_t used = buf_.empty() ? 0 : size();
        const std::size_t want = std::max({used + n, 2 * buf_.size(), std::size_t{4096}});
        buf_.resize(want);
        cur = buf_.data() + used;
        end = buf_.data() + buf_.size();
    }
    std::vector<std::byte> buf_;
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
};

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

// The sort key of an event within one timestamp: row, then polarity, then column.
inline std::uint32_t event_key(std::uint32_t x, std::uint32_t y, std::uint32_t p) noexcept {
    return (y << 12) | (p << 11) | x;
}

// ---------------------------------------------------------------------------------------------
// The encoder

class Encoder {
public:
    Encoder(Format format, bool evt21_halves) noexcept : format_(format), halves_(evt21_halves) {}

    Format format() const noexcept { return format_; }

    // Checks a batch against the sensor (x < width, y < height) and against what was encoded
    // before; the first problem in event order, then trigger order, is returned. Nothing is
    // changed, so a refused batch leaves the encoder as it was.
    Problem check(const std::byte* events, std::size_t n, const std::byte* triggers, std::size_t m,
                  std::uint32_t width, std::uint32_t height) const noexcept {
        Problem pr;
        std::uint64_t prev = have_events_ ? last_event_t_ : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* r = events + i * record_size;
            const std::uint64_t t = rec_t(r);
            const std::uint32_t x = rec_x(r), y = rec_y(r), p = rec_p(r);
            // One combined test keeps the common case to a single branch.
            if (t < prev || x >= width || y >= height || p > 1) [[unlikely]] {
                if (t < prev) {
                    pr = {Fault::time_back, i, t, prev};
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
        return pr;
    }

    // Encodes a checked batch. Everything before the time of the batch's last event goes to
    // the sink; the events of that time and the triggers from it on wait for the next call.
    // Returns false when the sink failed.
    bool encode(const std::byte* events, std::size_t n, const std::byte* triggers, std::size_t m, Sink& out) {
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
            while (i < n && rec_t(events + i * record_size) == pending_t_) {
                const std::byte* r = events + i * record_size;
                pending_.push_back(event_key(rec_x(r), rec_y(r), rec_p(r)));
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
        have_events_ = true;
        last_event_t_ = rec_t(events + (n - 1) * record_size);
        // Groups of one time, all but the last.
        while (true) {
            const std::byte* r = events + i * record_size;
            const std::uint64_t t = rec_t(r);
            std::size_t j = i + 1;
            while (j < n && rec_t(events + j * record_size) == t) {
                ++j;
            }
            if (j == n) {
                for (std::size_t k = i; k < n; ++k) {
                    const std::byte* q = events + k * record_size;
                    pending_.push_back(event_key(rec_x(q), rec_y(q), rec_p(q)));
                }
                pending_t_ = t;
                break;
            }
            if (j == i + 1) {
                std::uint32_t key = event_key(rec_x(r), rec_y(r), rec_p(r));
                if (!emit_group(t, &key, 1, out)) {
                    return false;
                }
            } else {
                scratch_.clear();
                for (std::size_t k = i; k < j; ++k) {
                    const std::byte* q = events + k * record_size;
                    scratch_.push_back(event_key(rec_x(q), rec_y(q), rec_p(q)));
                }
                if (!emit_group(t, scratch_.data(), scratch_.size(), out)) {
                    return false;
                }
            }
            i = j;
        }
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
            if (!emit_group(trig_[trig_pos_].t, nullptr, 0, out)) {
                return false;
            }
        }
        compact_triggers();
        return true;
    }

    // Whether events or triggers wait for `finish`.
    bool holds_data() const noexcept { return !pending_.empty() || trig_pos_ < trig_.size(); }

private:
    struct Trig {
        std::uint64_t t;
        std::uint8_t id;
        std::uint8_t p;
    };

    static constexpr std::size_t word_bytes(Format f) noexcept {
        return f == Format::evt3 ? 2 : f == Format::evt2 ? 4 : 8;
    }
    // Time-high field width and the largest step a decoder reads unambiguously.
    static constexpr unsigned high_bits(Format f) noexcept { return f == Format::evt3 ? 12 : 28; }
    static constexpr unsigned high_shift(Format f) noexcept { return f == Format::evt3 ? 12 : 6; }

    void compact_triggers() {
        if (trig_pos_ == trig_.size()) {
            trig_.clear();
            trig_pos_ = 0;
        } else if (trig_pos_ > 4096 && trig_pos_ * 2 > trig_.size()) {
            trig_.erase(trig_.begin(), trig_.begin() + static_cast<std::ptrdiff_t>(trig_pos_));
            trig_pos_ = 0;
        }
    }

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
        if (n > 1 && !std::is_sorted(keys, keys + n)) {
            std::sort(keys, keys + n);
        }
        // Two words an event at most (EVT 3.0: a row word and a column word).
        if (!out.reserve(2 * n * word_bytes(format_))) {
            return false;
        }
        switch (format_) {
            case Format::evt2:
                evt2_events(t, keys, n, out);
                break;
            case Format::evt21:
                evt21_events(t, keys, n, out);
                break;
            case Format::evt3:
                evt3_events(keys, n, out);
                break;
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
        for (; trig_pos_ < e; ++trig_pos_) {
            const Trig& g = trig_[trig_pos_];
            switch (format_) {
                case Format::evt2:
                    put32(out, 0xA0000000u | static_cast<std::uint32_t>(lsb << 22) |
                                   (static_cast<std::uint32_t>(g.id) << 8) | g.p);
                    break;
                case Format::evt21:
                    put64(out, (std::uint64_t{0xA} << 60) | (lsb << 54) | (std::uint64_t{g.id} << 40) |
                                   (std::uint64_t{g.p} << 32));
                    break;
                case Format::evt3:
                    put16(out, static_cast<std::uint16_t>(0xA000u | (unsigned{g.id} << 8) | g.p));
                    break;
            }
        }
        return true;
    }

    // Brings the decoder's time to `t`: time-high words while its high part changes (several
    // across a long gap), and in EVT 3.0 a time-low word whenever the time changes.
    bool emit_time(std::uint64_t t, Sink& out) {
        const unsigned bits = high_bits(format_);
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        const std::uint64_t step = (std::uint64_t{1} << (bits - 1)) - 1;
        const std::uint64_t target = t >> high_shift(format_);
        const bool high_changed = !have_high_ || high_ != target;
        if (!have_high_) {
            // The first word is read in the first wrap; later ones step forward from it.
            if (!out.reserve(word_bytes(format_))) {
                return false;
            }
            high_ = std::min(target, mask);
            put_high(out, high_);
            have_high_ = true;
        }
        while (high_ != target) {
            const std::uint64_t left = (target - high_ + step - 1) / step;
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
            if (!out.reserve(chunk * word_bytes(format_))) {
                return false;
            }
            for (std::size_t w = 0; w < chunk; ++w) {
                high_ = std::min(high_ + step, target);
                put_high(out, high_ & mask);
            }
        }
        if (format_ == Format::evt3 && (high_changed || !have_time_ || time_ != t)) {
            // A time-low word follows every time-high word that events use: decoders differ
            // on whether a time-high word keeps the low part.
            if (!out.reserve(2)) {
                return false;
            }
            put16(out, static_cast<std::uint16_t>(0x6000u | (t & 0xFFF)));
            have_time_ = true;
            time_ = t;
        }
        return true;
    }

    void put_high(Sink& out, std::uint64_t v) noexcept {
        switch (format_) {
            case Format::evt2:
                put32(out, 0x80000000u | static_cast<std::uint32_t>(v));
                break;
            case Format::evt21:
                put64(out, (std::uint64_t{0x8} << 60) | (v << 32));
                break;
            case Format::evt3:
                put16(out, static_cast<std::uint16_t>(0x8000u | v));
                break;
        }
    }

    static void put16(Sink& out, std::uint16_t w) noexcept {
        store_le16(out.cur, w);
        out.cur += 2;
    }
    static void put32(Sink& out, std::uint32_t w) noexcept {
        store_le32(out.cur, w);
        out.cur += 4;
    }
    void put64(Sink& out, std::uint64_t w) const noexcept {
        if (halves_) {
            store_le32(out.cur, static_cast<std::uint32_t>(w >> 32));
            store_le32(out.cur + 4, static_cast<std::uint32_t>(w));
        } else {
            store_le64(out.cur, w);
        }
        out.cur += 8;
    }

    // EVT 2.0: one word an event.
    static void evt2_events(std::uint64_t t, const std::uint32_t* keys, std::size_t n, Sink& out) noexcept {
        const std::uint32_t lsb = static_cast<std::uint32_t>(t & 63) << 22;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t k = keys[i];
            const std::uint32_t x = k & 0x7FF, p = (k >> 11) & 1, y = k >> 12;
            put32(out, (p << 28) | lsb | (x << 11) | y);
        }
    }

    // EVT 2.1: one word for the pixels of one polarity in one 32-column group of a row; a
    // repeated pixel starts a new word, so repeats are kept in order.
    void evt21_events(std::uint64_t t, const std::uint32_t* keys, std::size_t n, Sink& out) const noexcept {
        const std::uint64_t lsb = (t & 63) << 54;
        std::size_t a = 0;
        while (a < n) {
            const std::uint32_t row = keys[a] >> 11;  // y and polarity
            const std::uint32_t x0 = keys[a] & 0x7FF;
            const std::uint32_t base = x0 & ~31u;
            std::uint32_t mask = 1u << (x0 & 31);
            std::uint32_t prev = x0;
            std::size_t l = a + 1;
            for (; l < n && (keys[l] >> 11) == row; ++l) {
                const std::uint32_t x = keys[l] & 0x7FF;
                if (x == prev || (x & ~31u) != base) {
                    break;
                }
                mask |= 1u << (x & 31);
                prev = x;
            }
            const std::uint64_t p = row & 1, y = row >> 1;
            put64(out, (p << 60) | lsb | (std::uint64_t{base} << 43) | (y << 32) | mask);
            a = l;
        }
    }

    // EVT 3.0: a row word when y changes, then each (row, polarity) run as vectors where they
    // save words and as single-column words elsewhere.
    void evt3_events(const std::uint32_t* keys, std::size_t n, Sink& out) noexcept {
        std::size_t i = 0;
        while (i < n) {
            const std::uint32_t y = keys[i] >> 12;
            if (static_cast<std::int32_t>(y) != y_) {
                put16(out, static_cast<std::uint16_t>(y));
                y_ = static_cast<std::int32_t>(y);
            }
            const std::uint32_t row = keys[i] >> 11;
            std::size_t j = i + 1;
            while (j < n && (keys[j] >> 11) == row) {
                ++j;
            }
            evt3_run(keys + i, j - i, row & 1, out);
            i = j;
        }
    }

    // One run of distinct-or-repeated columns, ascending, of one row and polarity.
    //
    // A vector chain is a base word and vector words whose 12-column windows follow each
    // other from the base; every window must hold an event (an empty window costs as much as a
    // new base) and a repeated column ends the chain (a mask holds a column once). A chain of
    // w vector words for m events costs 1 + w words against m single-column words, so it is
    // taken when it saves a word; otherwise the first event goes out alone and a chain is
    // tried from the next one.
    static void evt3_run(const std::uint32_t* keys, std::size_t n, std::uint32_t p, Sink& out) noexcept {
        std::size_t a = 0;
        while (a < n) {
            const std::uint32_t x0 = keys[a] & 0x7FF;
            if (n - a >= 3) {
                std::size_t l = a + 1;
                std::size_t words = 1;
                std::uint32_t window_end = x0 + 12;
                std::uint32_t prev = x0;
                for (; l < n; ++l) {
                    const std::uint32_t x = keys[l] & 0x7FF;
                    if (x == prev) {
                        break;
                    }
                    if (x >= window_end) {
                        if (x >= window_end + 12) {
                            break;
                        }
                        window_end += 12;
                        ++words;
                    }
                    prev = x;
                }
                if (l - a >= words + 2) {
                    put16(out, static_cast<std::uint16_t>(0x3000u | (p << 11) | x0));
                    std::size_t k = a;
                    for (std::size_t w = 0; w < words; ++w) {
                        const std::uint32_t start = x0 + static_cast<std::uint32_t>(12 * w);
                        std::uint32_t mask = 0;
                        for (; k < l && (keys[k] & 0x7FF) < start + 12; ++k) {
                            mask |= 1u << ((keys[k] & 0x7FF) - start);
                        }
                        // The last window takes the 8-column word when its events fit.
                        const bool v8 = w + 1 == words && mask < 0x100;
                        put16(out, static_cast<std::uint16_t>((v8 ? 0x5000u : 0x4000u) | mask));
                    }
                    a = l;
                    continue;
                }
            }
            put16(out, static_cast<std::uint16_t>(0x2000u | (p << 11) | x0));
            ++a;
        }
    }

    Format format_;
    bool halves_;
    // What the decoder of the stream written so far knows.
    bool have_high_ = false;
    std::uint64_t high_ = 0;  // full time-high value (t >> 6, or t >> 12 in EVT 3.0)
    bool have_time_ = false;  // EVT 3.0: full time of the last time-low word
    std::uint64_t time_ = 0;
    std::int32_t y_ = -1;  // EVT 3.0: row of the last row word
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
};

}  // namespace ombrix::kernels::encode
