// ombrix.io kernels: event rows of CSV/text files parsed into records, and records formatted
// as rows.
//
// Pure C++ over bytes: no Python, no NumPy. The parser is resumable: it takes the file in blocks
// of any size, parses the whole lines of each, and carries a row that a block cuts over to the
// next block, so every way of cutting a file gives the same records, line numbers and faults.
//
// What a row is:
//   - a line ends at LF; one CR before it is dropped (CRLF files);
//   - with the separator ',' the fields lie between commas, and blanks (space, tab) around a
//     field are trimmed; with ' ' or '\t' the fields lie between runs of blanks, and blanks at
//     the start and end of the line are ignored;
//   - a line that is empty or holds only blanks is skipped and counted;
//   - a row has exactly the layout's number of fields; t, x, y and p are the columns the layout
//     names, every other column is ignored (its text may be anything);
//   - t is an integer count of microseconds from 0 to 2^64-1 (decimal digits only: a sign, a
//     point or an exponent is a bad row), or, for a layout with a time unit, a decimal number
//     in that unit rounded to whole microseconds (csv_time.hpp); x and y are integers from 0
//     to 65535; p is 0 or 1, -1 or 1 (-1 read as 0), or true/false in any case.
// The first row that breaks any of these is a fault: the parser stops at it and keeps its line
// number and text.
//
// Fast paths take the common form (one separator byte between fields, no blanks, LF or CRLF,
// p as 0, 1 or -1) and read digits eight at a time (SWAR); for the layout t,x,y,p the fields'
// ends come first from 64 bytes at a time (SSE2 compares, or a word-wide formulation of the
// same on other targets). A fast path checks nothing past its form: at anything else it leaves
// the row to the plain path, which splits the line, trims and checks every rule above. All give
// the same record for a row a fast path takes (the kernel harness holds them to a plain
// reading of these rules on files cut anywhere).
//
// faery's CSV writer, checked as a black box (faery 0.7.1: events_stream_from_array(...)
// .to_file("x.csv"), the file's bytes read back), writes the header "t,x@W,y@H,on" (the sensor
// size in the column names) with CRLF line ends, then rows like "10,1,5,1": the header reader
// takes the size after '@' for x and y, and "on" is a name of the p column. faery's reader
// reads the files the formatter writes (tests/test_text.py checks both ways).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "csv_format.hpp"  // IWYU pragma: export
#include "csv_time.hpp"
#include "record.hpp"

namespace ombrix::kernels::csv {

inline constexpr std::size_t max_columns = 64;
// The longest line, line end excluded; a longer one is a fault, so that a file without line
// ends cannot make the carried row grow without bound.
inline constexpr std::size_t max_line = 65536;
// The most bytes of a bad row kept for its message.
inline constexpr std::size_t fault_text_bytes = 160;

enum class Column : std::uint8_t { t, x, y, p, other };

struct Layout {
    char sep = ',';  // ',', ' ' or '\t' (the two blanks split alike)
    std::size_t ncols = 4;
    Column cols[max_columns] = {Column::t, Column::x, Column::y, Column::p};
    TimeUnit time = TimeUnit::integer_us;  // how the t field reads
};

enum class Fault : std::uint8_t {
    none,
    columns,     // another number of fields than the layout's (`found` holds it)
    t_syntax,    // t is not a decimal integer
    t_range,     // t is beyond 2^64-1
    t_negative,  // a decimal t below 0
    x_syntax,
    x_range,  // beyond 65535
    y_syntax,
    y_range,
    p_value,   // p is none of the polarity forms
    too_long,  // the line is longer than max_line bytes
};

inline bool is_blank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }
inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// ---------------------------------------------------------------------------------------------
// Fields, the plain way

// A field of decimal digits as a value up to `top`: 0 when it is one, 1 when it holds anything
// else (or nothing), 2 when its value exceeds `top`.
inline int parse_uint(const unsigned char* a, const unsigned char* b, std::uint64_t top, std::uint64_t& v) noexcept {
    if (a == b) {
        return 1;
    }
    std::uint64_t acc = 0;
    bool over = false;
    for (const unsigned char* q = a; q < b; ++q) {
        if (!is_digit(*q)) {
            return 1;
        }
        if (!over && (__builtin_mul_overflow(acc, 10u, &acc) || __builtin_add_overflow(acc, *q - '0', &acc))) {
            over = true;
        }
    }
    if (over || acc > top) {
        return 2;
    }
    v = acc;
    return 0;
}

// A polarity field: 0 or 1, -1 as 0, true or false in any case; -1 when it is none of them.
inline int parse_polarity(const unsigned char* a, const unsigned char* b) noexcept {
    const std::size_t n = static_cast<std::size_t>(b - a);
    if (n == 1 && (a[0] == '0' || a[0] == '1')) {
        return a[0] - '0';
    }
    if (n == 2 && a[0] == '-' && a[1] == '1') {
        return 0;
    }
    auto same = [&](const char* word) {
        for (std::size_t i = 0; i < n; ++i) {
            if ((a[i] | 0x20) != static_cast<unsigned char>(word[i])) {
                return false;
            }
        }
        return true;
    };
    if (n == 4 && same("true")) {
        return 1;
    }
    if (n == 5 && same("false")) {
        return 0;
    }
    return -1;
}

// Splits the line [a, b) (no line end) into fields at `sep` by the rules above. Calls
// `field(index, begin, end)` for each of the first `most` fields and returns how many there are
// (0 for a blank line).
template <class F>
std::size_t split_fields(const unsigned char* a, const unsigned char* b, char sep, std::size_t most, F&& field) {
    while (a < b && is_blank(*a)) {
        ++a;
    }
    while (b > a && is_blank(b[-1])) {
        --b;
    }
    if (a == b) {
        return 0;
    }
    std::size_t n = 0;
    if (sep == ',') {
        for (;;) {
            const unsigned char* e = a;
            while (e < b && *e != ',') {
                ++e;
            }
            const unsigned char* fa = a;
            const unsigned char* fb = e;
            while (fa < fb && is_blank(*fa)) {
                ++fa;
            }
            while (fb > fa && is_blank(fb[-1])) {
                --fb;
            }
            if (n < most) {
                field(n, fa, fb);
            }
            ++n;
            if (e == b) {
                return n;
            }
            a = e + 1;
        }
    }
    for (;;) {
        const unsigned char* e = a;
        while (e < b && !is_blank(*e)) {
            ++e;
        }
        if (n < most) {
            field(n, a, e);
        }
        ++n;
        while (e < b && is_blank(*e)) {
            ++e;
        }
        if (e == b) {
            return n;
        }
        a = e;
    }
}

struct Row {
    std::uint64_t t = 0;
    std::uint16_t x = 0, y = 0;
    std::uint8_t p = 0;
    bool rounded = false;  // a decimal t had digits below a microsecond
};

// One line [a, b) without its LF (a CR before it is still there), parsed by the rules above.
// Sets `blank` for a line to skip; `found` is the number of fields for a column fault.
inline Fault parse_line(const unsigned char* a, const unsigned char* b, const Layout& layout, Row& row, bool& blank,
                        std::size_t& found) {
    blank = false;
    if (b > a && b[-1] == '\r') {
        --b;
    }
    if (static_cast<std::size_t>(b - a) > max_line) {
        return Fault::too_long;
    }
    Fault fault = Fault::none;
    auto field = [&](std::size_t i, const unsigned char* fa, const unsigned char* fb) {
        if (fault != Fault::none) {
            return;
        }
        std::uint64_t v = 0;
        switch (layout.cols[i]) {
            case Column::t:
                if (layout.time == TimeUnit::integer_us) {
                    if (const int rc = parse_uint(fa, fb, ~std::uint64_t{0}, v)) {
                        fault = rc == 1 ? Fault::t_syntax : Fault::t_range;
                    }
                } else {
                    switch (parse_time(fa, fb, unit_exponent(layout.time), v, row.rounded)) {
                        case TimeResult::ok: break;
                        case TimeResult::syntax: fault = Fault::t_syntax; break;
                        case TimeResult::range: fault = Fault::t_range; break;
                        case TimeResult::negative: fault = Fault::t_negative; break;
                    }
                }
                row.t = v;
                break;
            case Column::x:
                if (const int rc = parse_uint(fa, fb, 0xFFFF, v)) {
                    fault = rc == 1 ? Fault::x_syntax : Fault::x_range;
                }
                row.x = static_cast<std::uint16_t>(v);
                break;
            case Column::y:
                if (const int rc = parse_uint(fa, fb, 0xFFFF, v)) {
                    fault = rc == 1 ? Fault::y_syntax : Fault::y_range;
                }
                row.y = static_cast<std::uint16_t>(v);
                break;
            case Column::p: {
                const int pol = parse_polarity(fa, fb);
                if (pol < 0) {
                    fault = Fault::p_value;
                }
                row.p = static_cast<std::uint8_t>(pol < 0 ? 0 : pol);
                break;
            }
            case Column::other: break;
        }
    };
    const std::size_t n = split_fields(a, b, layout.sep, layout.ncols, field);
    if (n == 0) {
        blank = true;
        return Fault::none;
    }
    if (n != layout.ncols) {
        found = n;
        return Fault::columns;
    }
    return fault;
}

// ---------------------------------------------------------------------------------------------
// Fields, the fast way (SWAR: eight bytes of a field in one 64-bit word)

// The bytes of `w` that are not ASCII digits, as their top bits. Each byte is compared on its
// own: the low seven bits are added to before the top bit joins, so no carry crosses a byte.
[[gnu::always_inline]] inline std::uint64_t non_digits(std::uint64_t w) noexcept {
    const std::uint64_t d = w ^ 0x3030303030303030ULL;  // a digit becomes 0..9
    return (((d & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | d) & 0x8080808080808080ULL;
}

// The value of the first k (1..8) digits of `w`, the first digit in the lowest byte.
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t w, unsigned k) noexcept {
    std::uint64_t d = (w ^ 0x3030303030303030ULL) << (8 * (8 - k));  // right-aligned, zeros before
    d = d * 10 + (d >> 8);                                           // pairs of digits
    d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    return d & 0xFFFFFFFFULL;
}

inline constexpr std::uint64_t pow10_table[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The digits at `q` (1 to 16 of them, read in words that end before `end`): sets v, moves q
// past them. False (for the plain path) for no digit, more than 16 or a read past `end`.
inline bool fast_uint(const unsigned char*& q, const unsigned char* end, std::uint64_t& v) noexcept {
    if (end - q < 8) {
        return false;
    }
    const std::uint64_t w = load_le64(reinterpret_cast<const std::byte*>(q));
    const std::uint64_t m = non_digits(w);
    if (m) {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(m)) / 8;
        if (k == 0) {
            return false;
        }
        v = digits_value(w, k);
        q += k;
        return true;
    }
    if (end - q < 16) {
        return false;
    }
    const std::uint64_t w2 = load_le64(reinterpret_cast<const std::byte*>(q + 8));
    const std::uint64_t m2 = non_digits(w2);
    if (!m2) {
        return false;
    }
    const unsigned k2 = static_cast<unsigned>(__builtin_ctzll(m2)) / 8;
    v = digits_value(w, 8);
    if (k2) {
        v = v * pow10_table[k2] + digits_value(w2, k2);
    }
    q += 8 + k2;
    return true;
}

// A time field at `q` in the fast path's form for a unit of 10^scale microseconds (see
// csv_time.hpp): digits, and optionally a point and more digits, each run read by fast_uint;
// sets v and rounded, moves q past it. False for the plain path.
inline bool fast_time(const unsigned char*& q, const unsigned char* end, int scale, std::uint64_t& v,
                      bool& rounded) noexcept {
    const unsigned char* f = q;
    std::uint64_t whole = 0, frac = 0;
    if (!fast_uint(f, end, whole)) {
        return false;
    }
    unsigned k = 0;
    if (*f == '.') {  // fast_uint stopped inside a word that ends before `end`
        const unsigned char* g = f + 1;
        if (!fast_uint(g, end, frac)) {
            return false;
        }
        k = static_cast<unsigned>(g - f - 1);
        f = g;
    }
    if (!scale_time(whole, frac, k, scale, v, rounded)) {
        return false;
    }
    q = f;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The parser

class Parser {
public:
    Parser() = default;
    // `first_line` is the line number of the first byte fed (2 after a header row).
    Parser(const Layout& layout, std::uint64_t first_line)
        : layout_(layout),
          line_(first_line),
          txyp_(layout.ncols == 4 && layout.cols[0] == Column::t && layout.cols[1] == Column::x &&
                layout.cols[2] == Column::y && layout.cols[3] == Column::p),
          decimal_(layout.time != TimeUnit::integer_us),
          scale_(unit_exponent(layout.time)) {}

    // Parses the rows of the `n` bytes at `data`, after the row carried from the bytes before,
    // into `out` (room for `cap` records). Returns the records written and sets `consumed`: all
    // the bytes (a row they cut is carried), or fewer when `out` is full or at a fault (the
    // fault's line is then not consumed).
    std::size_t feed(const std::byte* data, std::size_t n, std::byte* out, std::size_t cap, std::size_t& consumed) {
        consumed = 0;
        if (fault_ != Fault::none || n == 0) {
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        const unsigned char* const end = p + n;
        std::size_t made = 0;
        if (!carry_.empty() || carrying_) {
            const auto* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', n));
            const std::size_t take = static_cast<std::size_t>((nl ? nl : end) - p);
            if (carry_.size() + take > max_line + 1) {
                // The line is too long whatever follows: its text is the carry and what follows.
                std::string text = carry_;
                text.append(reinterpret_cast<const char*>(p), take < fault_text_bytes ? take : fault_text_bytes);
                set_fault(Fault::too_long, reinterpret_cast<const unsigned char*>(text.data()), text.size());
                return 0;
            }
            if (!nl) {
                carry_.append(reinterpret_cast<const char*>(p), n);
                carrying_ = true;
                consumed = n;
                return 0;
            }
            if (cap == 0) {
                return 0;
            }
            carry_.append(reinterpret_cast<const char*>(p), take);
            const auto* ca = reinterpret_cast<const unsigned char*>(carry_.data());
            if (!plain_row(ca, ca + carry_.size(), out, made)) {
                return 0;
            }
            carry_.clear();
            carrying_ = false;
            ++line_;
            p = nl + 1;
        }
        // The whole lines: every scan of the fast path stops at the last LF at the latest (it is
        // neither a digit nor a separator), so its reads need no other bound than `end`.
        const unsigned char* last = last_lf(p, end);
        if (last) {
            made = rows(p, last, end, out, cap, made);
            if (p <= last) {
                consumed = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(data));
                return made;  // `out` is full or a row is bad
            }
        }
        if (end - p > static_cast<std::ptrdiff_t>(max_line + 1)) {
            consumed = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(data));
            set_fault(Fault::too_long, p, static_cast<std::size_t>(end - p));
            return made;
        }
        carry_.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
        carrying_ = p < end;
        consumed = n;
        return made;
    }

    // The end of the input: the carried row, a last line without a line end, is parsed. Returns
    // the records written (at most one; `cap` must be at least 1). A bad last line that a cut
    // can make (an interrupted copy; see could_be_cut) is no fault: it is dropped and its bytes
    // counted (truncated_bytes), as the binary formats drop a record cut short. A whole row
    // without its line end is an event as any other.
    std::size_t finish(std::byte* out, std::size_t cap) {
        std::size_t made = 0;
        if (fault_ != Fault::none || !carrying_ || cap == 0) {
            return 0;
        }
        const auto* ca = reinterpret_cast<const unsigned char*>(carry_.data());
        if (!plain_row(ca, ca + carry_.size(), out, made)) {
            if (!could_be_cut()) {
                return made;
            }
            fault_ = Fault::none;
            fault_text_.clear();
            truncated_ += carry_.size();
        }
        carry_.clear();
        carrying_ = false;
        ++line_;
        return made;
    }

    // Continues with the state after `piece`: a parser of the same layout that started at line
    // 0 on the bytes right after those this one was fed (from a line start, this one carrying
    // nothing). Its line numbers count on from this one's, its counts add to these, and its
    // fault or carried row become this one's: the state of one parser fed all the bytes. A
    // file cut at line starts is so parsed in pieces, each on its own.
    void follow(const Parser& piece) {
        line_ += piece.line_;
        blank_ += piece.blank_;
        truncated_ += piece.truncated_;
        rounded_ += piece.rounded_;
        carry_ = piece.carry_;
        carrying_ = piece.carrying_;
        fault_ = piece.fault_;
        fault_text_ = piece.fault_text_;
        found_ = piece.found_;
    }

    Fault fault() const noexcept { return fault_; }
    // The bad row's line number and its text (at most fault_text_bytes, without its line end),
    // and for a column fault the number of fields found.
    std::uint64_t fault_line() const noexcept { return line_; }
    const std::string& fault_text() const noexcept { return fault_text_; }
    std::size_t fault_found() const noexcept { return found_; }
    // The number of the next line, and the blank lines skipped so far.
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t blank_lines() const noexcept { return blank_; }
    // The bytes of a last line cut short, dropped by finish().
    std::uint64_t truncated_bytes() const noexcept { return truncated_; }
    // The rows whose decimal time was rounded to a whole microsecond.
    std::uint64_t rounded_rows() const noexcept { return rounded_; }
    // Whether a row cut by the end of the bytes fed is carried.
    bool carrying() const noexcept { return carrying_; }
    const Layout& layout() const noexcept { return layout_; }

private:
    static const unsigned char* last_lf(const unsigned char* p, const unsigned char* end) noexcept {
        for (const unsigned char* q = end; q > p;) {
            --q;
            if (*q == '\n') {
                return q;
            }
        }
        return nullptr;
    }

    // Whether the fault of the carried last line is one that cutting a good row short makes:
    // fewer fields, or a last field that is the start of a value but none (empty, or "-" or
    // "tr" of a polarity). A number cut short is still a number, and a whole row an event.
    bool could_be_cut() const noexcept {
        if (fault_ == Fault::columns) {
            return found_ < layout_.ncols;
        }
        const Column last = layout_.cols[layout_.ncols - 1];
        const bool in_last = (fault_ == Fault::t_syntax && last == Column::t) ||
                             (fault_ == Fault::x_syntax && last == Column::x) ||
                             (fault_ == Fault::y_syntax && last == Column::y) ||
                             (fault_ == Fault::p_value && last == Column::p);
        if (!in_last) {
            return false;
        }
        std::string_view field(carry_);
        if (!field.empty() && field.back() == '\r') {
            field.remove_suffix(1);
        }
        while (!field.empty() && is_blank(static_cast<unsigned char>(field.back()))) {
            field.remove_suffix(1);
        }
        const std::size_t sep = field.find_last_of(layout_.sep == ',' ? "," : " \t");
        field = sep == std::string_view::npos ? field : field.substr(sep + 1);
        while (!field.empty() && is_blank(static_cast<unsigned char>(field.front()))) {
            field.remove_prefix(1);
        }
        if (field.empty() || last != Column::p) {
            return field.empty();
        }
        using namespace std::string_view_literals;
        for (const std::string_view word : {"-1"sv, "true"sv, "false"sv}) {
            bool prefix = field.size() < word.size();
            for (std::size_t i = 0; prefix && i < field.size(); ++i) {
                prefix = (static_cast<unsigned char>(field[i]) | 0x20) == static_cast<unsigned char>(word[i]);
            }
            if (prefix) {
                return true;
            }
        }
        return false;
    }

    static bool ends_field(unsigned char c, unsigned char sep) noexcept {
        return c == sep || c == '\n' || c == '\r' || is_blank(c);
    }

    // Keeps the fault and the text of its line (a longer line is cut to its first bytes, a
    // shorter one loses its CR).
    void set_fault(Fault f, const unsigned char* text, std::size_t n) {
        fault_ = f;
        if (n > fault_text_bytes) {
            n = fault_text_bytes;
        } else if (n && text[n - 1] == '\r') {
            --n;
        }
        fault_text_.assign(reinterpret_cast<const char*>(text), n);
    }

    // The line [a, b) (no LF) by the plain path: true when it gave a record (at out[made]) or was
    // blank, false at a fault.
    bool plain_row(const unsigned char* a, const unsigned char* b, std::byte* out, std::size_t& made) {
        Row row;
        bool blank = false;
        const Fault f = parse_line(a, b, layout_, row, blank, found_);
        if (f != Fault::none) {
            set_fault(f, a, static_cast<std::size_t>(b - a));
            return false;
        }
        if (blank) {
            ++blank_;
        } else {
            store_record(out + made * record_size, row.t, row.x, row.y, row.p);
            rounded_ += row.rounded;
            ++made;
        }
        return true;
    }

    // A field of 1 to 5 digits at q, up to 65535, read in one word; q moves past it. False for
    // the plain path.
    static bool fast_coordinate(const unsigned char*& q, std::uint64_t& v) noexcept {
        const std::uint64_t w = load_le64(reinterpret_cast<const std::byte*>(q));
        const std::uint64_t m = non_digits(w) | (std::uint64_t{0x80} << 40);  // a sixth digit ends it too
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(m)) / 8;
        v = digits_value(w, k ? k : 1);
        q += k;
        return k != 0 && v <= 0xFFFF;
    }

    // The bytes of [q, q + 64) that are `sep` or LF, as bits (bit i for q[i]).
    static std::uint64_t structurals(const unsigned char* q, unsigned char sep) noexcept {
#if OMBRIX_KERNELS_SSE2
        const __m128i s = _mm_set1_epi8(static_cast<char>(sep));
        const __m128i lf = _mm_set1_epi8('\n');
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, s), _mm_cmpeq_epi8(v, lf));
            m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)) & 0xFFFF) << (16 * i);
        }
        return m;
#else
        // Per word: the bytes equal to sep or LF as top bits (exact: no carry crosses a
        // byte), gathered into eight bits by one multiplication (every product term lands on
        // its own bit, so none carries either).
        const std::uint64_t ones = 0x0101010101010101ULL;
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t w = load_le64(reinterpret_cast<const std::byte*>(q + 8 * i));
            const std::uint64_t a = w ^ (ones * sep), b = w ^ (ones * '\n');
            const std::uint64_t za = ~((((a & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | a)) &
                                     0x8080808080808080ULL;
            const std::uint64_t zb = ~((((b & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | b)) &
                                     0x8080808080808080ULL;
            m |= ((((za | zb) >> 7) * 0x0102040810204080ULL) >> 56) << (8 * i);
        }
        return m;
#endif
    }

    // The top bits of the first k (1..8) bytes of a word.
    static std::uint64_t first_bytes(unsigned k) noexcept {
        return k >= 8 ? 0x8080808080808080ULL : 0x8080808080808080ULL & ((std::uint64_t{1} << (8 * k)) - 1);
    }

    // The rows of the layout t,x,y,p from `p`, found from the positions of their separators and
    // line ends: these come from 64 bytes at a time (SSE2 compares), so where each field
    // starts and ends is known before its digits are read, and the rows' fields are read
    // independently of one another instead of one scan after the other. A row is taken when
    // its fields have the lengths of the common form (t 1 to 16 digits, x and y 1 to 5, p 0,
    // 1 or -1, an optional CR) and hold only digits; any other row stops the loop at its
    // start, for the paths after it. Reads stay within 64 bytes of a row's line end, which
    // lies at least that far before `end`.
    // With a time unit (Decimal), t is read by field_time within the field's known bounds.
    template <bool Decimal>
    std::size_t rows_indexed(const unsigned char*& p, const unsigned char* last, const unsigned char* end,
                             std::byte* out, std::size_t cap, std::size_t made) noexcept {
        const unsigned char sep = static_cast<unsigned char>(layout_.sep);
        if (end - p < 128) {
            return made;
        }
        const unsigned char* limit = end - 64;  // the last start of a 64-byte read
        const unsigned char* window = p;
        std::uint64_t bits = structurals(window, sep);
        auto next = [&](const unsigned char*& at) {
            while (bits == 0) {
                window += 64;
                if (window > limit) {
                    return false;
                }
                bits = structurals(window, sep);
            }
            at = window + __builtin_ctzll(bits);
            bits &= bits - 1;
            return true;
        };
        const unsigned char* r = p;
        while (made < cap) {
            const unsigned char *te, *xe, *ye, *pe;
            if (!next(te) || !next(xe) || !next(ye) || !next(pe) || pe > last || end - pe < 72) {
                break;
            }
            const std::size_t lt = static_cast<std::size_t>(te - r);
            const std::size_t lx = static_cast<std::size_t>(xe - te - 1);
            const std::size_t ly = static_cast<std::size_t>(ye - xe - 1);
            const unsigned cr = pe[-1] == '\r';
            const std::size_t lp = static_cast<std::size_t>(pe - ye - 1) - cr;
            const std::uint64_t wt = load_le64(reinterpret_cast<const std::byte*>(r));
            const std::uint64_t wx = load_le64(reinterpret_cast<const std::byte*>(te + 1));
            const std::uint64_t wy = load_le64(reinterpret_cast<const std::byte*>(xe + 1));
            bool ok = *te == sep && *xe == sep && *ye == sep && lt - 1 < (Decimal ? 34 : 16) && lx - 1 < 5 &&
                      ly - 1 < 5 && (non_digits(wx) & first_bytes(static_cast<unsigned>(lx))) == 0 &&
                      (non_digits(wy) & first_bytes(static_cast<unsigned>(ly))) == 0;
            const unsigned char c0 = ye[1];
            const unsigned pol = c0 == '1';
            ok &= (lp == 1 && static_cast<unsigned char>(c0 - '0') < 2) || (lp == 2 && c0 == '-' && ye[2] == '1');
            std::uint64_t t = 0;
            bool rounded = false;
            if constexpr (Decimal) {
                ok &= field_time(r, te, end, wt, t, rounded);
            } else if (lt <= 8) {
                ok &= (non_digits(wt) & first_bytes(static_cast<unsigned>(lt))) == 0;
                t = digits_value(wt, lt - 1 < 8 ? static_cast<unsigned>(lt) : 1);
            } else {
                const std::uint64_t wt2 = load_le64(reinterpret_cast<const std::byte*>(r + 8));
                const unsigned k2 = static_cast<unsigned>(lt - 8) & 15;
                ok &= non_digits(wt) == 0 && (non_digits(wt2) & first_bytes(k2 ? k2 : 1)) == 0;
                t = digits_value(wt, 8) * pow10_table[k2 <= 8 ? k2 : 8] + digits_value(wt2, k2 - 1 < 8 ? k2 : 1);
            }
            const std::uint64_t x = digits_value(wx, lx - 1 < 5 ? static_cast<unsigned>(lx) : 1);
            const std::uint64_t y = digits_value(wy, ly - 1 < 5 ? static_cast<unsigned>(ly) : 1);
            ok &= x <= 0xFFFF && y <= 0xFFFF;
            if (!ok) {
                break;
            }
            store_record(out + made * record_size, t, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                         static_cast<std::uint8_t>(pol));
            rounded_ += rounded;
            ++made;
            ++line_;
            r = pe + 1;
        }
        p = r;
        return made;
    }

    // The rows of the layout t,x,y,p from `p` while at least `fast_reach` bytes remain before
    // the end of the bytes: every read of a row in this form lies within that many bytes of its
    // start (16 of t's digits and its separator, eight-byte reads of x and y at most 17 and 23
    // bytes in, p and CRLF at most 29 to 32), so the reads need no bounds of their own. A row of
    // another form stops the loop and is left to rows().
    // The decimal time field [r, te) whose first word is `wt`, in the form "digits.digits" (1 to
    // 7 digits before the point, 1 to 16 after) or "digits" (1 to 7), read from words at known
    // places (reads end at most 8 bytes past te); anything else by fast_time (reads before
    // `end`), which must end at te. False for the plain path.
    [[gnu::always_inline]] bool field_time(const unsigned char* r, const unsigned char* te, const unsigned char* end,
                                           std::uint64_t wt, std::uint64_t& t, bool& rounded) const noexcept {
        const std::uint64_t m = non_digits(wt);
        const unsigned k = m ? static_cast<unsigned>(__builtin_ctzll(m)) / 8 : 8;
        const std::size_t lt = static_cast<std::size_t>(te - r);
        if (k - 1 < 7 && r[k] == '.' && lt - k - 2 < 16) {
            const unsigned lf = static_cast<unsigned>(lt - k - 1);  // 1 to 16 digits after the point
            const unsigned char* f = r + k + 1;
            const std::uint64_t w1 = load_le64(reinterpret_cast<const std::byte*>(f));
            std::uint64_t frac;
            if (lf <= 8) {
                if (non_digits(w1) & first_bytes(lf)) {
                    return false;
                }
                frac = digits_value(w1, lf);
            } else {
                const std::uint64_t w2 = load_le64(reinterpret_cast<const std::byte*>(f + 8));
                if (non_digits(w1) || (non_digits(w2) & first_bytes(lf - 8))) {
                    return false;
                }
                frac = digits_value(w1, 8) * pow10_table[lf - 8] + digits_value(w2, lf - 8);
            }
            return scale_time(digits_value(wt, k), frac, lf, scale_, t, rounded);
        }
        if (k - 1 < 7 && k == lt) {
            return scale_time(digits_value(wt, k), 0, 0, scale_, t, rounded);
        }
        const unsigned char* q = r;
        return fast_time(q, end, scale_, t, rounded) && q == te;
    }

    // A decimal t (Decimal) takes up to 33 bytes, and its reads lie within 72.
    static constexpr std::ptrdiff_t fast_reach = 40;
    template <bool Decimal>
    std::size_t rows_txyp(const unsigned char*& p, const unsigned char* last, const unsigned char* end, std::byte* out,
                          std::size_t cap, std::size_t made) noexcept {
        const unsigned char sep = static_cast<unsigned char>(layout_.sep);
        const unsigned char* q = p;
        while (q <= last && made < cap && end - q >= (Decimal ? 72 : fast_reach)) {
            std::uint64_t t = 0, x = 0, y = 0;
            bool rounded = false;
            const std::uint64_t w = load_le64(reinterpret_cast<const std::byte*>(q));
            const std::uint64_t m = non_digits(w);
            const unsigned char* f = q;
            if constexpr (Decimal) {
                if (!fast_time(f, end, scale_, t, rounded)) {
                    break;
                }
            } else if (m) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(m)) / 8;
                if (k == 0) {
                    break;
                }
                t = digits_value(w, k);
                f += k;
            } else if (!fast_uint(f, end, t)) {
                break;
            }
            if (*f != sep) {
                break;
            }
            ++f;
            if (!fast_coordinate(f, x) || *f != sep) {
                break;
            }
            ++f;
            if (!fast_coordinate(f, y) || *f != sep) {
                break;
            }
            ++f;
            unsigned pol;
            if (static_cast<unsigned char>(f[0] - '0') < 2) {
                pol = f[0] - '0';
                ++f;
            } else if (f[0] == '-' && f[1] == '1') {
                pol = 0;
                f += 2;
            } else {
                break;
            }
            f += *f == '\r';
            if (*f != '\n') {
                break;
            }
            store_record(out + made * record_size, t, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                         static_cast<std::uint8_t>(pol));
            rounded_ += rounded;
            ++made;
            ++line_;
            q = f + 1;
        }
        p = q;
        return made;
    }

    // The rows from `p` up to the LF at `last`, while `out` has room. Leaves p after the last row
    // taken (at a bad row, or past `last` when all were taken).
    std::size_t rows(const unsigned char*& p, const unsigned char* last, const unsigned char* end, std::byte* out,
                     std::size_t cap, std::size_t made) {
        const unsigned char sep = static_cast<unsigned char>(layout_.sep);
        const std::size_t ncols = layout_.ncols;
        while (p <= last && made < cap) {
            // The layout t,x,y,p takes its own loop; a row it leaves comes here, one at a time.
            if (txyp_) {
                if (decimal_) {
                    made = rows_indexed<true>(p, last, end, out, cap, made);
                    made = rows_txyp<true>(p, last, end, out, cap, made);
                } else {
                    made = rows_indexed<false>(p, last, end, out, cap, made);
                    made = rows_txyp<false>(p, last, end, out, cap, made);
                }
                if (p > last || made == cap) {
                    break;
                }
            }
            const unsigned char* q = p;
            std::uint64_t t = 0, x = 0, y = 0;
            unsigned pol = 0;
            bool ok = true, rounded = false;
            for (std::size_t c = 0; ok && c < ncols; ++c) {
                const unsigned char stop = c + 1 < ncols ? sep : '\n';
                switch (layout_.cols[c]) {
                    case Column::t: ok = decimal_ ? fast_time(q, end, scale_, t, rounded) : fast_uint(q, end, t); break;
                    case Column::x: ok = fast_uint(q, end, x) && x <= 0xFFFF; break;
                    case Column::y: ok = fast_uint(q, end, y) && y <= 0xFFFF; break;
                    case Column::p:
                        if (q[0] == '0' || q[0] == '1') {
                            pol = q[0] - '0';
                            ++q;
                        } else if (q[0] == '-' && q[1] == '1') {
                            q += 2;
                        } else {
                            ok = false;
                        }
                        break;
                    case Column::other:
                        // Text without blanks or separators (an empty field or one with blanks
                        // goes to the plain path, which splits runs of blanks as one).
                        ok = !ends_field(*q, sep);
                        while (!ends_field(*q, sep)) {
                            ++q;
                        }
                        break;
                }
                if (!ok) {
                    break;
                }
                if (stop == '\n' && *q == '\r') {
                    ++q;
                }
                ok = *q == stop;
                ++q;
            }
            if (ok && static_cast<std::size_t>(q - p) <= max_line) {
                store_record(out + made * record_size, t, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                             static_cast<std::uint8_t>(pol));
                rounded_ += rounded;
                ++made;
            } else {
                // Not the fast path's form: the plain path decides, on the whole line.
                q = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(last + 1 - p)));
                if (!plain_row(p, q, out, made)) {
                    return made;
                }
                ++q;
            }
            ++line_;
            p = q;
        }
        return made;
    }

    Layout layout_;
    std::uint64_t line_ = 1;
    bool txyp_ = false;     // the layout is t,x,y,p
    bool decimal_ = false;  // t is a decimal number in a unit
    int scale_ = 0;         // the unit's size in microseconds as a power of ten
    std::uint64_t rounded_ = 0;
    std::uint64_t blank_ = 0;
    std::uint64_t truncated_ = 0;
    std::string carry_;
    bool carrying_ = false;
    Fault fault_ = Fault::none;
    std::string fault_text_;
    std::size_t found_ = 0;
};

}  // namespace ombrix::kernels::csv

// The header row: the columns a first line names.
#include "csv_header.hpp"  // IWYU pragma: export
