// ombrix.io kernels: the time field of a text row as a decimal number in a unit (seconds,
// milliseconds, microseconds or nanoseconds), converted to integer microseconds from its digits.
//
// Pure C++ over bytes: no Python, no NumPy. No binary float is involved anywhere: the digits of
// the field are placed by their decimal weight, those of whole microseconds summed exactly, and
// the first digit below a microsecond (and whether any digit after it is not zero) rounds the
// result to the nearest microsecond, ties to the even one. A field is
//     [+|-] digits [. digits] [(e|E) [+|-] digits]
// with at least one digit before the exponent ("5.", ".5" and "3.811e-03" are numbers, as
// numpy.loadtxt reads them; "inf", "nan", hexadecimal and a thousands separator are not). A
// minus sign before a value that is not zero is a negative time (a fault); "-0.0" is 0.
//
// The fast path takes the common form (up to 16 digits, a point, up to 16 digits; no sign, no
// exponent) from eight-byte words, and divides by the power of ten of the digits below a
// microsecond with a constant divisor (one of 19, chosen once per field by a switch); anything
// else goes to the plain path. Both give the same value and the same rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrix::kernels::csv {

// How the time field is read: integer_us is the strict default (digits only, microseconds);
// the others take a decimal number in their unit.
enum class TimeUnit : std::uint8_t { integer_us, s, ms, us, ns };

// The unit's size in microseconds as a power of ten (s 6, ms 3, us 0, ns -3).
inline int unit_exponent(TimeUnit u) noexcept {
    switch (u) {
        case TimeUnit::s: return 6;
        case TimeUnit::ms: return 3;
        case TimeUnit::ns: return -3;
        default: return 0;
    }
}

inline const char* unit_name(TimeUnit u) noexcept {
    switch (u) {
        case TimeUnit::s: return "s";
        case TimeUnit::ms: return "ms";
        case TimeUnit::us: return "us";
        case TimeUnit::ns: return "ns";
        default: return "us";
    }
}

inline constexpr std::uint64_t pow10_u64[20] = {1ULL,
                                                10ULL,
                                                100ULL,
                                                1000ULL,
                                                10000ULL,
                                                100000ULL,
                                                1000000ULL,
                                                10000000ULL,
                                                100000000ULL,
                                                1000000000ULL,
                                                10000000000ULL,
                                                100000000000ULL,
                                                1000000000000ULL,
                                                10000000000000ULL,
                                                100000000000000ULL,
                                                1000000000000000ULL,
                                                10000000000000000ULL,
                                                100000000000000000ULL,
                                                1000000000000000000ULL,
                                                10000000000000000000ULL};

// What parse_time found besides a value.
enum class TimeResult : std::uint8_t { ok, syntax, range, negative };

// Rounds q + r / 10^d (r < 10^d) to the nearest integer, ties to even: false when q + 1
// overflows. `rounded` is set when r is not zero.
[[gnu::always_inline]] inline bool round_half_even(std::uint64_t& q, std::uint64_t r, std::uint64_t half,
                                                   bool& rounded) noexcept {
    rounded = r != 0;
    if (r > half || (r == half && (q & 1))) {
        if (q == ~std::uint64_t{0}) {
            return false;
        }
        ++q;
    }
    return true;
}

// The field [a, b) as a decimal number in units of 10^scale microseconds, rounded to whole
// microseconds. Sets `rounded` when a digit below a microsecond is not zero.
inline TimeResult parse_time(const unsigned char* a, const unsigned char* b, int scale, std::uint64_t& v,
                             bool& rounded) noexcept {
    rounded = false;
    bool negative = false;
    if (a < b && (*a == '+' || *a == '-')) {
        negative = *a == '-';
        ++a;
    }
    // The mantissa's digits and where its point is.
    const unsigned char* m = a;
    std::int64_t whole = 0, digits = 0;  // digits before the point, digits in all
    bool point = false;
    for (; a < b; ++a) {
        if (*a >= '0' && *a <= '9') {
            ++digits;
            whole += !point;
        } else if (*a == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    const unsigned char* m_end = a;
    if (digits == 0) {
        return TimeResult::syntax;
    }
    std::int64_t exponent = 0;
    if (a < b) {
        if (*a != 'e' && *a != 'E') {
            return TimeResult::syntax;
        }
        ++a;
        bool minus = false;
        if (a < b && (*a == '+' || *a == '-')) {
            minus = *a == '-';
            ++a;
        }
        if (a == b) {
            return TimeResult::syntax;
        }
        for (; a < b; ++a) {
            if (*a < '0' || *a > '9') {
                return TimeResult::syntax;
            }
            if (exponent < 1000000) {  // far beyond any digit count: the value is 0 or too large
                exponent = exponent * 10 + (*a - '0');
            }
        }
        exponent = minus ? -exponent : exponent;
    }
    // Digit i (from 0) weighs 10^(whole - 1 - i + exponent + scale) microseconds.
    const std::int64_t top = whole - 1 + exponent + scale;
    std::uint64_t acc = 0;
    int round_digit = 0;
    bool sticky = false, over = false;
    std::int64_t w = top;
    std::int64_t last_whole = 0;  // the weight of the last digit of whole microseconds
    bool any_whole = false;
    for (const unsigned char* q = m; q < m_end; ++q) {
        if (*q == '.') {
            continue;
        }
        const unsigned d = *q - '0';
        if (w >= 0) {
            if (!over && (__builtin_mul_overflow(acc, 10u, &acc) || __builtin_add_overflow(acc, d, &acc))) {
                over = true;
            }
            last_whole = w;
            any_whole = true;
        } else if (w == -1) {
            round_digit = static_cast<int>(d);
        } else {
            sticky |= d != 0;
        }
        --w;
    }
    if (any_whole && last_whole > 0 && acc != 0) {
        if (last_whole > 19 || __builtin_mul_overflow(acc, pow10_u64[last_whole], &acc)) {
            over = true;
        }
    }
    if (over) {
        return negative ? TimeResult::negative : TimeResult::range;
    }
    const bool nonzero = acc != 0 || round_digit != 0 || sticky;
    if (negative && nonzero) {
        return TimeResult::negative;
    }
    rounded = round_digit != 0 || sticky;
    if (round_digit > 5 || (round_digit == 5 && (sticky || (acc & 1)))) {
        if (acc == ~std::uint64_t{0}) {
            return TimeResult::range;
        }
        ++acc;
    }
    v = acc;
    return TimeResult::ok;
}

// q, r = f / 10^D, f % 10^D with a constant divisor.
template <unsigned D>
[[gnu::always_inline]] inline void split_pow10(std::uint64_t f, std::uint64_t& q, std::uint64_t& r) noexcept {
    constexpr std::uint64_t P = pow10_u64[D];
    q = f / P;
    r = f - q * P;
}

// f / 10^d and its remainder, d from 1 to 19.
[[gnu::always_inline]] inline void split_pow10(std::uint64_t f, unsigned d, std::uint64_t& q,
                                               std::uint64_t& r) noexcept {
    switch (d) {
#define OMBRIX_SPLIT(D) \
    case D: split_pow10<D>(f, q, r); return;
        OMBRIX_SPLIT(1)
        OMBRIX_SPLIT(2)
        OMBRIX_SPLIT(3)
        OMBRIX_SPLIT(4)
        OMBRIX_SPLIT(5)
        OMBRIX_SPLIT(6)
        OMBRIX_SPLIT(7)
        OMBRIX_SPLIT(8)
        OMBRIX_SPLIT(9)
        OMBRIX_SPLIT(10)
        OMBRIX_SPLIT(11)
        OMBRIX_SPLIT(12)
        OMBRIX_SPLIT(13)
        OMBRIX_SPLIT(14)
        OMBRIX_SPLIT(15)
        OMBRIX_SPLIT(16)
        OMBRIX_SPLIT(17)
        OMBRIX_SPLIT(18)
        OMBRIX_SPLIT(19)
#undef OMBRIX_SPLIT
        default:
            q = 0;
            r = f;
            return;
    }
}

// The largest whole part that the fast path scales without a check, per unit exponent 0..6:
// i * 10^scale + 10^scale stays below 2^64.
inline constexpr std::uint64_t fast_whole_limit[7] = {
    ~std::uint64_t{0} - 1, 1844674407370955160ULL, 184467440737095515ULL, 18446744073709550ULL,
    1844674407370954ULL,   184467440737094ULL,     18446744073708ULL};

// The value of a time field in the fast path's form: whole digits `i`, and `k` (0 for no point)
// digits after the point with value `f`, in units of 10^scale microseconds. False when the
// plain path must decide (a whole part too large to scale here, nanoseconds with a fraction).
[[gnu::always_inline]] inline bool scale_time(std::uint64_t i, std::uint64_t f, unsigned k, int scale, std::uint64_t& v,
                                              bool& rounded) noexcept {
    if (scale < 0) {
        if (k) {
            return false;
        }
        std::uint64_t q, r;
        split_pow10(i, static_cast<unsigned>(-scale), q, r);
        v = q;
        return round_half_even(v, r, pow10_u64[-scale] / 2, rounded);
    }
    if (i > fast_whole_limit[scale]) {
        return false;
    }
    const std::uint64_t base = i * pow10_u64[scale];
    if (k <= static_cast<unsigned>(scale)) {
        rounded = false;
        v = base + f * pow10_u64[static_cast<unsigned>(scale) - k];
        return true;
    }
    std::uint64_t q, r;
    const unsigned d = k - static_cast<unsigned>(scale);
    split_pow10(f, d, q, r);
    v = base + q;  // q < 10^scale: no overflow under the limit
    return round_half_even(v, r, pow10_u64[d] / 2, rounded);
}

// Whether a row's time field reads as a decimal number rather than integer microseconds: it
// holds a point or an exponent.
inline bool looks_decimal(std::string_view field) noexcept {
    return field.find_first_of(".eE") != std::string_view::npos;
}

}  // namespace ombrix::kernels::csv
