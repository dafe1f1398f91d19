// ombrix.io kernels: event representations for learning (frames, voxel grids, time surfaces,
// averaged time surfaces, stacked histograms, mean-timestamp images), the time bounds of
// slices, and the columns of event records.
//
// Pure C++ over memory: no Python, no NumPy. The events come through an accessor: the native
// 13-byte records, or four contiguous columns (t as int64 or double; x, y, p as int64) that the
// Python layer makes of any other record type. Every kernel checks each event's pixel against
// the output's sensor and returns the index of the first event outside it (nothing more is
// written), or -1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "record.hpp"

namespace ombrix::kernels::represent {

// The native records: t u64 @0, x u16 @8, y u16 @10, p u8 @12.
struct RecordEvents {
    const std::byte* base;
    std::size_t n;

    std::size_t size() const noexcept { return n; }
    double time(std::size_t i) const noexcept { return static_cast<double>(load_le64(base + record_size * i)); }
    std::int64_t x(std::size_t i) const noexcept { return load_le16(base + record_size * i + 8); }
    std::int64_t y(std::size_t i) const noexcept { return load_le16(base + record_size * i + 10); }
    bool on(std::size_t i) const noexcept { return std::to_integer<std::uint8_t>(base[record_size * i + 12]) != 0; }
};

// Four contiguous columns of one length.
template <class T>
struct ColumnEvents {
    const T* t;
    const std::int64_t* xs;
    const std::int64_t* ys;
    const std::int64_t* ps;
    std::size_t n;

    std::size_t size() const noexcept { return n; }
    double time(std::size_t i) const noexcept { return static_cast<double>(t[i]); }
    std::int64_t x(std::size_t i) const noexcept { return xs[i]; }
    std::int64_t y(std::size_t i) const noexcept { return ys[i]; }
    bool on(std::size_t i) const noexcept { return ps[i] > 0; }
};

// The sensor of an output: width, height and polarity channels (1: every event in channel 0;
// 2: p > 0 in channel 1, the others in channel 0).
struct Sensor {
    std::int64_t w, h, channels;

    std::size_t plane() const noexcept { return static_cast<std::size_t>(w * h); }
    std::size_t pixels() const noexcept { return static_cast<std::size_t>(w * h * channels); }
};

// floor(u) for |u| < 2^62 without the library call that std::floor is on baseline x86-64 (no
// SSE4.1 rounding there); larger values are clamped, which no bin reaches.
inline double floor_of(double u) noexcept {
    if (!(u > -4.0e18 && u < 4.0e18)) {
        return u > 0 ? 4.0e18 : -4.0e18;
    }
    auto b = static_cast<double>(static_cast<std::int64_t>(u));
    return b > u ? b - 1.0 : b;
}

template <class E>
inline bool inside(const E& ev, std::size_t i, const Sensor& s) noexcept {
    const std::int64_t x = ev.x(i), y = ev.y(i);
    return x >= 0 && x < s.w && y >= 0 && y < s.h;
}

// The place of event i in a (channels, h, w) image.
template <class E>
inline std::size_t place(const E& ev, std::size_t i, const Sensor& s) noexcept {
    const std::size_t c = s.channels > 1 && ev.on(i) ? 1 : 0;
    return (c * static_cast<std::size_t>(s.h) + static_cast<std::size_t>(ev.y(i))) * static_cast<std::size_t>(s.w) +
           static_cast<std::size_t>(ev.x(i));
}

// ---------------------------------------------------------------------------------------------
// Slices

// For each of `count` times, the index of the first event whose time is at or after it (the
// times of the events nondecreasing, as slicing assumes): std::lower_bound, by bisection.
template <class E>
void lower_bounds(const E& ev, const double* times, std::size_t count, std::int64_t* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t lo = 0, hi = ev.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (ev.time(mid) < times[k]) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        out[k] = static_cast<std::int64_t>(lo);
    }
}

// ---------------------------------------------------------------------------------------------
// Lazy zeroing: outputs larger than the cache are zeroed a part at a time, just before the events
// that fill it, so that the part is still in the cache when they come (zeroing all of it first
// sends it to memory and brings it back).
template <class T>
struct LazyZero {
    T* base;
    std::size_t part;  // elements of a part (a frame or a time bin)
    std::size_t parts;
    std::size_t done = 0;  // the parts zeroed so far, from the first

    // Part k and all before it are zeroed.
    void upto(std::size_t k) noexcept {
        if (k >= done) {
            std::memset(base + part * done, 0, sizeof(T) * part * (k + 1 - done));
            done = k + 1;
        }
    }
    void all() noexcept {
        if (parts) {
            upto(parts - 1);
        }
    }
};

// Frames: counts (int32) or binary (uint8) of each slice [starts[k], stops[k]), out of shape
// (count, channels, h, w); each frame is zeroed just before it is filled.
template <class E, class T>
std::int64_t frames(const E& ev, const std::int64_t* starts, const std::int64_t* stops, std::size_t count,
                    const Sensor& s, bool binary, T* out) noexcept {
    const std::size_t px = s.pixels();
    for (std::size_t k = 0; k < count; ++k) {
        T* f = out + px * k;
        std::memset(f, 0, sizeof(T) * px);
        for (auto i = static_cast<std::size_t>(starts[k]); i < static_cast<std::size_t>(stops[k]); ++i) {
            if (!inside(ev, i, s)) {
                std::memset(out + px * (k + 1), 0, sizeof(T) * px * (count - k - 1));
                return static_cast<std::int64_t>(i);
            }
            T& v = f[place(ev, i, s)];
            v = binary ? T(1) : static_cast<T>(v + 1);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The bilinear voxel grid (bins, 1, h, w) in float32: event i at the normalised time
// u = bins * (t_i - t_0) / (t_last - t_0) (0 when all times are equal) gives its polarity
// (+1 ON, -1 OFF) times (1 - frac(u)) to bin floor(u) and times frac(u) to the next bin, each
// only where that bin exists. The weights are computed in double, the sums kept in float32.
template <class E>
std::int64_t voxel_grid(const E& ev, std::size_t bins, const Sensor& s, float* out) noexcept {
    const std::size_t plane = s.plane();
    LazyZero<float> zero{out, plane, bins};
    const std::size_t n = ev.size();
    if (n == 0) {
        zero.all();
        return -1;
    }
    const double t0 = ev.time(0);
    const double span = ev.time(n - 1) - t0;
    const double scale = span != 0 ? static_cast<double>(bins) / span : 0.0;
    const auto nb = static_cast<double>(bins);
    const std::size_t last = bins - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (!inside(ev, i, s)) {
            zero.all();
            return static_cast<std::int64_t>(i);
        }
        const double u = (ev.time(i) - t0) * scale;
        // +1 or -1 by arithmetic: a branch on the polarity, which camera events mix at random,
        // would be mispredicted half the time.
        const auto pol = static_cast<double>(2 * static_cast<int>(ev.on(i)) - 1);
        const std::size_t at = static_cast<std::size_t>(ev.y(i) * s.w + ev.x(i));
        if (u >= 0 && u < nb) {
            // The common case: bin floor(u) exists, and floor(u) is the truncation of u.
            const auto k = static_cast<std::int64_t>(u);
            const double frac = u - static_cast<double>(k);
            const auto b = static_cast<std::size_t>(k);
            float* v = out + b * plane + at;
            if (b < last) {
                if (b + 1 >= zero.done) {
                    zero.upto(b + 1);
                }
                v[0] += static_cast<float>(pol * (1.0 - frac));
                v[plane] += static_cast<float>(pol * frac);
            } else {
                zero.upto(last);
                v[0] += static_cast<float>(pol * (1.0 - frac));
            }
            continue;
        }
        // Times before the first, past the last or not a number.
        const double b = floor_of(u);
        const double frac = u - b;
        if (b + 1 >= 0) {
            zero.upto(static_cast<std::size_t>(std::min(b + 1, nb - 1)));
        }
        if (b >= 0 && b < nb) {
            out[static_cast<std::size_t>(b) * plane + at] += static_cast<float>(pol * (1.0 - frac));
        }
        if (b + 1 >= 0 && b + 1 < nb) {
            out[static_cast<std::size_t>(b + 1) * plane + at] += static_cast<float>(pol * frac);
        }
    }
    zero.all();
    return -1;
}

// ---------------------------------------------------------------------------------------------
// exp(z) rounded to float32, for a loop the compiler vectorises: z = k ln2 + r with k an integer
// and |r| <= ln2 / 2, exp(r) by a polynomial of degree 8 in double (relative error below 1e-9),
// times 2^k in double, rounded once to float32. The result is within 1 ulp of float32 of the
// correctly rounded exp(z), including the subnormal range, 0 below it and infinity above
// FLT_MAX; z NaN gives NaN.
inline float exp_to_float(double z) noexcept {
    const double zc = z < -160.0 ? -160.0 : (z > 160.0 ? 160.0 : z);  // past both ends of float32 (NaN stays)
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2_hi = 0x1.62e42fefa39efp-1;
    constexpr double ln2_lo = 0x1.abc9e3b39803fp-56;
    constexpr double shift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    const double ks = zc * log2e + shift;
    const double kd = ks - shift;
    const double r = (zc - kd * ln2_hi) - kd * ln2_lo;
    double p = 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    std::uint64_t kb;
    std::memcpy(&kb, &ks, sizeof kb);
    // 2^k for |k| <= 231: the exponent field (k + 1023) from the low bits of ks.
    const std::uint64_t bits = (kb + 1023u) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const float v = static_cast<float>(p * scale);
    return z == z ? v : static_cast<float>(z);
}

// ---------------------------------------------------------------------------------------------
// Time surfaces: for each frame time T_k (nondecreasing), the events before stops[k] (the
// first event at or after T_k) update the last time of their pixel and channel; the frame is
// exp(-(T_k - last) / tau) where a last time exists, else 0 (exp_to_float of (last - T_k) / tau:
// within 1 ulp of float32). `last` is scratch of channels * h * w doubles.
#if OMBRIX_KERNELS_AVX2
// The AVX2 twin of surface_row's SSE2 pass, four lanes at a time, the same operations (no fused
// multiply-add), so the same bytes; it returns how many elements it did.
template <bool ByRate>
[[gnu::target("avx2")]] std::size_t surface_row_avx2(const double* last, std::size_t px, double now, double rate,
                                                     float* f) noexcept {
    const __m256d vnow = _mm256_set1_pd(now), vrate = _mm256_set1_pd(rate);
    const __m256d vnever = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    const __m256d lo = _mm256_set1_pd(-160.0), hi = _mm256_set1_pd(160.0);
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634074), shift = _mm256_set1_pd(0x1.8p52);
    const __m256d ln2_hi = _mm256_set1_pd(0x1.62e42fefa39efp-1), ln2_lo = _mm256_set1_pd(0x1.abc9e3b39803fp-56);
    const __m256i bias = _mm256_set1_epi64x(1023);
    const double coef[9] = {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
                            1.0 / 6.0,     0.5,          1.0,         1.0};
    std::size_t j = 0;
    for (; j + 4 <= px; j += 4) {
        const __m256d l = _mm256_loadu_pd(last + j);
        const __m256d d = _mm256_sub_pd(l, vnow);
        const __m256d z = ByRate ? _mm256_mul_pd(d, vrate) : _mm256_div_pd(d, vrate);
        const __m256d zc = _mm256_max_pd(_mm256_min_pd(z, hi), lo);
        const __m256d ks = _mm256_add_pd(_mm256_mul_pd(zc, log2e), shift);
        const __m256d kd = _mm256_sub_pd(ks, shift);
        const __m256d r = _mm256_sub_pd(_mm256_sub_pd(zc, _mm256_mul_pd(kd, ln2_hi)), _mm256_mul_pd(kd, ln2_lo));
        __m256d p = _mm256_set1_pd(coef[0]);
        for (int c = 1; c < 9; ++c) {
            p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(coef[c]));
        }
        const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(ks), bias), 52);
        __m256d v = _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
        v = _mm256_blendv_pd(v, z, _mm256_cmp_pd(z, z, _CMP_UNORD_Q));
        v = _mm256_andnot_pd(_mm256_cmp_pd(l, vnever, _CMP_EQ_OQ), v);
        _mm_storeu_ps(f + j, _mm256_cvtpd_ps(v));
    }
    return j;
}
#endif

// One frame of a time surface: f[j] = exp_to_float((last[j] - now) * rate) (ByRate) or
// exp_to_float((last[j] - now) / rate), 0 where last[j] is -infinity (no event). The SSE2 pass
// does the same operations two lanes at a time, so it gives the same bytes.
template <bool ByRate>
void surface_row(const double* last, std::size_t px, double now, double rate, float* f) noexcept {
    const double never = -std::numeric_limits<double>::infinity();
    std::size_t j = 0;
#if OMBRIX_KERNELS_AVX2
    if (avx2_usable()) {
        j = surface_row_avx2<ByRate>(last, px, now, rate, f);
    }
#endif
#if OMBRIX_KERNELS_SSE2
    const __m128d vnow = _mm_set1_pd(now), vrate = _mm_set1_pd(rate), vnever = _mm_set1_pd(never);
    const __m128d lo = _mm_set1_pd(-160.0), hi = _mm_set1_pd(160.0);
    const __m128d log2e = _mm_set1_pd(1.4426950408889634074), shift = _mm_set1_pd(0x1.8p52);
    const __m128d ln2_hi = _mm_set1_pd(0x1.62e42fefa39efp-1), ln2_lo = _mm_set1_pd(0x1.abc9e3b39803fp-56);
    const __m128i bias = _mm_set1_epi64x(1023);
    const double coef[9] = {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
                            1.0 / 6.0,     0.5,          1.0,         1.0};
    for (; j + 2 <= px; j += 2) {
        const __m128d l = _mm_loadu_pd(last + j);
        const __m128d d = _mm_sub_pd(l, vnow);
        const __m128d z = ByRate ? _mm_mul_pd(d, vrate) : _mm_div_pd(d, vrate);
        // The clamp as the scalar's: NaN passes through min and max as their second operand,
        // and is put back at the end.
        const __m128d zc = _mm_max_pd(_mm_min_pd(z, hi), lo);
        const __m128d ks = _mm_add_pd(_mm_mul_pd(zc, log2e), shift);
        const __m128d kd = _mm_sub_pd(ks, shift);
        const __m128d r = _mm_sub_pd(_mm_sub_pd(zc, _mm_mul_pd(kd, ln2_hi)), _mm_mul_pd(kd, ln2_lo));
        __m128d p = _mm_set1_pd(coef[0]);
        for (int c = 1; c < 9; ++c) {
            p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(coef[c]));
        }
        const __m128i bits = _mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(ks), bias), 52);
        __m128d v = _mm_mul_pd(p, _mm_castsi128_pd(bits));
        const __m128d nan = _mm_cmpunord_pd(z, z);
        v = _mm_or_pd(_mm_and_pd(nan, z), _mm_andnot_pd(nan, v));
        v = _mm_andnot_pd(_mm_cmpeq_pd(l, vnever), v);
        _mm_storel_pi(reinterpret_cast<__m64*>(f + j), _mm_cvtpd_ps(v));
    }
#endif
    for (; j < px; ++j) {
        const double l = last[j];
        const float v = exp_to_float(ByRate ? (l - now) * rate : (l - now) / rate);
        f[j] = l == never ? 0.0f : v;
    }
}

template <class E>
std::int64_t time_surfaces(const E& ev, const double* times, const std::int64_t* stops, std::size_t count, double tau,
                           const Sensor& s, float* out, double* last) noexcept {
    const std::size_t px = s.pixels();
    const double never = -std::numeric_limits<double>::infinity();
    std::fill(last, last + px, never);
    // A product by 1 / tau where that is a normal number (a subnormal tau would make it infinite).
    const double rate = 1.0 / tau;
    const bool by_rate = std::isnormal(rate);
    std::size_t i = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto stop = static_cast<std::size_t>(stops[k]);
        for (; i < stop; ++i) {
            if (!inside(ev, i, s)) {
                return static_cast<std::int64_t>(i);
            }
            last[place(ev, i, s)] = ev.time(i);
        }
        float* f = out + px * k;
        const double now = times[k];
        if (by_rate) {
            surface_row<true>(last, px, now, rate, f);
        } else {
            surface_row<false>(last, px, now, tau, f);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Averaged time surfaces (histograms of averaged time surfaces): the sensor is cut into cells
// of `cell` pixels a side (row by row, the last ones cut short); for each cell and channel, every
// event's local surface (size x size, odd, centred on it) sums decay(t_i - t_j) over itself
// (1 at the centre) and the earlier events j of the same cell and channel with
// t_i - t_j < window whose pixel lies within the surface, at the offset (y_j - y_i, x_j - x_i);
// the cell's histogram is the mean of its events' surfaces (zero without events). decay:
// exp(-d / tau), or linear 1 - d / (3 tau). out: (cells, channels, size, size), float32; the
// sums are kept in double.
template <class E>
std::int64_t averaged_time_surfaces(const E& ev, std::int64_t cell, std::int64_t size, double window, double tau,
                                    bool linear, const Sensor& s, float* out) {
    const std::int64_t gw = (s.w + cell - 1) / cell, gh = (s.h + cell - 1) / cell;
    const auto groups = static_cast<std::size_t>(gw * gh * s.channels);
    const auto area = static_cast<std::size_t>(size * size);
    const std::size_t n = ev.size();
    // The events of each cell and channel, in their order: a counting sort.
    std::vector<std::uint64_t> begin(groups + 1, 0);
    std::vector<std::uint32_t> group_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!inside(ev, i, s)) {
            std::memset(out, 0, sizeof(float) * groups * area);
            return static_cast<std::int64_t>(i);
        }
        const std::int64_t c = s.channels > 1 && ev.on(i) ? 1 : 0;
        const std::int64_t g = ((ev.y(i) / cell) * gw + ev.x(i) / cell) * s.channels + c;
        group_of[i] = static_cast<std::uint32_t>(g);
        ++begin[static_cast<std::size_t>(g) + 1];
    }
    for (std::size_t g = 0; g < groups; ++g) {
        begin[g + 1] += begin[g];
    }
    std::vector<std::uint64_t> order(n);
    {
        std::vector<std::uint64_t> fill(begin.begin(), begin.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            order[fill[group_of[i]]++] = i;
        }
    }
    const std::int64_t r = size / 2;
    std::vector<double> sum(area);
    for (std::size_t g = 0; g < groups; ++g) {
        std::fill(sum.begin(), sum.end(), 0.0);
        const std::size_t lo = begin[g], hi = begin[g + 1];
        std::size_t first = lo;  // the oldest event that may still lie within the window
        for (std::size_t a = lo; a < hi; ++a) {
            const std::size_t i = order[a];
            const double ti = ev.time(i);
            const std::int64_t xi = ev.x(i), yi = ev.y(i);
            while (first < a && !(ti - ev.time(order[first]) < window)) {
                ++first;
            }
            sum[static_cast<std::size_t>(r * size + r)] += 1.0;
            for (std::size_t b = first; b < a; ++b) {
                const std::size_t j = order[b];
                const double d = ti - ev.time(j);
                if (!(d < window)) {
                    continue;  // times out of order: only the window counts
                }
                const std::int64_t dx = ev.x(j) - xi, dy = ev.y(j) - yi;
                if (dx < -r || dx > r || dy < -r || dy > r) {
                    continue;
                }
                sum[static_cast<std::size_t>((dy + r) * size + dx + r)] += linear ? 1.0 - d / (3.0 * tau)
                                                                                  : std::exp(-d / tau);
            }
        }
        const double events = static_cast<double>(hi - lo);
        // Output order (cell, channel): the group index is cell * channels + channel.
        float* h = out + g * area;
        for (std::size_t k = 0; k < area; ++k) {
            h[k] = events > 0 ? static_cast<float>(sum[k] / events) : 0.0f;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Stacked histograms: (bins, channels, h, w) uint8 counts, clipped at `cutoff` (<= 255), of
// the events with t0 <= t < t_end in bin floor(bins * (t - t0) / (t_end - t0)).
template <class E>
std::int64_t stacked_histogram(const E& ev, std::size_t bins, double t0, double t_end, unsigned cutoff, const Sensor& s,
                               std::uint8_t* out) noexcept {
    const std::size_t px = s.pixels();
    LazyZero<std::uint8_t> zero{out, px, bins};
    const double span = t_end - t0;
    const auto nb = static_cast<double>(bins);
    for (std::size_t i = 0, n = ev.size(); i < n; ++i) {
        if (!inside(ev, i, s)) {
            zero.all();
            return static_cast<std::int64_t>(i);
        }
        const double t = ev.time(i);
        if (!(t >= t0 && t < t_end)) {
            continue;
        }
        double b = floor_of((t - t0) * nb / span);
        b = std::min(b, nb - 1);
        const auto k = static_cast<std::size_t>(b);
        zero.upto(k);
        std::uint8_t& v = out[k * px + place(ev, i, s)];
        if (v < cutoff) {
            ++v;
        }
    }
    zero.all();
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Mean-timestamp images: (channels, h, w) float32, the mean of t - t0 over each pixel's events
// (0 without events), summed in double. `sums` is scratch of 2 * channels * h * w doubles: each
// pixel's sum and count side by side, so that an event touches one cache line.
template <class E>
std::int64_t mean_timestamps(const E& ev, double t0, const Sensor& s, float* out, double* sums) noexcept {
    const std::size_t px = s.pixels();
    std::fill(sums, sums + 2 * px, 0.0);
    for (std::size_t i = 0, n = ev.size(); i < n; ++i) {
        if (!inside(ev, i, s)) {
            std::memset(out, 0, sizeof(float) * px);
            return static_cast<std::int64_t>(i);
        }
        double* at = sums + 2 * place(ev, i, s);
        at[0] += ev.time(i) - t0;
        at[1] += 1.0;
    }
    for (std::size_t j = 0; j < px; ++j) {
        const double c = sums[2 * j + 1];
        out[j] = c > 0 ? static_cast<float>(sums[2 * j] / c) : 0.0f;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Columns of records: t (uint64), x, y (uint16) and p (uint8) of n native records.
inline void deinterleave(const std::byte* records, std::size_t n, std::uint64_t* t, std::uint16_t* x, std::uint16_t* y,
                         std::uint8_t* p) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* r = records + record_size * i;
        t[i] = load_le64(r);
        const std::uint32_t xy = load_le32(r + 8);
        x[i] = static_cast<std::uint16_t>(xy);
        y[i] = static_cast<std::uint16_t>(xy >> 16);
        p[i] = std::to_integer<std::uint8_t>(r[12]);
    }
}

}  // namespace ombrix::kernels::represent
