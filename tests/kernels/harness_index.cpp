// Resume points of the RAW decoders: the state-only pass ends in the state, counts and
// triggers of a full decode and counts its records; a decoder restored from a saved point
// decodes exactly the full decode's suffix; the time bounds of a stretch hold its records.
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "kernels/evt_index.hpp"

namespace raw = ombrix::kernels::raw;

namespace harness {
namespace {

using State = std::vector<std::uint8_t>;

State saved(const raw::Decoder& d) {
    State s(raw::resume_state_bytes);
    raw::ResumeAccess::save(d, s.data());
    return s;
}

raw::Counts sum(const raw::Counts& a, const raw::Counts& b) {
    raw::Counts r;
    r.before_time_high = a.before_time_high + b.before_time_high;
    r.unknown_base = a.unknown_base + b.unknown_base;
    r.glitch_dropped = a.glitch_dropped + b.glitch_dropped;
    r.glitches = a.glitches + b.glitches;
    r.wraps = a.wraps + b.wraps;
    r.time_falls = a.time_falls + b.time_falls;
    r.reserved = a.reserved + b.reserved;
    r.others = a.others + b.others;
    r.continued = a.continued + b.continued;
    return r;
}

bool same(const raw::Counts& a, const raw::Counts& b) {
    return a.before_time_high == b.before_time_high && a.unknown_base == b.unknown_base &&
           a.glitch_dropped == b.glitch_dropped && a.glitches == b.glitches && a.wraps == b.wraps && a.time_falls == b.time_falls &&
           a.reserved == b.reserved && a.others == b.others && a.continued == b.continued;
}

bool same(const std::vector<raw::Trigger>& a, std::size_t from, const std::vector<raw::Trigger>& b) {
    if (a.size() - from != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        const raw::Trigger &x = a[from + i], &y = b[i];
        if (x.t != y.t || x.id != y.id || x.p != y.p) {
            return false;
        }
    }
    return true;
}

// All records of `nwords` words at `p`, decoded by `d` into one output.
std::vector<std::uint8_t> decode_all(raw::Decoder& d, const std::uint8_t* p, std::size_t nwords) {
    const std::size_t cap = raw::max_events_per_word(d.format()) * (nwords + 1);
    std::vector<std::uint8_t> out(cap * raw::record_size + raw::record_slack);
    std::size_t n = 0, at = 0;
    while (at < nwords) {
        std::size_t consumed = 0;
        n += d.decode(p + at * d.word_bytes(), nwords - at, out.data() + n * raw::record_size, cap - n, consumed);
        at += consumed;
    }
    out.resize(n * raw::record_size);
    return out;
}

std::uint64_t record_time(const std::uint8_t* r) { return raw::load_le64(r); }

}  // namespace

void fuzz_index(Case& c) {
    static const raw::Format formats[] = {raw::Format::Evt2, raw::Format::Evt21, raw::Format::Evt3};
    const raw::Format format = formats[c.rng.below(3)];
    const bool halves = format == raw::Format::Evt21 && c.rng.below(2);
    const std::size_t wb = raw::word_size(format);
    const std::size_t nwords = c.rng.size(6000);
    Buffer in(nwords * wb);
    fill_random(c.rng, in.data(), in.n);
    // Mostly plausible type nibbles, long runs of the common words, and time-high words that
    // mostly rise (with falls: wraps and glitches).
    const unsigned keep_th = static_cast<unsigned>(c.rng.below(2));
    std::uint32_t th = 0;
    const std::uint64_t rare_share = 2 + c.rng.below(30);  // 1 in this many words is not a plain one
    // A clean stream (a camera's: no random words) has long stretches of plain words and
    // rising time highs, which the passes take many words at a time.
    const bool clean = keep_th && c.rng.below(3) == 0;
    for (std::size_t i = 0; i < nwords; ++i) {
        if (!clean && c.rng.below(8) == 0) {
            continue;  // a random word
        }
        std::uint8_t* w = reinterpret_cast<std::uint8_t*>(in.data()) + i * wb;
        static const unsigned plain3[] = {0x2, 0x2, 0x2, 0x0, 0x6};
        static const unsigned rare3[] = {0x8, 0x8, 0x3, 0x4, 0x5, 0xA, 0xC, 0xE, 0x7};
        static const unsigned plain2[] = {0x0, 0x1};
        static const unsigned rare2[] = {0x8, 0x8, 0x8, 0xA, 0xE, 0xF, 0x3};
        const bool rare = c.rng.below(rare_share) == 0;
        // (a clean stream's rare words are mostly time highs)
        const unsigned kind = rare && clean && c.rng.below(8) != 0 ? 0x8u
                              : format == raw::Format::Evt3 ? (rare ? rare3[c.rng.below(9)] : plain3[c.rng.below(5)])
                                                            : (rare ? rare2[c.rng.below(7)] : plain2[c.rng.below(2)]);
        std::uint8_t& top = w[halves ? 3 : wb - 1];
        top = static_cast<std::uint8_t>((kind << 4) | (top & 0x0F));
        if (kind == 0x8 && keep_th) {
            th += static_cast<std::uint32_t>(c.rng.below(3));
            if (c.rng.below(40) == 0) {
                th -= static_cast<std::uint32_t>(c.rng.below(6));  // a fall, or a wrap of a small range
            }
            if (c.rng.below(40) == 0) {  // a jump: a candidate, confirmed or set aside by the next words
                th += static_cast<std::uint32_t>(format == raw::Format::Evt3 ? 200 + c.rng.below(3000)
                                                                              : (1u << 24) + c.rng.below(1u << 27));
            }
            if (format == raw::Format::Evt3) {
                const std::uint16_t v = static_cast<std::uint16_t>(0x8000 | (th & 0xFFF));
                w[0] = static_cast<std::uint8_t>(v);
                w[1] = static_cast<std::uint8_t>(v >> 8);
            } else {
                const std::uint32_t v = 0x80000000u | (th & 0x0FFFFFFF);
                std::uint8_t* q = format == raw::Format::Evt2 ? w : (halves ? w : w + 4);
                for (int k = 0; k < 4; ++k) {
                    q[k] = static_cast<std::uint8_t>(v >> (8 * k));
                }
            }
        }
    }
    const auto* words = reinterpret_cast<const std::uint8_t*>(in.data());

    raw::Decoder whole(format, halves);
    const std::vector<std::uint8_t> records = decode_all(whole, words, nwords);
    const std::size_t nrecords = records.size() / raw::record_size;

    // The state-only pass in random pieces, a point saved after each.
    struct Point {
        std::size_t word;
        std::uint64_t records;
        std::size_t triggers;
        raw::Counts counts;
        State state;
        std::uint64_t low = 0, high = 0;  // the time bounds of the piece after it
    };
    std::vector<Point> points;
    raw::Decoder track(format, halves);
    std::uint64_t n = 0;
    std::size_t at = 0;
    points.push_back({0, 0, 0, track.counts, saved(track)});
    while (at < nwords) {
        const std::size_t take = std::min<std::size_t>(nwords - at, 1 + c.rng.below(c.rng.below(2) ? 40 : 3000));
        raw::TimeBounds bounds;
        const raw::Decoder before = track;
        const std::uint64_t got = raw::ResumeAccess::track(track, words + at * wb, take, bounds);
        // The stretch's records lie within its bounds.
        raw::Decoder again = before;
        const std::vector<std::uint8_t> part = decode_all(again, words + at * wb, take);
        c.check(part.size() / raw::record_size == got, "the state-only pass miscounts a stretch");
        for (std::size_t r = 0; r < got; ++r) {
            const std::uint64_t t = record_time(part.data() + r * raw::record_size);
            c.check(t >= bounds.low && t < bounds.high + raw::time_base_span(format),
                    "a record lies outside its stretch's time bounds");
        }
        n += got;
        at += take;
        points.back().low = bounds.low;
        points.back().high = bounds.high;
        points.push_back({at, n, track.triggers.size(), track.counts, saved(track)});
    }
    c.check(n == nrecords, "the state-only pass counts other records than the decoder writes");
    c.check(saved(track) == saved(whole), "the state-only pass ends in another state than the decoder");
    c.check(same(track.counts, whole.counts) && same(whole.triggers, 0, track.triggers),
            "the state-only pass ends with other counts or triggers than the decoder");

    // A guessed run, as a thread of a parallel pass makes one: a first-state decoder stepped
    // through a few words before a point, then through the same pieces. Wherever its state
    // agrees with the exact one, every later state rebased is the exact one, with the records
    // and time bounds moved alike; and where the exact run reaches the stream's start state
    // again it agrees.
    {
        const std::size_t q0 = c.rng.below(points.size());
        const std::size_t cut = points[q0].word;
        const std::size_t warm = std::min<std::size_t>(cut, c.rng.below(2) ? c.rng.below(8) : c.rng.below(400));
        raw::Decoder guess = raw::ResumeAccess::fresh(whole);
        raw::TimeBounds ignored;
        raw::ResumeAccess::track(guess, words + (cut - warm) * wb, warm, ignored);
        // Or the exact state there, changed: every epoch moved alike (it must agree at once),
        // or one field or flag changed (it may agree only if the two step alike).
        bool moved_only = false, changed = false;
        if (c.rng.below(2)) {
            State s = points[q0].state;
            if (c.rng.below(3) == 0) {
                const std::uint64_t d = c.rng.below(1u << 20);
                const unsigned bits = format == raw::Format::Evt3 ? 12 : 28;
                raw::ResumeAccess::put64(s.data() + 8, raw::load_le64(s.data() + 8) + d);
                raw::ResumeAccess::put64(s.data() + 48, raw::load_le64(s.data() + 48) + d);
                raw::ResumeAccess::put64(s.data() + 56, raw::load_le64(s.data() + 56) + (d << bits));
                moved_only = true;
            } else if (c.rng.below(2)) {
                s[2] ^= static_cast<std::uint8_t>(1u << c.rng.below(7));
            } else {
                // (a 64-bit count only in its low bytes: a stream that reaches epochs of 2^36
                // and more, 2^36 time-high words, wraps its full counts)
                std::size_t i = 8 + c.rng.below(56);
                if ((i < 16 || i >= 48) && i % 8 >= 3) {
                    i -= i % 8 - 2;
                }
                s[i] ^= static_cast<std::uint8_t>(1u << c.rng.below(8));
            }
            raw::Decoder loaded;
            if (raw::ResumeAccess::load(s.data(), loaded)) {
                guess = loaded;
                changed = true;
            } else {
                moved_only = false;
            }
        }
        std::vector<State> states;
        std::vector<raw::TimeBounds> pieces;
        std::vector<std::uint64_t> counted{0};
        for (std::size_t q = q0; q + 1 < points.size(); ++q) {
            states.push_back(saved(guess));
            raw::TimeBounds b;
            counted.push_back(counted.back() +
                              raw::ResumeAccess::track(guess, words + points[q].word * wb, points[q + 1].word - points[q].word, b));
            pieces.push_back(b);
        }
        states.push_back(saved(guess));
        std::uint64_t delta = 0;
        std::size_t a = 0;
        while (a < states.size() && !raw::ResumeAccess::equivalent(points[q0 + a].state.data(), states[a].data(), delta)) {
            ++a;
        }
        c.check(changed || cut != 0 || a == 0, "a guessed run from the stream's start does not agree with the exact one");
        c.check(!moved_only || a == 0, "a state with its epochs moved alike does not agree with the exact one");
        bool candidate = false;
        const unsigned shift = raw::ResumeAccess::epoch_shift(format);
        for (std::size_t j = a; j < states.size(); ++j) {
            const Point& e = points[q0 + j];
            State s = states[j];
            raw::ResumeAccess::rebase(s.data(), points[q0 + a].state.data(), delta, candidate);
            c.check(s == e.state, "a guessed state that agreed rebases to another state than the exact run's");
            c.check(counted[j] - counted[a] == e.records - points[q0 + a].records,
                    "a guessed run that agreed counts other records than the exact run");
            if (j < pieces.size()) {
                c.check(pieces[j].low + (delta << shift) == e.low && pieces[j].high + (delta << shift) == e.high,
                        "a guessed run that agreed has other time bounds than the exact run");
                candidate |= pieces[j].candidate;
            }
        }
        c.digest.add(&a, sizeof a);
    }

    // Decoding from a saved point gives the suffix.
    const Point& p = points[c.rng.below(points.size())];
    raw::Decoder resumed;
    c.check(raw::ResumeAccess::load(p.state.data(), resumed), "a saved state does not load");
    c.check(saved(resumed) == p.state, "a loaded state saves to other bytes");
    const std::vector<std::uint8_t> rest = decode_all(resumed, words + p.word * wb, nwords - p.word);
    c.check(rest.size() == records.size() - p.records * raw::record_size &&
                std::memcmp(rest.data(), records.data() + p.records * raw::record_size, rest.size()) == 0,
            "a decoder resumed at a point gives other records than the full decode's suffix");
    c.check(same(whole.triggers, p.triggers, resumed.triggers) && same(sum(p.counts, resumed.counts), whole.counts),
            "a decoder resumed at a point gives other triggers or counts than the full decode");

    // A damaged state is refused or loads into a valid one, never anything else.
    State bad = p.state;
    bad[c.rng.below(bad.size())] ^= static_cast<std::uint8_t>(1 + c.rng.below(255));
    raw::Decoder loaded;
    if (raw::ResumeAccess::load(bad.data(), loaded)) {
        c.check(saved(loaded) == bad, "a loaded state saves to other bytes");
    }

    c.digest.add(records.data(), records.size());
    c.digest.add(p.state.data(), p.state.size());
}

}  // namespace harness
