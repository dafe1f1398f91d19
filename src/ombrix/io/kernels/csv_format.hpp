// ombrix.io kernels: event records formatted as rows of CSV text, t in a unit of csv_time.hpp.
//
// Pure C++ over bytes: no Python, no NumPy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "csv_time.hpp"
#include "record.hpp"

namespace ombrix::kernels::csv {

// ---------------------------------------------------------------------------------------------
// The formatter

// The most bytes a row takes: 23 bytes of t (20 digits and "000" in nanoseconds, or 20 digits
// and a point in seconds), 5 of x and of y, 1 of p, 3 commas and the LF.
inline constexpr std::size_t max_row_bytes = 23 + 5 + 5 + 1 + 3 + 1;

inline constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of v (at least 1).
inline unsigned decimal_digits(std::uint64_t v) noexcept {
    unsigned n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Writes v in decimal at `o` and returns the end.
inline char* put_uint(char* o, std::uint64_t v) noexcept {
    const unsigned n = decimal_digits(v);
    char* e = o + n;
    char* q = e;
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        q -= 2;
        std::memcpy(q, digit_pairs + 2 * r, 2);
    }
    if (v >= 10) {
        q -= 2;
        std::memcpy(q, digit_pairs + 2 * v, 2);
    } else {
        *--q = static_cast<char>('0' + v);
    }
    return e;
}

// Writes t (us) in the unit: integer microseconds, seconds with six decimals, milliseconds
// with three, or integer nanoseconds; every form exact.
template <TimeUnit U>
inline char* put_time(char* o, std::uint64_t t) noexcept {
    if constexpr (U == TimeUnit::s || U == TimeUnit::ms) {
        constexpr unsigned d = U == TimeUnit::s ? 6 : 3;
        constexpr std::uint64_t P = pow10_u64[d];
        o = put_uint(o, t / P);
        *o++ = '.';
        std::uint64_t r = t % P;
        for (unsigned i = d; i-- > 0;) {
            o[i] = static_cast<char>('0' + r % 10);
            r /= 10;
        }
        return o + d;
    } else if constexpr (U == TimeUnit::ns) {
        o = put_uint(o, t);
        if (t) {
            std::memcpy(o, "000", 3);
            o += 3;
        }
        return o;
    } else {
        return put_uint(o, t);
    }
}

template <TimeUnit U>
inline std::size_t format_rows_in(const std::byte* records, std::size_t n, char* out) noexcept {
    char* o = out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* r = records + i * record_size;
        o = put_time<U>(o, load_le64(r));
        *o++ = ',';
        o = put_uint(o, load_le16(r + 8));
        *o++ = ',';
        o = put_uint(o, load_le16(r + 10));
        *o++ = ',';
        *o++ = r[12] == std::byte{0} ? '0' : '1';
        *o++ = '\n';
    }
    return static_cast<std::size_t>(o - out);
}

// Formats `n` records as rows "t,x,y,p\n" into `out`, which has room for n * max_row_bytes
// bytes, t in the unit (see put_time); p is written as 0 for 0 and 1 otherwise. Returns the
// bytes written.
inline std::size_t format_rows(const std::byte* records, std::size_t n, char* out,
                               TimeUnit unit = TimeUnit::integer_us) noexcept {
    switch (unit) {
        case TimeUnit::s: return format_rows_in<TimeUnit::s>(records, n, out);
        case TimeUnit::ms: return format_rows_in<TimeUnit::ms>(records, n, out);
        case TimeUnit::ns: return format_rows_in<TimeUnit::ns>(records, n, out);
        default: return format_rows_in<TimeUnit::integer_us>(records, n, out);
    }
}

}  // namespace ombrix::kernels::csv
