// ombrix.io kernels: the first line of a CSV/text file of events, read as a header row naming
// the columns (or as the first event row), by the field rules of csv.hpp, which includes this
// file after its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "csv.hpp"

namespace ombrix::kernels::csv {

// ---------------------------------------------------------------------------------------------
// The header row

enum class HeaderFault : std::uint8_t {
    none,
    missing,    // no t, x, y or p column (`column` says which)
    twice,      // a column named twice (`column`)
    too_many,   // more than max_columns fields
    bad_size,   // x@W or y@H with W or H not from 1 to 65536 (`column`)
    not_a_row,  // no name is a column name and the line is no event row either
};

struct Header {
    bool present = false;  // the first line names the columns (false: it is the first row)
    Layout layout;
    std::uint32_t width = 0, height = 0;  // from x@W and y@H, 0 when not given
    HeaderFault fault = HeaderFault::none;
    char column = 0;  // 't', 'x', 'y' or 'p' for a fault about a column
};

// The separator of a first line: ',' when it holds a comma, else '\t' when it holds a tab,
// else ' '.
inline char detect_separator(std::string_view line) noexcept {
    if (line.find(',') != std::string_view::npos) {
        return ',';
    }
    return line.find('\t') != std::string_view::npos ? '\t' : ' ';
}

// Reads a column name: trimmed, one pair of double quotes removed, ASCII letters in lower case.
// Gives the column and, for "x@W" and "y@H", the size after the '@' (0 when there is none, -1
// when it is not from 1 to 65536).
inline Column column_of(const unsigned char* a, const unsigned char* b, long& size) {
    if (b - a >= 2 && a[0] == '"' && b[-1] == '"') {
        ++a;
        --b;
    }
    size = 0;
    const unsigned char* at = a;
    while (at < b && *at != '@') {
        ++at;
    }
    std::string name;
    for (const unsigned char* q = a; q < at; ++q) {
        name.push_back(static_cast<char>(*q >= 'A' && *q <= 'Z' ? *q | 0x20 : *q));
    }
    Column col = Column::other;
    if (name == "t" || name == "timestamp" || name == "ts") {
        col = Column::t;
    } else if (name == "x") {
        col = Column::x;
    } else if (name == "y") {
        col = Column::y;
    } else if (name == "p" || name == "polarity" || name == "on") {
        col = Column::p;
    }
    if (at < b && (col == Column::x || col == Column::y)) {
        std::uint64_t v = 0;
        size = parse_uint(at + 1, b, 65536, v) == 0 && v >= 1 ? static_cast<long>(v) : -1;
    }
    return col;
}

// Reads the first line of a file (its line end removed) with the separator `sep` (0: detected
// from the line). A line whose first field starts with a digit, a sign, or a point and a digit
// is the first row, and the columns are t, x, y, p (further fields ignored). `names`, when not empty, are the
// columns' names in file order, given in place of a header: the first line is then a header to
// skip unless it is a row.
inline Header read_header(std::string_view line, char sep, std::string_view names = {}) {
    Header h;
    h.layout.sep = sep ? sep : detect_separator(line);
    const auto* a = reinterpret_cast<const unsigned char*>(line.data());
    const auto* b = a + line.size();
    bool is_row = false;
    split_fields(a, b, h.layout.sep, 1, [&](std::size_t, const unsigned char* fa, const unsigned char* fb) {
        is_row = fa < fb &&
                 (is_digit(*fa) || *fa == '-' || *fa == '+' || (*fa == '.' && fb - fa > 1 && is_digit(fa[1])));
    });
    h.present = !is_row;
    if (is_row && names.empty()) {
        std::size_t n = split_fields(a, b, h.layout.sep, 0,
                                     [](std::size_t, const unsigned char*, const unsigned char*) {});
        if (n > max_columns) {
            h.fault = HeaderFault::too_many;
            return h;
        }
        h.layout.ncols = n < 4 ? 4 : n;
        for (std::size_t i = 4; i < h.layout.ncols; ++i) {
            h.layout.cols[i] = Column::other;
        }
        return h;
    }
    const auto* na = names.empty() ? a : reinterpret_cast<const unsigned char*>(names.data());
    const auto* nb = names.empty() ? b : na + names.size();
    const char name_sep = names.empty() ? h.layout.sep : ',';
    bool seen[4] = {};
    bool known = false;
    auto name = [&](std::size_t i, const unsigned char* fa, const unsigned char* fb) {
        long size = 0;
        const Column col = column_of(fa, fb, size);
        h.layout.cols[i] = col;
        if (col == Column::other || h.fault != HeaderFault::none) {
            return;
        }
        known = true;
        const int c = static_cast<int>(col);
        if (seen[c]) {
            h.fault = HeaderFault::twice;
            h.column = "txyp"[c];
            return;
        }
        seen[c] = true;
        if (size < 0) {
            h.fault = HeaderFault::bad_size;
            h.column = "txyp"[c];
        } else if (col == Column::x) {
            h.width = static_cast<std::uint32_t>(size);
        } else if (col == Column::y) {
            h.height = static_cast<std::uint32_t>(size);
        }
    };
    const std::size_t n = split_fields(na, nb, name_sep, max_columns, name);
    if (h.fault != HeaderFault::none) {
        return h;
    }
    if (n > max_columns) {
        h.fault = HeaderFault::too_many;
        return h;
    }
    if (!known && names.empty()) {
        h.fault = HeaderFault::not_a_row;
        return h;
    }
    h.layout.ncols = n;
    for (int c = 0; c < 4; ++c) {
        if (!seen[c]) {
            h.fault = HeaderFault::missing;
            h.column = "txyp"[c];
            return h;
        }
    }
    return h;
}

}  // namespace ombrix::kernels::csv

namespace ombrix::kernels::csv {

// The time unit a file's first event row `row` suggests under `layout`: seconds when its t
// field holds a point or an exponent (the text of times in seconds, such as "0.003811000"),
// else integer microseconds.
inline TimeUnit guess_time_unit(std::string_view row, const Layout& layout) {
    const auto* a = reinterpret_cast<const unsigned char*>(row.data());
    bool decimal = false;
    split_fields(a, a + row.size(), layout.sep, layout.ncols,
                 [&](std::size_t i, const unsigned char* fa, const unsigned char* fb) {
                     if (layout.cols[i] == Column::t) {
                         decimal = looks_decimal(
                             std::string_view(reinterpret_cast<const char*>(fa), static_cast<std::size_t>(fb - fa)));
                     }
                 });
    return decimal ? TimeUnit::s : TimeUnit::integer_us;
}

}  // namespace ombrix::kernels::csv
