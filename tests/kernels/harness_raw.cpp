// The full EVT 2.0 / 2.1 / 3.0 decoders of RAW recordings: a stream decoded whole and decoded
// in random pieces into small outputs gives the same records, triggers and counts.
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "kernels/evt_full.hpp"

namespace raw = ombrix::kernels::raw;

namespace harness {
namespace {

struct Result {
    std::vector<std::uint8_t> records;
    std::size_t triggers = 0;
    raw::Counts counts;
};

bool same_counts(const raw::Counts& a, const raw::Counts& b) {
    return a.before_time_high == b.before_time_high && a.unknown_base == b.unknown_base &&
           a.glitch_dropped == b.glitch_dropped && a.glitches == b.glitches && a.wraps == b.wraps &&
           a.time_falls == b.time_falls && a.reserved == b.reserved && a.others == b.others && a.continued == b.continued;
}

// Decodes the words of `in` in pieces of at most `piece` words into outputs of `cap` records
// (plus the slack), each a buffer of exactly that size.
Result decode(raw::Format format, bool halves, const Buffer& in, std::size_t nwords, std::size_t piece,
              std::size_t cap, Case& c) {
    raw::Decoder dec(format, halves);
    Result r;
    const auto* words = reinterpret_cast<const std::uint8_t*>(in.p.get());
    const std::size_t wb = raw::word_size(format);
    std::size_t at = 0;
    while (at < nwords) {
        const std::size_t take = nwords - at < piece ? nwords - at : piece;
        std::size_t done = 0;
        while (done < take) {
            Buffer out(cap * raw::record_size + raw::record_slack);
            std::size_t consumed = 0;
            const std::size_t n = dec.decode(words + (at + done) * wb, take - done,
                                             reinterpret_cast<std::uint8_t*>(out.data()), cap, consumed);
            c.check(consumed > 0 && consumed <= take - done && n <= cap, "raw decoder took no word or overfilled");
            const auto* o = reinterpret_cast<const std::uint8_t*>(out.data());
            r.records.insert(r.records.end(), o, o + n * raw::record_size);
            done += consumed;
        }
        at += take;
    }
    r.triggers = dec.triggers.size();
    r.counts = dec.counts;
    return r;
}

}  // namespace

void fuzz_raw(Case& c) {
    static const raw::Format formats[] = {raw::Format::Evt2, raw::Format::Evt21, raw::Format::Evt3};
    const raw::Format format = formats[c.rng.below(3)];
    const bool halves = format == raw::Format::Evt21 && c.rng.below(2);
    const std::size_t wb = raw::word_size(format);
    const std::size_t nwords = c.rng.size(6000);
    Buffer in(nwords * wb);
    fill_random(c.rng, in.data(), in.n);
    // Mostly plausible type nibbles, so that time bases are set and events come out.
    for (std::size_t i = 0; c.rng.below(4) != 0 && i < nwords; ++i) {
        std::byte& top = in.data()[i * wb + wb - 1];
        static const unsigned kinds3[] = {0x8, 0x6, 0x0, 0x2, 0x3, 0x4, 0x5, 0xA, 0xC, 0xE};
        static const unsigned kinds2[] = {0x8, 0x0, 0x1, 0xA, 0xE, 0xF};
        const unsigned kind = format == raw::Format::Evt3 ? kinds3[c.rng.below(10)] : kinds2[c.rng.below(6)];
        top = static_cast<std::byte>((kind << 4) | (static_cast<unsigned>(top) & 0x0F));
    }
    // Half the EVT 3.0 streams get a camera's row words: time low, y, base, two or three
    // vector words (the decoder's four-word recognition and the vector steps), at random
    // places; half the EVT 2.1 streams get dense masks.
    if (format == raw::Format::Evt3 && c.rng.below(2) != 0) {
        static const unsigned row[] = {0x6, 0x0, 0x3, 0x4, 0x4, 0x5};
        for (std::size_t i = 0; i + 6 <= nwords; i += 1 + c.rng.below(12)) {
            const std::size_t from = c.rng.below(3);  // with or without the time and y words
            for (std::size_t j = from; j < 6 && i + j - from < nwords; ++j) {
                std::byte& top = in.data()[(i + j - from) * wb + 1];
                top = static_cast<std::byte>((row[j] << 4) | (static_cast<unsigned>(top) & 0x0F));
            }
        }
    } else if (format == raw::Format::Evt2 && c.rng.below(2) != 0) {
        // A camera's stream: CD words with time-high words that rise by small steps between
        // them (the decoder's groups of words), now and then a jump or another word.
        std::uint32_t th = static_cast<std::uint32_t>(c.rng.below(1u << 28));
        for (std::size_t i = 0; i < nwords; ++i) {
            std::uint32_t w;
            std::memcpy(&w, in.data() + 4 * i, 4);
            const unsigned pick = static_cast<unsigned>(c.rng.below(100));
            if (pick < 8) {
                th = (th + static_cast<std::uint32_t>(c.rng.below(pick == 0 ? 1u << 25 : 3))) & 0x0FFFFFFF;
                w = (8u << 28) | th;
            } else if (pick < 98) {
                w = (static_cast<std::uint32_t>(c.rng.below(2)) << 28) | (w & 0x0FFFFFFF);
            }
            std::memcpy(in.data() + 4 * i, &w, 4);
        }
    } else if (format == raw::Format::Evt21 && c.rng.below(2) != 0) {
        for (std::size_t i = 0; i < nwords; ++i) {
            std::byte* lo = in.data() + i * wb + (halves ? 4 : 0);
            const unsigned dense = static_cast<unsigned>(c.rng.below(3));
            for (unsigned b = 0; b < 4; ++b) {
                if (dense) {
                    lo[b] = static_cast<std::byte>(static_cast<unsigned>(lo[b]) | (dense == 2 ? 0xFFu : 0x5Au));
                }
            }
        }
    }
    const std::size_t most = raw::max_events_per_word(format);
    const Result whole = decode(format, halves, in, nwords, nwords ? nwords : 1, most * (nwords + 1), c);
    const Result pieces = decode(format, halves, in, nwords, 1 + c.rng.below(50), most + c.rng.below(40), c);
    c.check(whole.records == pieces.records && whole.triggers == pieces.triggers &&
                same_counts(whole.counts, pieces.counts),
            "raw decoder differs when the stream is cut");
    c.digest.add(whole.records.data(), whole.records.size());
    c.digest.add_value(whole.triggers);
}

}  // namespace harness
