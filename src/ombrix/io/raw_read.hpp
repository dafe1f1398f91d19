// ombrix.io.raw: the reading side of the module's unit: the arguments shared by the reader
// and the decoder, the header's format and geometry, the adapter that puts the EVT decoders
// of kernels/evt_full.hpp behind the file layer's decoder interface (the reader's state), and
// the open step. Included by raw.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "kernels/evt_full.hpp"
#include "kernels/evt_index.hpp"

namespace {

namespace k = ombrix::kernels::raw;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::header_value;
using fl::parse_size;
using fl::raise_os_error;
using fl::sensor_size_argument;
using fl::str;

static_assert(k::record_slack <= fl::record_slack, "the layer's buffers keep the decoders' record slack");
static_assert(k::max_events_per_word(k::Format::Evt21) <= fl::max_records_per_unit &&
                  k::max_events_per_word(k::Format::Evt3) <= fl::max_records_per_unit,
              "a word's events fit the layer's bound");

Ref counts_dict(const k::Counts& c) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) {
        return {};
    }
    const std::pair<const char*, std::uint64_t> items[] = {
        {"dropped_before_time_high", c.before_time_high},
        {"dropped_unknown_base", c.unknown_base},
        {"dropped_glitch", c.glitch_dropped},
        {"glitches", c.glitches},
        {"wraps", c.wraps},
        {"time_falls", c.time_falls},
        {"reserved_words", c.reserved},
        {"others_words", c.others},
        {"continued_words", c.continued},
        {"partial_word", c.partial_word},
    };
    for (const auto& [name, value] : items) {
        Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
        if (!v || PyDict_SetItemString(d.get(), name, v.get()) < 0) {
            return {};
        }
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Arguments shared by the reader and the decoder

// A format name: the header tokens (EVT2, EVT21, EVT2.1, EVT3) and the names of this module
// (evt2, evt2.1, evt3), with or without ".0", in any case.
bool parse_format(std::string_view s, k::Format& out) {
    std::string low;
    for (char ch : s) {
        low.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    }
    if (low == "evt2" || low == "evt2.0") {
        out = k::Format::Evt2;
    } else if (low == "evt21" || low == "evt2.1") {
        out = k::Format::Evt21;
    } else if (low == "evt3" || low == "evt3.0") {
        out = k::Format::Evt3;
    } else {
        return false;
    }
    return true;
}

const char* format_name(k::Format f) {
    switch (f) {
        case k::Format::Evt2: return "evt2";
        case k::Format::Evt21: return "evt2.1";
        case k::Format::Evt3: break;
    }
    return "evt3";
}

void raise_unknown_format(const char* what, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "unknown %s %R; the supported formats are 'evt2', 'evt2.1' and 'evt3'", what, value);
}

// `format=` of a call: None (nothing chosen) or a format name.
bool format_argument(PyObject* arg, bool& given, k::Format& out) {
    given = false;
    if (arg == Py_None) {
        return true;
    }
    if (!PyUnicode_CheckExact(arg)) {
        raise_arg_type("format", "str", arg);
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(arg, &len);
    if (!s) {
        return false;
    }
    if (!parse_format(std::string_view(s, static_cast<std::size_t>(len)), out)) {
        raise_unknown_format("RAW format", arg);
        return false;
    }
    given = true;
    return true;
}

// The bool-or-None `evt21_halves=`: -1 for None (detect), else 0 or 1.
bool halves_argument(PyObject* arg, int& out) {
    if (arg == Py_None) {
        out = -1;
        return true;
    }
    if (!PyBool_Check(arg)) {
        raise_arg_type("evt21_halves", "bool", arg);
        return false;
    }
    out = arg == Py_True ? 1 : 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The header

// The encoding a header names: "evt3", "EVT 3.0" (the `format` key's first field) or "3.0"
// (the `evt` key), blanks around it and between its parts allowed, as other writers put them
// ("% evt 3.0 "); the same forms as the format detection takes.
bool header_encoding(std::string_view v, k::Format& fmt) {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; };
    while (!v.empty() && blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && blank(v.back())) {
        v.remove_suffix(1);
    }
    if (v.size() >= 3 && (v[0] | 0x20) == 'e' && (v[1] | 0x20) == 'v' && (v[2] | 0x20) == 't') {
        v.remove_prefix(3);
        while (!v.empty() && blank(v.front())) {
            v.remove_prefix(1);
        }
    }
    if (v.empty() || v.front() < '0' || v.front() > '9') {
        return false;
    }
    return parse_format(std::string("evt") + std::string(v), fmt);
}

// The text of a `format` parameter without the blanks around it.
std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
        v.remove_suffix(1);
    }
    return v;
}

// What the header says about the encoding and the geometry. `format` names it as
// "EVT3;width=1280;height=720" (parameters in any order), `evt` as "3.0", `geometry` as
// "1280x720"; `format` comes first, then `evt`; for the geometry the `format` parameters, then
// `geometry`, then the older `width` and `height` keys. Values that cannot be read as a size
// are passed over.
bool header_format(PyObject* header, PyObject* path, bool& found, k::Format& fmt, long long& width, long long& height) {
    found = false;
    width = height = 0;
    std::string_view f = header_value(header, "format");
    std::string_view token = f.substr(0, f.find(';'));
    if (!trimmed(token).empty()) {
        if (!header_encoding(token, fmt)) {
            token = trimmed(token);
            Ref shown = str(token);
            if (shown) {
                PyErr_Format(PyExc_ValueError,
                             "%R: unknown RAW format %R in the header; the supported formats are 'evt2', "
                             "'evt2.1' and 'evt3' (pass format= to override)",
                             path, shown.get());
            }
            return false;
        }
        found = true;
        std::string_view rest = f.size() > token.size() ? f.substr(token.size() + 1) : std::string_view();
        while (!rest.empty()) {
            const std::string_view param = rest.substr(0, rest.find(';'));
            rest = param.size() < rest.size() ? rest.substr(param.size() + 1) : std::string_view();
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            const std::string_view name = trimmed(param.substr(0, eq));
            long long v;
            if (name == "width" && parse_size(param.substr(eq + 1), v)) {
                width = v;
            } else if (name == "height" && parse_size(param.substr(eq + 1), v)) {
                height = v;
            }
        }
    }
    if (!found) {
        std::string_view evt = trimmed(header_value(header, "evt"));
        if (!evt.empty()) {
            if (!header_encoding(evt, fmt)) {
                Ref shown = str(evt);
                if (shown) {
                    PyErr_Format(PyExc_ValueError,
                                 "%R: unknown RAW format 'evt %U' in the header; the supported formats are 'evt2', "
                                 "'evt2.1' and 'evt3' (pass format= to override)",
                                 path, shown.get());
                }
                return false;
            }
            found = true;
        }
    }
    if (width == 0 || height == 0) {
        std::string_view g = header_value(header, "geometry");
        const std::size_t x = g.find('x');
        long long w, h;
        if (x != std::string_view::npos && parse_size(g.substr(0, x), w) && parse_size(g.substr(x + 1), h)) {
            width = w;
            height = h;
        } else if (parse_size(header_value(header, "width"), w) && parse_size(header_value(header, "height"), h)) {
            width = w;
            height = h;
        } else {
            width = height = 0;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The reader's state: the EVT decoders behind the layer's decoder interface

const char decoder_capsule[] = "ombrix.io.raw.EvtDecoder._state";
constexpr fl::ReaderKind raw_reader = {"RawReader", "RAW"};

// The kernels' resumable decoder as the layer's RecordDecoder: whole words in, records out;
// at the end of the file a partial word is counted and taken.
class EvtRecords final : public fl::RecordDecoder {
public:
    k::Decoder dec;

    std::size_t unit_bytes() const noexcept override { return dec.word_bytes(); }
    std::size_t max_per_unit() const noexcept override { return dec.max_per_word(); }
    double per_word = 0.0;  // events a word in the first block, measured at open

    // EVT 2.0 has at most one event per word. The vector formats vary: uniform events take
    // three EVT 3.0 words each, a camera's rows (most of it in vector words) a little over one
    // word an event. So the first result is sized by the density of the file's first block,
    // with a margin: growing a large result on the way costs a good share of a read (a third
    // on camera-like EVT 3.0), and a reservation far beyond the result costs too.
    std::size_t expected_records(std::size_t bytes) const noexcept override {
        const std::size_t words = bytes / dec.word_bytes();
        if (dec.format() == k::Format::Evt2) {
            return words;
        }
        const double guess = per_word > 0.0 ? per_word * 1.15 + 0.02 : 1.0;
        const double records = static_cast<double>(words) * guess;
        return records < static_cast<double>(words) * 32.0 ? static_cast<std::size_t>(records) : words * 32;
    }
    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) override {
        const std::size_t ws = dec.word_bytes();
        if (n < ws) {
            consumed = 0;
            if (at_end && n > 0) {
                dec.counts.partial_word += 1;
                consumed = n;
            }
            return 0;
        }
        std::size_t words = 0;
        const std::size_t got = dec.decode(p, n / ws, out, cap, words);
        consumed = words * ws;
        return got;
    }
};

struct RawState final : fl::ReaderCore {
    EvtRecords evt;
    // Where the words start and the decoder's state there: the first resume point, from
    // which ombrix.io.index builds a file's index.
    std::uint64_t data_offset = 0;
    std::uint8_t start_state[k::resume_state_bytes] = {};
    // The triggers decoded before the last jump to a resume point: those after it are kept
    // as the records are (keep_from <= t < keep_to).
    std::size_t trigger_mark = 0;
    // The resume points of the reader's index (ombrix.io.index.RawIndex), copied from the
    // index object they came from (held, with its points array, to tell when it changes):
    // seeks and ranges are found from them natively.
    struct Point {
        std::uint64_t offset, records, low, high;
        std::uint8_t state[k::resume_state_bytes];
    };
    Ref index_of, points_of;
    std::vector<Point> points;
    std::vector<std::uint64_t> rising, falling;  // the running highest high; the lowest low from each on
    std::uint64_t index_t0 = 0;

    RawState() { decoder = &evt; }
    Ref counts() override { return counts_dict(evt.dec.counts); }
    Ref triggers(PyObject* globals) override {
        if (!time_offset && !keeping) {
            return fl::triggers_array(globals, evt.dec.triggers);
        }
        std::vector<k::Trigger> shifted;
        for (std::size_t i = 0; i < evt.dec.triggers.size(); ++i) {
            k::Trigger t = evt.dec.triggers[i];
            t.t += time_offset;
            if (!keeping || i < trigger_mark ||
                (t.t >= keep_from && ((keep_top && keep_to == ~std::uint64_t{0}) || t.t < keep_to))) {
                shifted.push_back(t);
            }
        }
        return fl::triggers_array(globals, shifted);
    }
};
// ---------------------------------------------------------------------------------------------
// read_raw and RawReader.__init__

// The EVT 2.1 word order of a file opened without evt21_halves=: the header's
// `evt21_halves 0|1` (our writer records it), else the order the first words show clearly
// (k::detect_evt21_order); ValueError when they do not.
bool evt21_order(PyObject* header, PyObject* path, const fl::Source& src, PyObject* size, int& halves) {
    const std::string_view key = header_value(header, "evt21_halves");
    if (key == "0" || key == "1") {
        halves = key == "1";
        return true;
    }
    if (!key.empty()) {
        PyErr_Format(PyExc_ValueError, "%R: the RAW header's evt21_halves is %R, not 0 or 1", path,
                     PyDict_GetItemString(header, "evt21_halves"));
        return false;
    }
    long wh[2] = {2048, 2048};
    for (Py_ssize_t i = 0; size != Py_None && i < 2; ++i) {
        const long v = PyLong_AsLong(PyTuple_GET_ITEM(size, i));
        if (v == -1 && PyErr_Occurred()) {
            return false;
        }
        wh[i] = v < 2048 ? v : 2048;
    }
    const k::WordOrder order = k::detect_evt21_order(
        src.buf.data() + src.pos, src.held(), static_cast<std::uint32_t>(wh[0]), static_cast<std::uint32_t>(wh[1]));
    if (order == k::WordOrder::unclear) {
        PyErr_Format(PyExc_ValueError,
                     "%R: the EVT 2.1 word order cannot be told from the data with confidence; pass "
                     "evt21_halves=True (two 32-bit halves, the upper half first) or evt21_halves=False (one "
                     "64-bit word)",
                     path);
        return false;
    }
    halves = order == k::WordOrder::halves;
    return true;
}

// Opens the file, reads its header and settles the format, geometry and EVT 2.1 word order.
std::unique_ptr<fl::ReaderCore> open_reader(PyObject* path, PyObject* format_arg, PyObject* size_arg,
                                            PyObject* halves_arg) {
    bool format_given = false;
    k::Format fmt = k::Format::Evt3;
    int halves = -1;
    Ref size;
    if (!format_argument(format_arg, format_given, fmt) || !sensor_size_argument(size_arg, size) ||
        !halves_argument(halves_arg, halves)) {
        return {};
    }
    auto s = std::make_unique<RawState>();
    if (!fl::open_source(*s, path) || !fl::read_percent_header(s->src, s->path.get(), s->header.get(), "RAW")) {
        return {};
    }
    bool header_has_format = false;
    k::Format header_fmt = k::Format::Evt3;
    long long width = 0, height = 0;
    if (!header_format(s->header.get(), s->path.get(), header_has_format, header_fmt, width, height)) {
        if (!format_given) {
            return {};
        }
        PyErr_Clear();  // the argument overrides a header format this module does not know
    }
    if (!format_given) {
        if (!header_has_format) {
            PyErr_Format(PyExc_ValueError,
                         "%R: the RAW header names no event format; pass format='evt2', 'evt2.1' or 'evt3'",
                         s->path.get());
            return {};
        }
        fmt = header_fmt;
    }
    if (size.get() == Py_None && width > 0 && height > 0) {
        size = Ref::steal(Py_BuildValue("(LL)", width, height));
        if (!size) {
            return {};
        }
    }
    if (fmt == k::Format::Evt21 && halves < 0) {
        // A pipe gives its bytes as they come: the words that tell the order are waited for
        // (a regular file holds them already).
        constexpr std::size_t order_bytes = 4096 * 8;
        while (!s->src.positioned && !s->src.eof && s->src.held() < order_bytes &&
               header_value(s->header.get(), "evt21_halves").empty()) {
            if (!fl::refill_checked(s->src, s->path.get())) {
                return {};
            }
        }
        if (!evt21_order(s->header.get(), s->path.get(), s->src, size.get(), halves)) {
            return {};
        }
    }
    // `% t0 T`: the times of the words count from T (a writer that keeps a recording's
    // on-wire times small writes the time they start from); T is added to every time.
    if (PyDict_GetItemString(s->header.get(), "t0")) {
        if (!fl::parse_time(fl::header_value(s->header.get(), "t0"), s->time_offset)) {
            PyErr_Format(PyExc_ValueError, "%R: the RAW header's t0 %R is not a time in microseconds", s->path.get(),
                         PyDict_GetItemString(s->header.get(), "t0"));
            return {};
        }
    }
    s->evt.dec = k::Decoder(fmt, halves == 1);
    s->data_offset = s->src.offset - s->src.end + s->src.pos;
    k::ResumeAccess::save(s->evt.dec, s->start_state);
    s->evt.per_word = k::events_per_word(fmt, halves == 1, s->src.buf.data() + s->src.pos, s->src.held());
    s->format = str(format_name(fmt));
    s->sensor_size = std::move(size);
    if (!s->format) {
        return {};
    }
    return s;
}

// A function of ombrix.io.index (the resume points of RAW files, time ranges, many threads)
// called with `args` and `kwargs`.
Ref index_call(const char* name, std::initializer_list<PyObject*> args,
               std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {}) {
    Ref mod = Ref::steal(PyImport_ImportModule("ombrix.io.index"));
    Ref f = mod ? getattr(mod.get(), name) : Ref();
    return f ? call(f.get(), args, kwargs) : Ref();
}

// Whether `v` is the int 1.
bool is_one(PyObject* v) {
    int overflow = 0;
    return PyLong_CheckExact(v) && PyLong_AsLongAndOverflow(v, &overflow) == 1 && !overflow;
}

}  // namespace
