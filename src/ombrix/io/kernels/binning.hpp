// ombrix.io kernels: time binning, frame stacks and spike rasters.
//
// Pure C++ over strided columns of bytes: no Python, no NumPy. The event fields are read in
// place through their byte strides (the records are packed, so the 8-byte times are unaligned
// and go through memcpy); the caller hands columns of one of a few little-endian kinds and
// casts anything else to one of them first.
//
// Time binning: with t_min and t_max the smallest and largest time, range = max(t_max - t_min,
// 1) and n bins, an event at time t falls into bin min(floor((t - t_min) * n / range), n - 1).
// The product is formed exactly (in 128 bits when range * n does not fit in 64), so the rule
// holds for every span and bin count; the end point t_max lands in the last bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "record.hpp"

namespace ombrix::kernels {

__extension__ typedef unsigned __int128 uint128;

// How a column's elements are stored. All kinds are little-endian.
enum class TimeKind : std::uint8_t {
    U64,  // unsigned 64-bit times
    I64,  // signed 64-bit times
    Bin,  // signed 64-bit bin numbers, already binned by the caller (clipped again here)
};

enum class CoordKind : std::uint8_t {
    U16,  // unsigned 16-bit coordinates (the event record's own x and y)
    I64,  // signed 64-bit coordinates
};

struct TimeColumn {
    const std::byte* data;
    std::ptrdiff_t stride;
    TimeKind kind;
};

struct CoordColumn {
    const std::byte* data;
    std::ptrdiff_t stride;
    CoordKind kind;
};

namespace detail {

// Times as order-preserving unsigned keys: a signed time has its sign bit flipped, so keys
// compare like the times and the difference of two keys is the exact difference of the
// times (it always fits in 64 unsigned bits).
template <TimeKind K>
inline std::uint64_t time_key(const std::byte* p) noexcept {
    const std::uint64_t v = load_le64(p);
    if constexpr (K == TimeKind::I64) {
        return v ^ (std::uint64_t{1} << 63);
    } else {
        return v;
    }
}

template <CoordKind K>
inline std::int64_t coord(const std::byte* p) noexcept {
    if constexpr (K == CoordKind::U16) {
        return load_le16(p);
    } else {
        return static_cast<std::int64_t>(load_le64(p));
    }
}

// Element i of a column of either kind (for the mixed and 64-bit paths).
inline std::int64_t coord_at(CoordColumn c, std::ptrdiff_t i) noexcept {
    const std::byte* p = c.data + i * c.stride;
    return c.kind == CoordKind::U16 ? coord<CoordKind::U16>(p) : coord<CoordKind::I64>(p);
}

}  // namespace detail

// Division of 64-bit numbers by one divisor fixed per call, by a multiply and shifts instead
// of the divide instruction (which costs tens of cycles an event). The multiplier is the
// "round-up" method of Granlund and Montgomery as libdivide computes it: for a divisor d that
// is not a power of two, with l = floor(log2 d), m = floor(2^(64 + l) / d) + 1 gives
// floor(n / d) = mulhi(m, n) >> l when that power is precise enough, and otherwise one more
// bit of multiplier is used through the "add" form ((n - q) / 2 + q) >> l. Exact for every
// 64-bit n.
class DivU64 {
public:
    explicit DivU64(std::uint64_t d) noexcept {
        const int l = 63 - __builtin_clzll(d);
        if ((d & (d - 1)) == 0) {
            magic_ = 0;
            shift_ = l;
            return;
        }
        const uint128 num = static_cast<uint128>(1) << (64 + l);
        std::uint64_t m = static_cast<std::uint64_t>(num / d);
        const std::uint64_t rem = static_cast<std::uint64_t>(num % d);
        const std::uint64_t e = d - rem;
        if (e < (std::uint64_t{1} << l)) {
            add_ = false;
        } else {
            m += m;
            const std::uint64_t twice_rem = rem + rem;
            if (twice_rem >= d || twice_rem < rem) {
                m += 1;
            }
            add_ = true;
        }
        magic_ = m + 1;
        shift_ = l;
    }

    std::uint64_t operator()(std::uint64_t n) const noexcept {
        if (magic_ == 0) {
            return n >> shift_;
        }
        const auto q = static_cast<std::uint64_t>((static_cast<uint128>(magic_) * n) >> 64);
        if (add_) {
            return (((n - q) >> 1) + q) >> shift_;
        }
        return q >> shift_;
    }

private:
    std::uint64_t magic_;
    int shift_;
    bool add_ = false;
};

// The remainder of 32-bit numbers by one divisor fixed per call (Lemire's direct computation:
// with M = ceil(2^64 / d), n mod d = mulhi(M * n mod 2^64, d); exact for all 32-bit n and d).
class ModU32 {
public:
    explicit ModU32(std::uint32_t d) noexcept : d_(d), m_(UINT64_MAX / d + 1) {}

    std::uint32_t operator()(std::uint32_t n) const noexcept {
        const std::uint64_t low = m_ * n;
        return static_cast<std::uint32_t>((static_cast<uint128>(low) * d_) >> 64);
    }

private:
    std::uint64_t d_;
    std::uint64_t m_;
};

// The smallest and largest time key of a column (not meaningful for TimeKind::Bin).
struct TimeSpan {
    std::uint64_t min_key;
    std::uint64_t max_key;
};

// `n` must be at least 1.
inline TimeSpan time_span(TimeColumn t, std::size_t n) noexcept {
    auto scan = [&]<TimeKind K>() {
        std::uint64_t lo = detail::time_key<K>(t.data);
        std::uint64_t hi = lo;
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t k = detail::time_key<K>(t.data + static_cast<std::ptrdiff_t>(i) * t.stride);
            lo = k < lo ? k : lo;
            hi = k > hi ? k : hi;
        }
        return TimeSpan{lo, hi};
    };
    return t.kind == TimeKind::I64 ? scan.template operator()<TimeKind::I64>()
                                   : scan.template operator()<TimeKind::U64>();
}

// The largest coordinate of a column; `n` must be at least 1.
inline std::int64_t coord_max(CoordColumn c, std::size_t n) noexcept {
    auto scan = [&]<CoordKind K>() {
        std::int64_t hi = detail::coord<K>(c.data);
        for (std::size_t i = 1; i < n; ++i) {
            const std::int64_t v = detail::coord<K>(c.data + static_cast<std::ptrdiff_t>(i) * c.stride);
            hi = v > hi ? v : hi;
        }
        return hi;
    };
    return c.kind == CoordKind::I64 ? scan.template operator()<CoordKind::I64>()
                                    : scan.template operator()<CoordKind::U16>();
}

// The binning rule for one call.
struct TimeBinning {
    std::uint64_t origin;  // the key of t_min
    std::uint64_t range;   // max(t_max - t_min, 1)
    std::uint64_t n;       // number of bins, at least 1
    bool wide;             // range * n does not fit in 64 bits
    DivU64 by_range;       // division by range

    // The rule for bins that the caller computed itself (TimeKind::Bin).
    static TimeBinning given(std::uint64_t n_bins) noexcept { return TimeBinning{0, 1, n_bins, false, DivU64(1)}; }

    static TimeBinning make(TimeSpan span, std::uint64_t n_bins) noexcept {
        const std::uint64_t diff = span.max_key - span.min_key;
        const std::uint64_t range = diff < 1 ? 1 : diff;
        const bool wide = static_cast<uint128>(range) * n_bins > UINT64_MAX;
        return TimeBinning{span.min_key, range, n_bins, wide, DivU64(range)};
    }

    // The bin of time key `key`. Every key lies between origin and origin + range (or equals
    // origin when range is the stand-in 1), so (key - origin) * n / range <= n and the
    // 64-bit product is exact whenever range * n fits.
    template <bool Wide>
    std::uint64_t bin(std::uint64_t key) const noexcept {
        const std::uint64_t d = key - origin;
        std::uint64_t q;
        if constexpr (Wide) {
            q = static_cast<std::uint64_t>(static_cast<uint128>(d) * n / range);
        } else {
            q = by_range(d * n);
        }
        return q < n ? q : n - 1;
    }
};

// The frame stack being filled: C order (n_frames, height, width) float32, zero on entry.
struct FrameStack {
    float* data;
    std::uint64_t n_frames;
    std::uint64_t height;
    std::uint64_t width;
};

// The spike raster being filled: C order (time_bins, n_neurons) float32, zero on entry.
struct Raster {
    float* data;
    std::uint64_t time_bins;
    std::int64_t n_neurons;  // at least 1
};

namespace detail {

// The bin of event i, 0 .. b.n - 1, for one kind of time column and one width of product.
template <TimeKind K, bool Wide>
struct BinOf {
    TimeColumn t;
    TimeBinning b;

    std::uint64_t operator()(std::size_t i) const noexcept {
        const std::byte* p = t.data + static_cast<std::ptrdiff_t>(i) * t.stride;
        if constexpr (K == TimeKind::Bin) {
            const auto v = static_cast<std::int64_t>(load_le64(p));
            const std::uint64_t bin = v < 0 ? 0 : static_cast<std::uint64_t>(v);
            return bin < b.n ? bin : b.n - 1;
        } else {
            return b.template bin<Wide>(time_key<K>(p));
        }
    }
};

// Calls f with the BinOf for the column's kind and the binning's width.
template <class F>
inline void with_bin_of(TimeColumn t, const TimeBinning& b, F&& f) noexcept {
    switch (t.kind) {
        case TimeKind::Bin: f(BinOf<TimeKind::Bin, false>{t, b}); break;
        case TimeKind::I64: b.wide ? f(BinOf<TimeKind::I64, true>{t, b}) : f(BinOf<TimeKind::I64, false>{t, b}); break;
        case TimeKind::U64: b.wide ? f(BinOf<TimeKind::U64, true>{t, b}) : f(BinOf<TimeKind::U64, false>{t, b}); break;
    }
}

// Applies `update` to cells[c] for every event i for which cell_of(i, c) returns true, in
// event order. The cells of a block of events are found and their cache lines prefetched
// before any cell of the block is touched, so the cache misses of a block overlap instead of
// each read-modify-write waiting for its own; on a stack much larger than the cache this
// makes the scatter several times faster. The block is the only extra memory.
template <class CellOf, class Update>
inline void scatter(std::size_t n, float* cells, CellOf&& cell_of, Update&& update) noexcept {
    constexpr std::size_t block = 128;
    std::uint64_t pending[block];
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t end = n - start < block ? n : start + block;
        std::size_t m = 0;
        for (std::size_t i = start; i < end; ++i) {
            std::uint64_t c = 0;
            const bool keep = cell_of(i, c);
            c = keep ? c : 0;
            __builtin_prefetch(cells + c, 1);
            pending[m] = c;
            m += keep;
        }
        for (std::size_t j = 0; j < m; ++j) {
            update(cells[pending[j]]);
        }
    }
}

// K is CoordKind::U16 when both columns are 16-bit; otherwise each column is read by its own
// kind.
template <CoordKind K, bool Accumulate>
inline void fill_frames_as(TimeColumn t, const TimeBinning& b, CoordColumn x, CoordColumn y, std::size_t n,
                           FrameStack out) noexcept {
    const std::uint64_t plane = out.height * out.width;
    auto update = [](float& cell) {
        if constexpr (Accumulate) {
            // float32 addition, so a count stops growing at 2^24 like repeated += 1.0.
            cell = cell + 1.0f;
        } else {
            cell = 1.0f;
        }
    };
    with_bin_of(t, b, [&](auto bin_of) {
        scatter(
            n, out.data,
            [&](std::size_t i, std::uint64_t& c) {
                const auto off = static_cast<std::ptrdiff_t>(i);
                // A negative coordinate becomes a huge unsigned one, so one compare per axis drops
                // everything outside 0 .. size - 1.
                std::uint64_t xv, yv;
                if constexpr (K == CoordKind::U16) {
                    xv = load_le16(x.data + off * x.stride);
                    yv = load_le16(y.data + off * y.stride);
                } else {
                    xv = static_cast<std::uint64_t>(coord_at(x, off));
                    yv = static_cast<std::uint64_t>(coord_at(y, off));
                }
                const bool inside = xv < out.width && yv < out.height;
                c = bin_of(i) * plane + yv * out.width + xv;
                return inside;
            },
            update);
    });
}

template <CoordKind K>
inline void fill_raster_as(TimeColumn t, const TimeBinning& b, CoordColumn x, CoordColumn y, std::size_t n,
                           std::int64_t height, Raster out) noexcept {
    const auto width = static_cast<std::uint64_t>(out.n_neurons);
    auto mark = [](float& cell) { cell = 1.0f; };
    if constexpr (K == CoordKind::U16) {
        // x * height + y stays below 2^32 for 16-bit coordinates (height <= 65536), so the
        // neuron id is a non-negative 32-bit remainder when n_neurons fits in 32 bits too.
        if (out.n_neurons <= UINT32_MAX && height >= 0 && height <= 65536) {
            const auto h = static_cast<std::uint32_t>(height);
            const ModU32 mod(static_cast<std::uint32_t>(out.n_neurons));
            with_bin_of(t, b, [&](auto bin_of) {
                scatter(
                    n, out.data,
                    [&](std::size_t i, std::uint64_t& c) {
                        const auto off = static_cast<std::ptrdiff_t>(i);
                        const std::uint32_t xv = load_le16(x.data + off * x.stride);
                        const std::uint32_t yv = load_le16(y.data + off * y.stride);
                        c = bin_of(i) * width + mod(xv * h + yv);
                        return true;
                    },
                    mark);
            });
            return;
        }
    }
    // The id is (x * height + y) mod n_neurons in signed 64-bit arithmetic that wraps on
    // overflow, with the floor modulo (result 0 .. n_neurons - 1).
    const auto h = static_cast<std::uint64_t>(height);
    with_bin_of(t, b, [&](auto bin_of) {
        scatter(
            n, out.data,
            [&](std::size_t i, std::uint64_t& c) {
                const auto off = static_cast<std::ptrdiff_t>(i);
                const auto xv = static_cast<std::uint64_t>(coord_at(x, off));
                const auto yv = static_cast<std::uint64_t>(coord_at(y, off));
                const auto s = static_cast<std::int64_t>(xv * h + yv);
                std::int64_t r = s % out.n_neurons;
                r += r < 0 ? out.n_neurons : 0;
                c = bin_of(i) * width + static_cast<std::uint64_t>(r);
                return true;
            },
            mark);
    });
}

}  // namespace detail

// Counts (accumulate) or marks (1.0) each event inside the sensor in its frame; events with x
// outside 0 .. width - 1 or y outside 0 .. height - 1 are dropped. `b.n` equals the number of
// frames, `n` the number of events.
inline void fill_frames(TimeColumn t, const TimeBinning& b, CoordColumn x, CoordColumn y, std::size_t n, FrameStack out,
                        bool accumulate) noexcept {
    if (x.kind == CoordKind::U16 && y.kind == CoordKind::U16) {
        accumulate ? detail::fill_frames_as<CoordKind::U16, true>(t, b, x, y, n, out)
                   : detail::fill_frames_as<CoordKind::U16, false>(t, b, x, y, n, out);
    } else {
        accumulate ? detail::fill_frames_as<CoordKind::I64, true>(t, b, x, y, n, out)
                   : detail::fill_frames_as<CoordKind::I64, false>(t, b, x, y, n, out);
    }
}

// Marks 1.0 at (bin, neuron) for every event; neuron = (x * height + y) mod n_neurons with
// `height` the caller's folding height (the largest y plus one).
inline void fill_raster(TimeColumn t, const TimeBinning& b, CoordColumn x, CoordColumn y, std::size_t n,
                        std::int64_t height, Raster out) noexcept {
    if (x.kind == CoordKind::U16 && y.kind == CoordKind::U16) {
        detail::fill_raster_as<CoordKind::U16>(t, b, x, y, n, height, out);
    } else {
        detail::fill_raster_as<CoordKind::I64>(t, b, x, y, n, height, out);
    }
}

}  // namespace ombrix::kernels
