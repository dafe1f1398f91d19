// The CSV/text kernels: seeded files of event rows (every form of row the parser takes, and
// rows broken in every way it refuses) parsed whole, parsed in pieces cut anywhere, and cut at
// line starts into pieces parsed apart and joined (as a read on threads does), each piece in a
// buffer of exactly its size, against a plain reading of the same rules written here; header
// rows against the column rules; the formatter against snprintf and back through the parser.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "kernels/csv.hpp"

namespace csv = ombrix::kernels::csv;

namespace harness {
namespace {

struct Parsed {
    std::vector<std::uint8_t> records;
    csv::Fault fault = csv::Fault::none;
    std::uint64_t line = 0;  // the fault's line
    std::string text;        // the fault's text
    std::size_t found = 0;   // fields of a column fault
    std::uint64_t blank = 0;
    std::uint64_t truncated = 0;  // the bytes of a last line cut short, dropped
    std::uint64_t rounded = 0;    // rows whose decimal time was rounded
    bool operator==(const Parsed&) const = default;
};

// Writes the 13 bytes little-endian by shifts, without the kernel's own store function, so a
// mistake there cannot hide on both sides. For x = 300 the bytes are 0x2C, 0x01. Bits of x and y
// above 16, and of p above 8, are dropped.
void put_record(std::vector<std::uint8_t>& out, std::uint64_t t, unsigned x, unsigned y, unsigned p) {
    std::uint8_t r[13];
    for (int i = 0; i < 8; ++i) {
        r[i] = static_cast<std::uint8_t>(t >> (8 * i));
    }
    r[8] = static_cast<std::uint8_t>(x);
    r[9] = static_cast<std::uint8_t>(x >> 8);
    r[10] = static_cast<std::uint8_t>(y);
    r[11] = static_cast<std::uint8_t>(y >> 8);
    r[12] = static_cast<std::uint8_t>(p);
    out.insert(out.end(), r, r + 13);
}

// ---------------------------------------------------------------------------------------------
// The plain reading: lines, fields and values by the rules, one step at a time.

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && blank(s[a]))
        ++a;
    while (b > a && blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

std::vector<std::string> fields_of(const std::string& line, char sep) {
    std::vector<std::string> out;
    const std::string s = trim(line);
    if (s.empty()) {
        return out;
    }
    if (sep == ',') {
        std::size_t at = 0;
        for (;;) {
            const std::size_t e = s.find(',', at);
            out.push_back(trim(s.substr(at, e == std::string::npos ? std::string::npos : e - at)));
            if (e == std::string::npos)
                break;
            at = e + 1;
        }
        return out;
    }
    std::string cur;
    for (char c : s) {
        if (blank(c)) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// 0 a value, 1 not digits, 2 beyond top.
int number(const std::string& s, unsigned __int128 top, std::uint64_t& v) {
    if (s.empty())
        return 1;
    unsigned __int128 acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return 1;
        if (acc <= top)
            acc = acc * 10 + static_cast<unsigned>(c - '0');
    }
    if (acc > top)
        return 2;
    v = static_cast<std::uint64_t>(acc);
    return 0;
}

// A decimal time in units of 10^scale microseconds, by strings: the digits without their
// leading zeros, split at the microsecond into a whole part and the digits below, the first of
// these and whether any other is not zero rounding half to even. 0, or 1 for no number, 2
// beyond 2^64-1, 3 for a negative value.
int decimal_time(const std::string& s, int scale, std::uint64_t& v, bool& rounded) {
    std::size_t i = 0;
    bool neg = false;
    rounded = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    std::string digits;
    long long whole = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            digits += s[i];
            whole += !point;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits.empty())
        return 1;
    long long exp = 0;
    if (i < s.size()) {
        if (s[i] != 'e' && s[i] != 'E')
            return 1;
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            minus = s[i] == '-';
            ++i;
        }
        if (i == s.size())
            return 1;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                return 1;
            if (exp < 1000000)
                exp = exp * 10 + (s[i] - '0');
        }
        exp = minus ? -exp : exp;
    }
    const std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) {
        v = 0;
        return 0;
    }
    if (neg)
        return 3;
    digits = digits.substr(lead);
    const long long shift = whole - static_cast<long long>(lead) + exp + scale;  // digits of whole us
    std::string ip, fp;
    if (shift >= static_cast<long long>(digits.size())) {
        if (shift > 20)
            return 2;
        ip = digits + std::string(static_cast<std::size_t>(shift) - digits.size(), '0');
    } else if (shift <= 0) {
        fp = (shift < 0 ? "0" : "") + digits;
    } else {
        ip = digits.substr(0, static_cast<std::size_t>(shift));
        fp = digits.substr(static_cast<std::size_t>(shift));
    }
    std::uint64_t acc = 0;
    for (char ch : ip) {
        if (__builtin_mul_overflow(acc, 10u, &acc) ||
            __builtin_add_overflow(acc, static_cast<unsigned>(ch - '0'), &acc))
            return 2;
    }
    const int r0 = fp.empty() ? 0 : fp[0] - '0';
    const bool sticky = fp.size() > 1 && fp.find_first_not_of('0', 1) != std::string::npos;
    rounded = r0 != 0 || sticky;
    if (r0 > 5 || (r0 == 5 && (sticky || (acc & 1)))) {
        if (acc == ~std::uint64_t{0})
            return 2;
        ++acc;
    }
    v = acc;
    return 0;
}

// Whether a bad last line (without its line end) is what cutting a good row short makes: fewer
// fields, or a bad last field (`in_last`) that is empty or the start of a polarity word.
bool a_cut(const std::vector<std::string>& f, const csv::Layout& layout, csv::Fault fault, bool in_last) {
    if (fault == csv::Fault::columns)
        return f.size() < layout.ncols;
    if (!in_last || fault == csv::Fault::t_range || fault == csv::Fault::x_range || fault == csv::Fault::y_range)
        return false;
    const std::string& s = f.back();
    if (s.empty())
        return true;
    if (layout.cols[layout.ncols - 1] != csv::Column::p)
        return false;
    for (const std::string word : {"-1", "true", "false"}) {
        std::string low;
        for (char ch : s)
            low.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
        if (low.size() < word.size() && word.compare(0, low.size(), low) == 0)
            return true;
    }
    return false;
}

Parsed reference(const std::string& text, const csv::Layout& layout, std::uint64_t first_line) {
    Parsed r;
    std::uint64_t line_no = first_line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t e = text.find('\n', at);
        std::string line = text.substr(at, e == std::string::npos ? std::string::npos : e - at);
        at = e == std::string::npos ? text.size() : e + 1;
        const std::size_t bytes = line.size();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f;
        auto fault = [&](csv::Fault kind, bool in_last = false) {
            if (e == std::string::npos && kind != csv::Fault::too_long && a_cut(f, layout, kind, in_last)) {
                r.truncated = bytes;  // the last line, cut short: dropped, not a fault
                r.found = 0;
                return r;
            }
            r.fault = kind;
            r.line = line_no;
            r.text = line.substr(0, line.size() > csv::fault_text_bytes ? csv::fault_text_bytes : line.size());
            return r;
        };
        if (line.size() > csv::max_line)
            return fault(csv::Fault::too_long);
        f = fields_of(line, layout.sep);
        if (f.empty()) {
            ++r.blank;
            ++line_no;
            continue;
        }
        if (f.size() != layout.ncols) {
            r.found = f.size();
            return fault(csv::Fault::columns);
        }
        std::uint64_t t = 0, x = 0, y = 0, p = 0;
        bool rounded = false;
        for (std::size_t c = 0; c < layout.ncols; ++c) {
            const std::string& s = f[c];
            int rc = 0;
            switch (layout.cols[c]) {
                case csv::Column::t:
                    if (layout.time != csv::TimeUnit::integer_us) {
                        rc = decimal_time(s, csv::unit_exponent(layout.time), t, rounded);
                        if (rc)
                            return fault(rc == 1   ? csv::Fault::t_syntax
                                         : rc == 2 ? csv::Fault::t_range
                                                   : csv::Fault::t_negative,
                                         c + 1 == layout.ncols);
                    } else if ((rc = number(s, ~std::uint64_t{0}, t)))
                        return fault(rc == 1 ? csv::Fault::t_syntax : csv::Fault::t_range, c + 1 == layout.ncols);
                    break;
                case csv::Column::x:
                    if ((rc = number(s, 65535, x)))
                        return fault(rc == 1 ? csv::Fault::x_syntax : csv::Fault::x_range, c + 1 == layout.ncols);
                    break;
                case csv::Column::y:
                    if ((rc = number(s, 65535, y)))
                        return fault(rc == 1 ? csv::Fault::y_syntax : csv::Fault::y_range, c + 1 == layout.ncols);
                    break;
                case csv::Column::p: {
                    std::string low;
                    for (char ch : s)
                        low.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
                    if (low == "1" || low == "true")
                        p = 1;
                    else if (low == "0" || low == "-1" || low == "false")
                        p = 0;
                    else
                        return fault(csv::Fault::p_value, c + 1 == layout.ncols);
                    break;
                }
                case csv::Column::other: break;
            }
        }
        put_record(r.records, t, static_cast<unsigned>(x), static_cast<unsigned>(y), static_cast<unsigned>(p));
        r.rounded += rounded;
        ++line_no;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The kernel, fed in pieces

// Feeds `text` cut at the offsets `cuts` (ascending), each piece copied into a buffer of
// exactly its size, into outputs of at most `cap` records.
Parsed run(const std::string& text, const csv::Layout& layout, std::uint64_t first_line,
           const std::vector<std::size_t>& cuts, std::size_t cap, Case& c) {
    csv::Parser parser(layout, first_line);
    Parsed r;
    std::size_t from = 0;
    auto take = [&](const std::byte* p, std::size_t n) {
        std::size_t done = 0;
        for (;;) {
            Buffer out(cap * ombrix::kernels::record_size);
            std::size_t consumed = 0;
            const std::size_t made = parser.feed(p + done, n - done, out.data(), cap, consumed);
            c.check(made <= cap && consumed <= n - done, "csv parser overfilled or overran");
            const auto* o = reinterpret_cast<const std::uint8_t*>(out.data());
            r.records.insert(r.records.end(), o, o + made * ombrix::kernels::record_size);
            done += consumed;
            if (parser.fault() != csv::Fault::none || done == n) {
                return;
            }
            c.check(made == cap, "csv parser stopped early with room left");
        }
    };
    for (std::size_t i = 0; i <= cuts.size() && parser.fault() == csv::Fault::none; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
        Buffer piece(to - from);
        std::memcpy(piece.data(), text.data() + from, to - from);
        take(piece.data(), to - from);
        from = to;
    }
    if (parser.fault() == csv::Fault::none) {
        Buffer out(ombrix::kernels::record_size);
        const std::size_t made = parser.finish(out.data(), 1);
        const auto* o = reinterpret_cast<const std::uint8_t*>(out.data());
        r.records.insert(r.records.end(), o, o + made * ombrix::kernels::record_size);
        c.check(parser.fault() != csv::Fault::none || !parser.carrying(), "csv parser kept a row at the end");
    }
    r.fault = parser.fault();
    if (r.fault != csv::Fault::none) {
        r.line = parser.fault_line();
        r.text = parser.fault_text();
        r.found = r.fault == csv::Fault::columns ? parser.fault_found() : 0;
        // A fault ends the parse: the reference gives no records after it either, and the
        // kernel's records before it are those of the rows before its line.
    }
    r.blank = parser.blank_lines();
    r.truncated = parser.truncated_bytes();
    r.rounded = parser.rounded_rows();
    return r;
}

// The file cut at the line starts `starts` (ascending; the end of the file is one too), each
// piece parsed whole by a parser of its own counting lines from 0, in a buffer of exactly its
// size, and the pieces' parsers joined in order by follow() until one holds a fault, as a read
// on threads does: the records, counts and fault of one parser of the whole file.
Parsed run_in_pieces(const std::string& text, const csv::Layout& layout, std::uint64_t first_line,
                     const std::vector<std::size_t>& starts, Case& c) {
    constexpr std::size_t rs = ombrix::kernels::record_size;
    csv::Parser joined(layout, first_line);
    Parsed r;
    for (std::size_t i = 0; i <= starts.size() && joined.fault() == csv::Fault::none; ++i) {
        const std::size_t from = i ? starts[i - 1] : 0;
        const std::size_t to = i < starts.size() ? starts[i] : text.size();
        csv::Parser parser(layout, 0);
        Buffer piece(to - from);
        std::memcpy(piece.data(), text.data() + from, to - from);
        const std::size_t cap = (to - from) / 2 + 2;  // a row takes two bytes at least
        Buffer out(cap * rs);
        std::size_t consumed = 0;
        std::size_t made = parser.feed(piece.data(), to - from, out.data(), cap, consumed);
        c.check(parser.fault() != csv::Fault::none || consumed == to - from, "csv piece parser stopped early");
        if (to == text.size() && parser.fault() == csv::Fault::none) {  // the piece at the end
            made += parser.finish(out.data() + made * rs, cap - made);
        }
        c.check(parser.fault() != csv::Fault::none || !parser.carrying(), "csv piece parser kept a row at its end");
        const auto* o = reinterpret_cast<const std::uint8_t*>(out.data());
        r.records.insert(r.records.end(), o, o + made * rs);
        joined.follow(parser);
    }
    r.fault = joined.fault();
    if (r.fault != csv::Fault::none) {
        r.line = joined.fault_line();
        r.text = joined.fault_text();
        r.found = r.fault == csv::Fault::columns ? joined.fault_found() : 0;
    }
    r.blank = joined.blank_lines();
    r.truncated = joined.truncated_bytes();
    r.rounded = joined.rounded_rows();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Seeded files

std::string digits_of(std::uint64_t v) { return std::to_string(v); }

std::string padded(std::uint64_t v, int width) {
    std::string d = digits_of(v);
    return std::string(d.size() < static_cast<std::size_t>(width) ? width - d.size() : 0, '0') + d;
}

// A decimal time, mostly as events.txt prints seconds, sometimes in another accepted form
// (exponents, many digits, ties, signs), rarely broken.
std::string decimal_value(Rng& rng, bool& broke) {
    const std::uint64_t r = rng.below(100);
    if (r < 50)
        return digits_of(rng.below(100000)) + "." + padded(rng.below(1000000000), 9);
    if (r < 58)
        return "0." + padded(rng.below(1000000), 6);
    if (r < 64)
        return digits_of(rng.next() >> rng.below(64) >> 12) + "." +
               padded(rng.next() >> rng.below(64), 1 + static_cast<int>(rng.below(20)));
    if (r < 68)
        return digits_of(1 + rng.below(9)) + "." + padded(rng.below(1000), 3) + (rng.below(2) ? "e-0" : "E+0") +
               digits_of(rng.below(10));
    if (r < 72)
        return digits_of(rng.below(100000000));
    if (r < 74)
        return "." + digits_of(rng.below(1000));
    if (r < 76)
        return digits_of(rng.below(1000)) + ".";
    if (r < 80)
        return digits_of(rng.below(1000)) + (rng.below(2) ? ".0000005" : ".0000015") + (rng.below(2) ? "" : "000001");
    if (r < 82)
        return rng.below(2) ? "18446744073709.551615" : "18446744073709551615";
    if (r < 84)
        return "+1.25";
    if (r < 86)
        return "-0.000";
    if (r < 88)
        return "0." + padded(rng.next(), 20) + padded(rng.next(), 20);
    broke = true;
    static const char* bad[] = {"-1.5", "1.2.3", "1e", "e5", "99999999999999999999999.5", ".", "", "1e+", "0x1"};
    return bad[rng.below(9)];
}

// A value for a column, mostly plain, sometimes in another accepted form, rarely broken.
std::string value(Rng& rng, csv::Column col, bool& broke, bool decimal) {
    const std::uint64_t r = rng.below(100);
    if (col == csv::Column::t && decimal)
        return decimal_value(rng, broke);
    switch (col) {
        case csv::Column::t: {
            if (r < 70)
                return digits_of(rng.below(100000000));
            if (r < 80)
                return digits_of(rng.next() >> rng.below(64));
            if (r < 84)
                return "000" + digits_of(rng.below(1000));
            if (r < 86)
                return "18446744073709551615";
            if (r < 88) {
                broke = true;
                return "18446744073709551616";
            }
            if (r < 90) {
                broke = true;
                return "123456789012345678901234";
            }
            if (r < 92) {
                broke = true;
                return "1.5";
            }
            if (r < 94) {
                broke = true;
                return "-3";
            }
            if (r < 96)
                return "0000000000000000000000000000042";
            broke = true;
            return "";
        }
        case csv::Column::x:
        case csv::Column::y: {
            if (r < 85)
                return digits_of(rng.below(1280));
            if (r < 90)
                return digits_of(rng.below(65536));
            if (r < 92)
                return "65535";
            if (r < 94) {
                broke = true;
                return "65536";
            }
            if (r < 95)
                return "00007";
            if (r < 96)
                return std::string(1 + rng.below(8), '0') + digits_of(rng.below(65536));
            if (r < 98) {
                broke = true;
                return "x";
            }
            broke = true;
            return "99999999999999999999999";
        }
        case csv::Column::p: {
            static const char* forms[] = {"0", "1", "0", "1", "0", "1", "-1", "true", "False", "TRUE", "false"};
            if (r < 94)
                return forms[rng.below(11)];
            broke = true;
            static const char* bad[] = {"2", "+1", "tru", "-0", "", "01"};
            return bad[rng.below(6)];
        }
        case csv::Column::other: {
            static const char* any[] = {"abc", "1.25", "-", "x y", "\"q\"", ""};
            return any[rng.below(6)];
        }
    }
    return "";
}

csv::Layout random_layout(Rng& rng) {
    csv::Layout l;
    static const char seps[] = {',', ',', ' ', '\t'};
    l.sep = seps[rng.below(4)];
    l.ncols = 4 + rng.below(3);
    csv::Column cols[6] = {csv::Column::t, csv::Column::x,     csv::Column::y,
                           csv::Column::p, csv::Column::other, csv::Column::other};
    if (rng.below(2)) {
        for (std::size_t i = l.ncols - 1; i > 0; --i) {
            std::swap(cols[i], cols[rng.below(i + 1)]);
        }
    }
    for (std::size_t i = 0; i < l.ncols; ++i)
        l.cols[i] = cols[i];
    if (rng.below(3) == 0) {
        static const csv::TimeUnit units[] = {csv::TimeUnit::s, csv::TimeUnit::ms, csv::TimeUnit::us,
                                              csv::TimeUnit::ns};
        l.time = units[rng.below(4)];
    }
    return l;
}

std::string random_text(Rng& rng, const csv::Layout& l, std::size_t rows) {
    std::string s;
    const bool crlf = rng.below(3) == 0;
    const bool messy = rng.below(3) == 0;                           // blanks around fields, blank lines
    const unsigned breakage = static_cast<unsigned>(rng.below(4));  // 0: none allowed
    for (std::size_t i = 0; i < rows; ++i) {
        if (messy && rng.below(20) == 0) {
            s += rng.below(2) ? "" : "  \t";
            s += crlf ? "\r\n" : "\n";
            continue;
        }
        std::string row;
        for (std::size_t c = 0; c < l.ncols; ++c) {
            bool broke = false;
            std::string v = value(rng, l.cols[c], broke, l.time != csv::TimeUnit::integer_us);
            if (broke && (breakage == 0 || rng.below(40) != 0)) {
                v = l.cols[c] == csv::Column::t ? "12" : l.cols[c] == csv::Column::other ? "z" : "1";
            }
            if (l.sep != ',' && l.cols[c] == csv::Column::other && (v == "x y")) {
                v = "xy";
            }
            if (c) {
                if (messy && rng.below(4) == 0)
                    row += l.sep == ',' ? " , " : " \t ";
                else
                    row += l.sep;
            } else if (messy && rng.below(8) == 0) {
                row += " ";
            }
            row += v;
        }
        if (breakage && rng.below(300) == 0) {
            row.insert(rng.below(row.size() + 1), 1, static_cast<char>(rng.next() >> 56));
        }
        if (breakage && rng.below(300) == 0 && !row.empty()) {
            row.erase(rng.below(row.size()), 1);
        }
        if (breakage == 3 && rng.below(400) == 0) {
            row.append(csv::max_line + rng.below(3) - 1, '7');
        }
        s += row;
        if (i + 1 < rows || rng.below(3)) {
            s += crlf ? "\r\n" : "\n";
        }
    }
    return s;
}

void check_parse(Case& c) {
    const csv::Layout layout = random_layout(c.rng);
    const std::size_t rows = c.rng.size(400);
    const std::string text = random_text(c.rng, layout, rows);
    const std::uint64_t first = 1 + c.rng.below(3);
    const Parsed want = reference(text, layout, first);
    const Parsed whole = run(text, layout, first, {}, rows + 2, c);
    c.check(whole == want, "csv parser differs from the plain reading");
    // Random cuts into small outputs.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; text.size() && at < text.size();) {
        at += 1 + c.rng.below(c.rng.below(2) ? 16 : 300);
        if (at < text.size())
            cuts.push_back(at);
    }
    const Parsed pieces = run(text, layout, first, cuts, 1 + c.rng.below(5), c);
    c.check(pieces == want, "csv parser differs when the file is cut");
    // Pieces cut at random line starts (some empty, one possibly at the end), parsed apart.
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n' && c.rng.below(rows / 8 + 1) == 0) {
            starts.push_back(k + 1);
            if (c.rng.below(8) == 0)
                starts.push_back(k + 1);
        }
    }
    if (c.rng.below(4) == 0)
        starts.push_back(text.size());
    c.check(run_in_pieces(text, layout, first, starts, c) == want, "csv pieces joined differ from one parse");
    // The file cut short at any byte (an interrupted copy): its last row is dropped or not.
    const std::string short_text = text.substr(0, c.rng.below(text.size() + 1));
    const Parsed cut_want = reference(short_text, layout, first);
    c.check(run(short_text, layout, first, {}, rows + 2, c) == cut_want, "csv parser differs on a file cut short");
    c.digest.add(&cut_want.truncated, sizeof cut_want.truncated);
    // A short file cut at every offset.
    if (text.size() <= 200) {
        for (std::size_t k = 0; k <= text.size(); ++k) {
            c.check(run(text, layout, first, {k}, rows + 2, c) == want, "csv parser differs at a cut");
        }
    }
    c.digest.add(want.records.data(), want.records.size());
    c.digest.add_value(static_cast<int>(want.fault));
    c.digest.add_value(want.line);
}

// Header rows: names in any order, case and quoting, the aliases, sizes, and broken headers.
void check_header(Case& c) {
    static const char* names[4][3] = {
        {"t", "timestamp", "ts"}, {"x", "X", "\"x\""}, {"y", "Y", "\"y\""}, {"p", "polarity", "on"}};
    std::vector<std::string> cols;
    std::vector<int> which;
    for (int i = 0; i < 4; ++i) {
        cols.push_back(names[i][c.rng.below(3)]);
        which.push_back(i);
    }
    std::uint32_t width = 0, height = 0;
    if (c.rng.below(2)) {
        width = static_cast<std::uint32_t>(1 + c.rng.below(65536));
        height = static_cast<std::uint32_t>(1 + c.rng.below(65536));
        cols[1] = "x@" + std::to_string(width);
        cols[2] = "y@" + std::to_string(height);
    }
    if (c.rng.below(3) == 0) {
        cols.push_back("extra");
        which.push_back(4);
    }
    for (std::size_t i = cols.size() - 1; i > 0; --i) {
        const std::size_t j = c.rng.below(i + 1);
        std::swap(cols[i], cols[j]);
        std::swap(which[i], which[j]);
    }
    static const char seps[] = {',', ' ', '\t'};
    const char sep = seps[c.rng.below(3)];
    std::string line;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        line += (i ? std::string(1, sep) : std::string()) + cols[i];
    }
    int broken = static_cast<int>(c.rng.below(6));  // 0: drop a column, 1: name one twice, 2: bad size
    if (broken == 0) {
        const std::size_t i = static_cast<std::size_t>(std::find(which.begin(), which.end(), 3) - which.begin());
        line = "";
        for (std::size_t k = 0, n = 0; k < cols.size(); ++k) {
            if (k != i)
                line += (n++ ? std::string(1, sep) : std::string()) + cols[k];
        }
    } else if (broken == 1) {
        line += std::string(1, sep) + "timestamp";
    } else if (broken == 2) {
        line += std::string(1, sep) + "x@0";
    }
    const csv::Header h = csv::read_header(line, c.rng.below(2) ? sep : 0);
    c.check(h.present, "a header row was read as a row");
    if (broken == 0) {
        c.check(h.fault == csv::HeaderFault::missing && h.column == 'p', "a missing p column was not found");
        return;
    }
    if (broken == 1) {
        c.check(h.fault == csv::HeaderFault::twice && h.column == 't', "a column named twice was not found");
        return;
    }
    if (broken == 2) {
        c.check(h.fault == csv::HeaderFault::twice || h.fault == csv::HeaderFault::bad_size,
                "a bad sensor size was not found");
        return;
    }
    c.check(h.fault == csv::HeaderFault::none && h.layout.sep == sep && h.layout.ncols == cols.size() &&
                h.width == width && h.height == height,
            "a header row was misread");
    for (std::size_t i = 0; i < cols.size(); ++i) {
        c.check(static_cast<int>(h.layout.cols[i]) == which[i], "a header column was misread");
    }
    // A first line that is a row: the columns are t, x, y, p.
    const csv::Header row = csv::read_header("12" + std::string(1, sep) + "3 4 5", 0);
    c.check(!row.present && row.layout.cols[0] == csv::Column::t && row.layout.ncols == 4, "a first row was misread");
}

void check_format(Case& c) {
    const std::size_t n = c.rng.size(500);
    std::vector<std::uint8_t> recs;
    std::vector<std::uint8_t> normal;  // p as 0 or 1
    std::string want;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t t = c.rng.below(4) ? c.rng.below(100000000) : c.rng.next() >> c.rng.below(64);
        const unsigned x = static_cast<unsigned>(c.rng.below(65536)), y = static_cast<unsigned>(c.rng.below(65536));
        const unsigned p = static_cast<unsigned>(c.rng.below(4) ? c.rng.below(2) : c.rng.below(256));
        put_record(recs, t, x, y, p);
        put_record(normal, t, x, y, p ? 1 : 0);
        char row[64];
        std::snprintf(row, sizeof row, "%" PRIu64 ",%u,%u,%u\n", t, x, y, p ? 1u : 0u);
        want += row;
    }
    Buffer in(recs.size());
    if (n) {
        std::memcpy(in.data(), recs.data(), recs.size());
    }
    Buffer out(n * csv::max_row_bytes);
    const std::size_t bytes = csv::format_rows(in.data(), n, reinterpret_cast<char*>(out.data()));
    c.check(bytes == want.size() && std::memcmp(out.data(), want.data(), bytes) == 0,
            "csv formatter differs from snprintf");
    const Parsed back = run(want, csv::Layout{}, 2, {}, n + 1, c);
    c.check(back.fault == csv::Fault::none && back.records == normal, "formatted rows do not parse back");
    c.digest.add(out.data(), bytes);
    // In a unit: the rows parse back to the same records in it, none rounded.
    static const csv::TimeUnit units[] = {csv::TimeUnit::s, csv::TimeUnit::ms, csv::TimeUnit::us, csv::TimeUnit::ns};
    csv::Layout in_unit;
    in_unit.time = units[c.rng.below(4)];
    const std::size_t unit_bytes = csv::format_rows(in.data(), n, reinterpret_cast<char*>(out.data()), in_unit.time);
    const std::string rows(reinterpret_cast<const char*>(out.data()), unit_bytes);
    const Parsed again = run(rows, in_unit, 2, {}, n + 1, c);
    c.check(again.fault == csv::Fault::none && again.records == normal && again.rounded == 0,
            "rows formatted in a unit do not parse back");
    c.digest.add(out.data(), unit_bytes);
}

}  // namespace

// The three checks draw from one generator and add to one digest, so their order is part of the
// result for a seed.
void fuzz_csv(Case& c) {
    check_parse(c);
    check_header(c);
    check_format(c);
}

}  // namespace harness
