// EVT2/EVT3 decoders and the time binning of frames and rasters.
#include <cstring>

#include "harness.hpp"
#include "kernels/binning.hpp"
#include "kernels/evt.hpp"

namespace k = ombrix::kernels;

namespace harness {
namespace {

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order and p needs no alignment: bytes 34 12 with n = 2 give 0x1234. n may be at most 8, the
// width of the result.
std::uint64_t le(const std::byte* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    }
    return v;
}

// Words of the given size whose top nibble is drawn from `kinds` most of the time.
Buffer words(Case& c, std::size_t n_words, int word_size, const unsigned* kinds, int n_kinds) {
    Buffer b(n_words * static_cast<std::size_t>(word_size));
    fill_random(c.rng, b.data(), b.n);
    // One case in four keeps the purely random words, so type nibbles outside `kinds` are tried
    // too.
    const bool biased = c.rng.below(4) != 0;
    for (std::size_t i = 0; biased && i < n_words; ++i) {
        // Words are little-endian, so the type nibble is the high half of the word's last byte.
        // The low half keeps its random bits: kind 0xE over 0x37 gives 0xE7.
        std::byte& top = b.data()[i * static_cast<std::size_t>(word_size) + static_cast<std::size_t>(word_size) - 1];
        // A kind listed several times in `kinds` is drawn that much more often.
        const unsigned kind = kinds[c.rng.below(static_cast<std::uint64_t>(n_kinds))];
        top = static_cast<std::byte>((kind << 4) | (static_cast<unsigned>(top) & 0x0F));
    }
    return b;
}

// Both fills of one decoder into exact-size outputs: the records and the columns must agree,
// and the records go into the digest.
template <class Fill, class FillColumns>
Buffer decode_both(Case& c, const Buffer& in, std::size_t n_words, std::size_t n, Fill fill, FillColumns fill_columns) {
    // n must be the decoder's own count for these same words, since every output here is sized
    // from it with no slack.
    Buffer records(n * k::record_size);
    fill(in.p.get(), n_words, n, records.data());
    Buffer t(n * 8), x(n * 2), y(n * 2), p(n);
    fill_columns(in.p.get(), n_words, n,
                 k::EventColumns{reinterpret_cast<std::uint64_t*>(t.data()), reinterpret_cast<std::uint16_t*>(x.data()),
                                 reinterpret_cast<std::uint16_t*>(y.data()), reinterpret_cast<std::uint8_t*>(p.data())});
    // A record holds the time in bytes 0 to 7, x in 8 and 9, y in 10 and 11 and the polarity in
    // 12. The columns are read in host byte order, so the comparison expects a little-endian host.
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* r = records.data() + i * k::record_size;
        std::uint64_t tv;
        std::uint16_t xv, yv;
        std::memcpy(&tv, t.data() + i * 8, 8);
        std::memcpy(&xv, x.data() + i * 2, 2);
        std::memcpy(&yv, y.data() + i * 2, 2);
        c.check(le(r, 8) == tv && le(r + 8, 2) == xv && le(r + 10, 2) == yv &&
                    static_cast<std::uint8_t>(r[12]) == static_cast<std::uint8_t>(p.data()[i]),
                "record and column fills differ");
    }
    c.digest.add(records.data(), records.n);
    return records;
}

// Rebuilds the expected events straight from the words, as a reference independent of both fills.
void evt2(Case& c) {
    static const unsigned kinds[] = {0, 0, 0, 1, 8, 0xA, 0xE};
    const std::size_t n_words = c.rng.size(20000);
    Buffer in = words(c, n_words, 4, kinds, 7);
    const std::size_t n = k::evt2_count(in.data(), n_words);
    Buffer records = decode_both(c, in, n_words, n, k::evt2_fill_records, k::evt2_fill_columns);
    std::size_t j = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        const std::uint64_t w = le(in.data() + 4 * i, 4);
        if ((w >> 28) != 0) {
            continue;
        }
        // j counts the type-0 words so far and indexes the records, so records must come in word
        // order. This check catches a count that is too low, the one after the loop a count that
        // is too high.
        c.check(j < n, "evt2 count below the type-0 words");
        const std::byte* r = records.data() + j++ * k::record_size;
        // The word holds polarity in bit 0, x in bits 1 to 10, y in 11 to 21 and time in 22 to 27:
        // 0x00C01803 gives time 3, x 1, y 3, polarity 1. The expected time is the word's own six
        // bits, whatever type-8 words came before.
        c.check(le(r, 8) == ((w >> 22) & 0x3F) && le(r + 8, 2) == ((w >> 1) & 0x3FF) &&
                    le(r + 10, 2) == ((w >> 11) & 0x7FF) && static_cast<std::uint64_t>(r[12]) == (w & 1),
                "evt2 record differs from its word");
    }
    c.check(j == n, "evt2 count differs from the type-0 words");
}

// Unlike evt2, does not rebuild events from the words: the two fills must agree, and the digest
// takes the records and their count.
void evt3(Case& c) {
    static const unsigned kinds[] = {0, 1, 2, 3, 5, 8, 0xA, 0xA, 0xC};
    const std::size_t n_words = c.rng.size(40000);
    Buffer in = words(c, n_words, 2, kinds, 9);
    const std::size_t n = k::evt3_count(in.data(), n_words);
    decode_both(c, in, n_words, n, k::evt3_fill_records, k::evt3_fill_columns);
    c.digest.add_value(n);
}

}  // namespace

void fuzz_evt(Case& c) {
    // Both draw from the same generator and feed the same digest, so swapping them changes the
    // data and digest of a given seed.
    evt2(c);
    evt3(c);
}

// ---------------------------------------------------------------------------------------------

namespace {

// A column of n values of `size` bytes at a stride of `size` or 13 (a record field), in a
// buffer that ends exactly after the last value.
struct Column {
    Buffer buf;
    std::ptrdiff_t stride;
    // size must be the one the column was made with, and i below its n.
    std::uint64_t at(std::size_t i, int size) const {
        return le(buf.p.get() + static_cast<std::ptrdiff_t>(i) * stride, size);
    }
};

Column make_column(Case& c, std::size_t n, int size) {
    const std::size_t stride = c.rng.below(2) ? static_cast<std::size_t>(size) : 13;
    // The last value needs no full stride: three 2-byte values at stride 13 take 2 * 13 + 2 = 28
    // bytes. Zero is handled apart because n - 1 would wrap.
    Column col{Buffer(n ? (n - 1) * stride + static_cast<std::size_t>(size) : 0), static_cast<std::ptrdiff_t>(stride)};
    fill_random(c.rng, col.buf.data(), col.buf.n);
    return col;
}

// Random values narrowed to a few bits now and then, so that coordinates fall inside small
// sensors and times repeat.
void narrow(Case& c, Column& col, std::size_t n, int size) {
    // The shift stays below the value's width, so a mask always clears at least the top bit:
    // narrowed 8-byte coordinates are not negative, and a shift of 0 makes every value 0. Negative
    // ones come from columns left as they are.
    const std::uint64_t mask = (std::uint64_t{1} << c.rng.below(static_cast<std::uint64_t>(size) * 8)) - 1;
    if (c.rng.below(3) == 0) {
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::byte* p = col.buf.data() + static_cast<std::ptrdiff_t>(i) * col.stride;
        const std::uint64_t v = le(p, size) & mask;
        for (int b = 0; b < size; ++b) {
            p[b] = static_cast<std::byte>(v >> (8 * b));
        }
    }
}

// A coordinate's value: 16-bit ones are unsigned, 64-bit ones signed.
std::int64_t signed_value(std::uint64_t v, int) { return static_cast<std::int64_t>(v); }

}  // namespace

void fuzz_binning(Case& c) {
    // At least one event, because the reference below starts its span from key(0).
    const std::size_t n = 1 + c.rng.size(5000);
    const bool signed_t = c.rng.below(2);
    const int coord_size = c.rng.below(2) ? 2 : 8;
    Column t = make_column(c, n, 8), x = make_column(c, n, coord_size), y = make_column(c, n, coord_size);
    narrow(c, t, n, 8);
    narrow(c, x, n, coord_size);
    narrow(c, y, n, coord_size);
    const k::TimeColumn tc{t.buf.data(), t.stride, signed_t ? k::TimeKind::I64 : k::TimeKind::U64};
    const k::CoordKind ck = coord_size == 2 ? k::CoordKind::U16 : k::CoordKind::I64;
    const k::CoordColumn xc{x.buf.data(), x.stride, ck}, yc{y.buf.data(), y.stride, ck};

    const std::uint64_t n_frames = 1 + c.rng.below(c.rng.below(2) ? 4 : 40);
    const std::uint64_t width = 1 + c.rng.below(64), height = 1 + c.rng.below(64);
    const std::size_t cells = static_cast<std::size_t>(n_frames * width * height);
    Buffer frames(cells * sizeof(float));
    std::memset(frames.data(), 0, frames.n);
    const bool accumulate = c.rng.below(2);
    const k::TimeBinning b = k::TimeBinning::make(k::time_span(tc, n), n_frames);
    k::fill_frames(tc, b, xc, yc, n, k::FrameStack{reinterpret_cast<float*>(frames.data()), n_frames, height, width},
                   accumulate);

    // The same frames by the binning rule written out: keys, span, bins with a 128-bit
    // product, clipped into the last bin; events outside the sensor dropped.
    auto key = [&](std::size_t i) { return t.at(i, 8) ^ (signed_t ? std::uint64_t{1} << 63 : 0); };
    // key flips the sign bit of signed times so that unsigned comparison follows signed order: -1
    // becomes 0x7FFFFFFFFFFFFFFF, just below 0 at 0x8000000000000000.
    std::uint64_t lo = key(0), hi = key(0);
    for (std::size_t i = 1; i < n; ++i) {
        lo = key(i) < lo ? key(i) : lo;
        hi = key(i) > hi ? key(i) : hi;
    }
    // When all times are equal the span is 0; taking 1 avoids a division by zero and puts every
    // event in bin 0.
    const std::uint64_t range = hi - lo < 1 ? 1 : hi - lo;
    Buffer want(frames.n);
    std::memset(want.data(), 0, want.n);
    auto* wf = reinterpret_cast<float*>(want.data());
    for (std::size_t i = 0; i < n; ++i) {
        // The difference can fill 64 bits, so the product needs 128. With 4 frames and keys 100 to
        // 110, key 105 gives 5 * 4 / 10 = 2, while 110 gives 4 and is clipped to 3.
        std::uint64_t bin = static_cast<std::uint64_t>(static_cast<k::uint128>(key(i) - lo) * n_frames / range);
        bin = bin < n_frames ? bin : n_frames - 1;
        const std::int64_t xv = signed_value(x.at(i, coord_size), coord_size);
        const std::int64_t yv = signed_value(y.at(i, coord_size), coord_size);
        // Negative values are tested first, since the unsigned casts would turn them into huge
        // ones.
        if (xv < 0 || yv < 0 || static_cast<std::uint64_t>(xv) >= width || static_cast<std::uint64_t>(yv) >= height) {
            continue;
        }
        // Cells run by frame, then row, then column: with height 4 and width 5, bin 1, y 2, x 3 is
        // cell (1 * 4 + 2) * 5 + 3 = 33.
        float& cell = wf[(bin * height + static_cast<std::uint64_t>(yv)) * width + static_cast<std::uint64_t>(xv)];
        cell = accumulate ? cell + 1.0f : 1.0f;
    }
    // Comparing bytes is fair because cells hold whole counts, which float addition of 1 keeps
    // exact up to 2^24.
    c.check(std::memcmp(frames.data(), want.data(), frames.n) == 0, "frames differ from the binning rule");
    c.digest.add(frames.data(), frames.n);

    // The raster: exact-size output; its cells are only 0 or 1.
    const std::uint64_t bins = 1 + c.rng.below(50);
    // Drawn independently of y_max, so the raster may have fewer or more neurons than there are y
    // values.
    const std::int64_t neurons = 1 + static_cast<std::int64_t>(c.rng.below(500));
    const std::int64_t y_max = k::coord_max(yc, n);
    // y_max + 1 is passed below and would overflow at INT64_MAX, so such a case skips the raster.
    if (y_max < INT64_MAX) {
        Buffer raster(static_cast<std::size_t>(bins) * static_cast<std::size_t>(neurons) * sizeof(float));
        std::memset(raster.data(), 0, raster.n);
        const k::TimeBinning rb = k::TimeBinning::make(k::time_span(tc, n), bins);
        k::fill_raster(tc, rb, xc, yc, n, y_max + 1, k::Raster{reinterpret_cast<float*>(raster.data()), bins, neurons});
        const auto* r = reinterpret_cast<const float*>(raster.data());
        for (std::size_t i = 0; i < raster.n / sizeof(float); ++i) {
            // Checks each cell's value alone; which cells are set enters the digest.
            c.check(r[i] == 0.0f || r[i] == 1.0f, "raster cell other than 0 or 1");
        }
        c.digest.add(raster.data(), raster.n);
    }
}

}  // namespace harness
