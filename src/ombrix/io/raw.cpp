// ombrix.io.raw: vendor RAW recordings (a text header, then EVT 2.0, 2.1 or 3.0 words) read
// natively into event arrays. The file side (blocks and read ahead, result memory, the chunk
// and window generators, the busy guard) is the file layer's (filelayer/); this unit holds
// what is RAW's own: the arguments, the header's format and geometry, the adapter that puts
// the EVT decoders of kernels/evt_full.hpp behind the layer's decoder interface, the
// bindings of `read_raw`, `RawReader` and `EvtDecoder`, and the exec step. The writer half
// of the module lives in raw_write.cpp and is defined at the end of the exec step.
//
// Unlike the five core modules, this one releases the interpreter lock around every read and
// decode loop (they touch no Python object). Each reader and decoder object carries a busy
// flag, so a second thread using the same object at the same time gets a RuntimeError instead
// of racing it.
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
#include "raw_write.hpp"

namespace {

namespace k = ombrix::kernels::raw;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::header_value;
using fl::parse_size;
using fl::sensor_size_argument;
using fl::raise_os_error;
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
    const k::WordOrder order = k::detect_evt21_order(src.buf.data() + src.pos, src.held(), static_cast<std::uint32_t>(wh[0]),
                                                     static_cast<std::uint32_t>(wh[1]));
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

extern const fl::ReaderClass raw_class;

PyObject* read_raw(Call& c) {
    if (c.arg(4) != Py_None || c.arg(5) != Py_None || c.arg(6) != Py_None || !is_one(c.arg(7))) {
        // A time range, an index or threads: decoded from the file's resume points.
        return index_call("read_raw", {c.arg(0)},
                          {{"start", c.arg(4)},
                           {"stop", c.arg(5)},
                           {"index", c.arg(6)},
                           {"threads", c.arg(7)},
                           {"format", c.arg(1)},
                           {"sensor_size", c.arg(2)},
                           {"evt21_halves", c.arg(3)}})
            .release();
    }
    return fl::read_whole(c.globals, raw_class, open_reader(c.arg(0), c.arg(1), c.arg(2), c.arg(3)));
}

#define RAW_OPTIONS_DOC                                                                         \
    "    format: 'evt2', 'evt2.1' or 'evt3' (the header tokens EVT2, EVT21, EVT2.1 and EVT3\n"  \
    "        are accepted in any case); overrides the header's `format` and `evt` keys\n"       \
    "    sensor_size: (width, height); overrides the header's geometry\n"                       \
    "    evt21_halves: EVT 2.1 word order. False: one little-endian 64-bit word per event\n"    \
    "        word (GenX320). True: two little-endian 32-bit halves, the upper half first\n"     \
    "        (IMX636). None: the header's evt21_halves key (0 or 1, which write_raw\n"          \
    "        records), else detected from the first 4096 words, each read both ways: a word\n"  \
    "        favours the reading in which it is more plausible (a time-high word with a zero\n" \
    "        low half or a trigger with zero unused bits most; then an event word with a\n"     \
    "        non-empty mask on the sensor, or an OTHERS word). An order is taken when at least\n" \
    "        16 words favour it and at most a tenth as many the other; otherwise ValueError.\n"

#define RAW_RANGE_DOC                                                                           \
    "    start, stop: only the events with start <= t < stop (us; None: no bound), exactly\n"   \
    "        those of a full read, in its order; decoded from the file's resume points\n"        \
    "        (ombrix.io.index), only the intervals that can hold them\n"                          \
    "    index: a RawIndex or the path of a saved one (checked against the file); None builds\n" \
    "        one in memory when start, stop or threads need it (a state-only pass over the\n"    \
    "        file, a fifth to a tenth of a read), and nothing is written\n"                      \
    "    threads: intervals decoded on this many threads into one array; the result is the\n"   \
    "        same for every count\n"

#define RAW_RULES_DOC                                                                           \
    "Decoding rules: t is a 64-bit microsecond count that goes on across the wraps of the\n"     \
    "time-high field. A time-high value a small step (at most 1/16 of its range) above the\n"   \
    "last is taken at once; any other value (a jump, a fall; a fall of more than half the\n"     \
    "range is a wrap) waits for the next time-high word: a small step from it confirms it, a\n"  \
    "small step from the time base before it sets it aside (counted in glitches), anything\n"    \
    "else takes its place. Events under a waiting jump or wrap get its time, under a waiting\n" \
    "fall they are dropped (dropped_glitch); a confirmed fall counts in time_falls. So one\n"    \
    "corrupted time-high word costs at most the events up to the second time-high word after\n" \
    "it, and the times after that are those of the clean stream. Events before the first\n"     \
    "time-high word, and EVT 3.0 events whose y or vector base is unknown, are dropped and\n"   \
    "counted; reserved, OTHERS and CONTINUED words are skipped and counted; a file that ends\n" \
    "inside a word gives the events of its whole words and counts the partial word.\n"

const FuncDef read_raw_def = {
    .name = "read_raw",
    .qualname = "read_raw",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "index", .annotation = "object", .value = Default::none()},
            {.name = "threads", .annotation = "int", .value = Default::integer(1)},
        },
    .returns = "np.ndarray",
    .body = read_raw,
    .doc =
        "Read all events of a RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0).\n"
        "\n"
        "The header ('% key value' lines, optionally ended by '% end') gives the format; the\n"
        "binary words after it are decoded natively, the file read in large blocks with the\n"
        "interpreter lock released. Triggers and counters are available through RawReader.\n"
        "\n" RAW_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n" RAW_OPTIONS_DOC RAW_RANGE_DOC
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If no format is known, the format is unknown, the header has no\n"
        "        binary data start within its first MiB, or the EVT 2.1 word order is neither\n"
        "        given nor clear from the data\n",
    .line = 20,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// RawReader

std::unique_ptr<fl::ReaderCore> open_for_reader(PyObject* const* args) {
    return open_reader(args[0], args[1], args[2], args[3]);
}

// The index for seeks and time ranges: checked against the file now and kept on the reader;
// without one, the first seek or range builds one.
bool attach_index(PyObject* self, PyObject* const* args) {
    if (args[4] == Py_None) {
        return PyObject_SetAttrString(self, "_index", Py_None) == 0;
    }
    return static_cast<bool>(index_call("_attach", {self, args[4]}));
}

bool index_move(PyObject* self, PyObject* start, PyObject* stop);

// read_all(start=, stop=): the range's intervals decoded straight from the index (None: this
// reader cannot, and takes the steps of index_move).
Ref index_read_range(PyObject* self, PyObject* start, PyObject* stop) {
    return index_call("_read_range", {self, start, stop});
}

// _jump(offset, state, keep_from, keep_to, limit): the decoder resumes at the word at `offset`
// in the saved `state`, gives the records with keep_from <= t < keep_to (2^64: no end), and the file ends at
// `limit` for it. What was pending or read ahead is dropped; counts and triggers go on.
// The reading resumes at the word at `offset` in the saved decoder `state`, gives the records
// with from <= t < to (see ReaderCore::move_to for `top`), and the file ends at `limit` for it.
// `add` (ten counts) and `trig` (10-byte triggers) are those of the words before `offset` that
// ombrix.io.index decoded for the reader, or null. What was pending or read ahead is dropped;
// counts and triggers go on. False with an error set.
bool jump(RawState& r, std::uint64_t offset, const std::uint8_t* state, std::uint64_t from, std::uint64_t to, bool top,
          std::uint64_t limit, const std::uint64_t* add = nullptr, const std::uint8_t* trig = nullptr,
          std::size_t ntrig = 0) {
    k::Decoder d;
    if (!k::ResumeAccess::load(state, d) || !k::ResumeAccess::same_stream(d, r.evt.dec)) {
        PyErr_Format(PyExc_ValueError, "%R: the resume point is not one of this file's (a damaged index?)", r.path.get());
        return false;
    }
    if (!r.src.positioned) {
        PyErr_Format(PyExc_ValueError, "%R: seeking needs a regular file", r.path.get());
        return false;
    }
    {
        fl::WithoutLock unlocked;
        r.stop_reading();
    }
    d.counts = r.evt.dec.counts;
    if (r.keeping) {
        // The triggers decoded since the last jump outside the range it kept are dropped now,
        // before the mark moves past them.
        std::vector<k::Trigger>& tr = r.evt.dec.triggers;
        std::size_t m = r.trigger_mark;
        for (std::size_t i = r.trigger_mark; i < tr.size(); ++i) {
            const std::uint64_t t = tr[i].t + r.time_offset;
            if (t >= r.keep_from && t < r.keep_to) {
                tr[m++] = tr[i];
            }
        }
        tr.resize(m);
    }
    d.triggers = std::move(r.evt.dec.triggers);
    if (add) {
        k::Counts& n = d.counts;
        std::uint64_t* fields[10] = {&n.before_time_high, &n.unknown_base, &n.glitch_dropped, &n.glitches, &n.wraps,
                                     &n.time_falls, &n.reserved, &n.others, &n.continued, &n.partial_word};
        for (int i = 0; i < 10; ++i) {
            *fields[i] += add[i];
        }
    }
    try {
        for (std::size_t i = 0; i < ntrig; ++i, trig += 10) {
            // (kept in decoder time: the triggers property adds the header's t0)
            d.triggers.push_back(k::Trigger{k::load_le64(trig) - r.time_offset, trig[8], trig[9]});
        }
    } catch (const std::bad_alloc&) {
        r.evt.dec.triggers = std::move(d.triggers);
        PyErr_NoMemory();
        return false;
    }
    r.evt.dec = std::move(d);
    r.trigger_mark = r.evt.dec.triggers.size();
    r.pending.n = r.pending_pos = 0;
    r.need_more = false;
    r.src.pos = r.src.end = 0;
    r.src.offset = offset;
    r.src.eof = false;
    r.src.limit = limit;
    r.keep_from = from;
    r.keep_to = to;
    r.keep_top = top;
    r.keeping = from > 0 || to != ~std::uint64_t{0} || !top;
    return true;
}

// _jump(offset, state, keep_from, keep_to, limit, counts=None, triggers=None): jump() for
// ombrix.io.index (a ranged read_all decoded from the index leaves the reader at its end).
PyObject* reader_jump(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, true, keep), keep, raw_reader.cls);
    if (!held) {
        return nullptr;
    }
    auto& r = static_cast<RawState&>(*held);
    std::uint64_t offset = 0, limit = 0, from = 0, to = 0;
    bool top = false;
    offset = PyLong_AsUnsignedLongLong(c.arg(1));
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    limit = PyLong_AsUnsignedLongLong(c.arg(5));
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (!fl::keep_bounds(c.arg(3), c.arg(4), from, to, top)) {
        return nullptr;
    }
    if (!PyBytes_Check(c.arg(2)) || PyBytes_GET_SIZE(c.arg(2)) != static_cast<Py_ssize_t>(k::resume_state_bytes)) {
        PyErr_SetString(PyExc_ValueError, "a resume point's state is 64 bytes");
        return nullptr;
    }
    std::uint64_t add[10] = {};
    PyObject* counts = c.arg(6);
    PyObject* trig = c.arg(7);
    if (counts != Py_None) {
        if (!PyTuple_Check(counts) || PyTuple_GET_SIZE(counts) != 10) {
            PyErr_SetString(PyExc_ValueError, "counts must be a tuple of ten ints");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < 10; ++i) {
            add[i] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(counts, i));
            if (add[i] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    if (trig != Py_None && (!PyBytes_Check(trig) || PyBytes_GET_SIZE(trig) % 10 != 0)) {
        PyErr_SetString(PyExc_ValueError, "triggers must be bytes of 10-byte triggers");
        return nullptr;
    }
    const auto* q = trig != Py_None ? reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(trig)) : nullptr;
    const std::size_t ntrig = trig != Py_None ? static_cast<std::size_t>(PyBytes_GET_SIZE(trig)) / 10 : 0;
    if (!jump(r, offset, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(c.arg(2))), from, to, top, limit,
              counts != Py_None ? add : nullptr, q, ntrig)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Time access: the resume points of the reader's index

// Times beyond the 64-bit range (a bound moved by the header's t0 and the time-base span).
__extension__ typedef __int128 wide;

// An int >= 0 as a wide value: exact below 2^65, any larger one held as 2^66 (which lies past
// every bound a 64-bit time and t0 give).
bool wide_value(PyObject* v, wide& out) {
    const unsigned long long low = PyLong_AsUnsignedLongLong(v);
    if (!(low == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<wide>(low);
        return true;
    }
    PyErr_Clear();
    Ref top = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
    Ref over = top ? Ref::steal(PyNumber_Subtract(v, top.get())) : Ref();  // v - (2^64 - 1) >= 1
    if (!over) {
        return false;
    }
    const unsigned long long rest = PyLong_AsUnsignedLongLong(over.get());
    if (rest == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        out = static_cast<wide>(1) << 66;
        return true;
    }
    out = static_cast<wide>(~0ULL) + static_cast<wide>(rest);
    return true;
}

// Copies the points of the RawIndex `idx` into the reader, unless they are those it holds.
bool load_points(RawState& r, PyObject* idx) {
    Ref pts = getattr(idx, "points");
    if (!pts) {
        return false;
    }
    if (r.index_of.get() == idx && r.points_of.get() == pts.get()) {
        return true;
    }
    Ref t0 = getattr(idx, "time_offset");
    const unsigned long long t0v = t0 ? PyLong_AsUnsignedLongLong(t0.get()) : 0;
    if (!t0 || (t0v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(pts.get(), &view, PyBUF_C_CONTIGUOUS) < 0) {
        return false;
    }
    constexpr std::size_t point_bytes = 32 + k::resume_state_bytes;
    const std::size_t n = static_cast<std::size_t>(view.len) / point_bytes;
    bool ok = view.len % point_bytes == 0 && n >= 1;
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "%R: the index's points are damaged", r.path.get());
    }
    try {
        if (ok) {
            const auto* p = static_cast<const std::uint8_t*>(view.buf);
            r.points.resize(n);
            for (std::size_t i = 0; i < n; ++i, p += point_bytes) {
                RawState::Point& pt = r.points[i];
                pt.offset = k::load_le64(p);
                pt.records = k::load_le64(p + 8);
                pt.low = k::load_le64(p + 16);
                pt.high = k::load_le64(p + 24);
                std::memcpy(pt.state, p + 32, k::resume_state_bytes);
            }
            // The running highest high of the intervals, and the lowest low from each on.
            const std::size_t m = n - 1;
            r.rising.resize(m);
            r.falling.resize(m);
            for (std::size_t i = 0; i < m; ++i) {
                r.rising[i] = i ? std::max(r.rising[i - 1], r.points[i].high) : r.points[i].high;
            }
            for (std::size_t i = m; i-- > 0;) {
                r.falling[i] = i + 1 < m ? std::min(r.falling[i + 1], r.points[i].low) : r.points[i].low;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    PyBuffer_Release(&view);
    if (!ok) {
        r.index_of = Ref();
        r.points_of = Ref();
        return false;
    }
    r.index_t0 = t0v;
    r.index_of = Ref::borrow(idx);
    r.points_of = std::move(pts);
    return true;
}

// Moves the reader to the range [start, stop) (checked by the layer): it resumes at the last
// resume point of its index before the range and ends at the first after it. The index is
// the one given to the constructor, else built now (a state-only pass, once per reader).
bool index_move(PyObject* self, PyObject* start, PyObject* stop) {
    Ref idx = Ref::steal(PyObject_GetAttrString(self, "_index"));
    if (!idx || idx.get() == Py_None) {
        PyErr_Clear();
        idx = index_call("_reader_index", {self});
        if (!idx) {
            return false;
        }
    }
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(self, raw_reader, true, keep), keep, raw_reader.cls);
    if (!held) {
        return false;
    }
    auto& r = static_cast<RawState&>(*held);
    if (!load_points(r, idx.get())) {
        return false;
    }
    // The points (first, last) whose intervals hold every event with start <= t < stop: the
    // bounds are decoder times (the header's t0 is added to every event's time).
    const std::size_t n = r.points.size() - 1;
    std::size_t first = 0, last = n;
    const wide span = PyUnicode_CompareWithASCIIString(r.format.get(), "evt3") == 0 ? 4096 : 64;
    const wide beyond = static_cast<wide>(1) << 64;
    if (start != Py_None) {
        wide v = 0;
        if (!wide_value(start, v)) {
            return false;
        }
        const wide bound = v - span - static_cast<wide>(r.index_t0);
        if (bound >= 0) {
            first = bound < beyond ? static_cast<std::size_t>(std::upper_bound(r.rising.begin(), r.rising.end(),
                                                                               static_cast<std::uint64_t>(bound)) -
                                                              r.rising.begin())
                                   : n;
        }
    }
    if (stop != Py_None) {
        wide v = 0;
        if (!wide_value(stop, v)) {
            return false;
        }
        const wide bound = v - static_cast<wide>(r.index_t0);
        if (bound <= 0) {
            last = 0;
        } else if (bound < beyond) {
            last = static_cast<std::size_t>(
                std::lower_bound(r.falling.begin(), r.falling.end(), static_cast<std::uint64_t>(bound)) -
                r.falling.begin());
        }
    }
    if (last < first) {
        last = first;
    }
    std::uint64_t from = 0, to = 0;
    bool top = false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref past = fl::detail::beyond_every_time();
    if (!zero || !past ||
        !fl::keep_bounds(start == Py_None ? zero.get() : start, stop == Py_None ? past.get() : stop, from, to, top)) {
        return false;
    }
    const RawState::Point& pt = r.points[first];
    const std::uint64_t limit = stop == Py_None ? ~std::uint64_t{0} : r.points[last].offset;
    return jump(r, pt.offset, pt.state, from, to, top, limit);
}

const FuncDef reader_jump_def = {
    .name = "_jump",
    .qualname = "RawReader._jump",
    .params =
        {
            {.name = "self"},
            {.name = "offset", .annotation = "int"},
            {.name = "state", .annotation = "bytes"},
            {.name = "keep_from", .annotation = "int"},
            {.name = "keep_to", .annotation = "int"},
            {.name = "limit", .annotation = "int"},
            {.name = "counts", .annotation = "Optional[Tuple[int, ...]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[bytes]", .value = Default::none()},
        },
    .returns = "None",
    .body = reader_jump,
    .doc = "Resume at a resume point (where a ranged read_all() decoded by ombrix.io.index ends).\n",
    .line = 136,
};

// A new descriptor of the reader's open file (closed on exec), for ombrix.io.index to decode
// the reader's own file (the one its index was checked against) on other threads.
PyObject* reader_dup_fd(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, true, keep), keep, raw_reader.cls);
    if (!held) {
        return nullptr;
    }
    if (held->src.fd < 0 || !held->src.positioned) {
        Py_RETURN_NONE;  // a stream: no index
    }
    const int fd = ::fcntl(held->src.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromLong(fd);
}

const FuncDef reader_dup_fd_def = {
    .name = "_dup_fd",
    .qualname = "RawReader._dup_fd",
    .params = {{.name = "self"}},
    .returns = "Optional[int]",
    .body = reader_dup_fd,
    .doc = "A new descriptor of the file (None for a stream); the caller closes it.\n",
    .line = 137,
};

// (path, data_offset, state, time_offset): where the words start, the decoder's state there and
// the header's t0, the first resume point of the file.
PyObject* reader_start_state(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, false, keep), keep, raw_reader.cls);
    if (!held) {
        return nullptr;
    }
    auto& r = static_cast<RawState&>(*held);
    PyObject* state = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.start_state),
                                                static_cast<Py_ssize_t>(k::resume_state_bytes));
    if (!state) {
        return nullptr;
    }
    return Py_BuildValue("(OKNK)", r.path.get(), static_cast<unsigned long long>(r.data_offset), state,
                         static_cast<unsigned long long>(r.time_offset));
}

// The properties.

const FuncDef reader_start_state_def = {
    .name = "_start_state",
    .qualname = "RawReader._start_state",
    .params = {{.name = "self"}},
    .returns = "Tuple[str, int, bytes, int]",
    .body = reader_start_state,
    .doc = "(path, data offset, decoder state, time offset): the file's first resume point.\n",
    .line = 146,
};

const char reader_doc[] =
    "RawReader(path, *, format=None, sensor_size=None, evt21_halves=None, index=None)\n"
    "\n"
    "A RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0), read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped; seek(t) and the start/stop of chunks() and\n"
    "windows() move it in time. The reader is a context manager and\n"
    "closes the file on close(), on leaving the block, or when it is dropped. One thread at\n"
    "a time may use a reader; several readers decode in parallel threads.\n";

const fl::ReaderClass raw_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
            {.name = "index", .annotation = "object", .value = Default::none()},
        },
    .positional = 2,
    .open = open_for_reader,
    .opened = attach_index,
    .time =
        {
            .move = index_move,
            .read_range = index_read_range,
            .range_doc =
                "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
                "file (None: its start, its end) and gives exactly the events of a full read with start\n"
                "<= t < stop, in its order; it ends at stop (a seek() moves it again). The range is found\n"
                "from the reader's index (see RawReader).\n",
            .seek_doc =
                "The reader resumes decoding at the last resume point of its index before t (see\n"
                "RawReader); counts go on with the words decoded from there, triggers with those at or\n"
                "after t.\n",
        },
    .docs =
        {
            .cls = reader_doc,
            .init =
                "Open a RAW recording and read its header.\n"
                "\n"
                "Args:\n"
                "    path: the file\n" RAW_OPTIONS_DOC
                "    index: a RawIndex or the path of a saved one, for seek() and the start/stop of\n"
                "        chunks() and windows(); checked against the file now (ValueError when it does\n"
                "        not match). Without one, the first seek or time range builds one in memory\n"
                "        (a state-only pass over the file, no records), kept while the reader lives\n"
                "\n"
                "Raises:\n"
                "    FileNotFoundError: If the file does not exist\n"
                "    ValueError: If no format is known, the format is unknown, the header has no\n"
                "        binary data start within its first MiB, or the EVT 2.1 word order is neither\n"
                "        given nor clear from the data\n",
            .format = "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n",
            .counts =
                "What was dropped or skipped so far: dropped_before_time_high, dropped_unknown_base,\n"
                "dropped_glitch (events and triggers), glitches, wraps, time_falls (time-high words),\n"
                "reserved_words, others_words, continued_words, partial_word.\n",
        },
    .methods = {&reader_jump_def, &reader_dup_fd_def},
    .properties = {&reader_start_state_def},
};

// ---------------------------------------------------------------------------------------------
// EvtDecoder

struct DecoderState {
    fl::BusyFlag busy{false};
    k::Decoder dec;
    std::uint8_t carry[8] = {};
    std::size_t ncarry = 0;
    Ref format;
};

void destroy_decoder(PyObject* capsule) {
    delete static_cast<DecoderState*>(PyCapsule_GetPointer(capsule, decoder_capsule));
}

DecoderState* decoder_state(PyObject* self, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), decoder_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "EvtDecoder object is not initialised");
        return nullptr;
    }
    auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(cap.get(), decoder_capsule));
    keep = std::move(cap);
    return s;
}

PyObject* decoder_init(Call& c) {
    PyObject* self = c.arg(0);
    k::Format fmt;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(c.arg(1), &len);
    if (!name) {
        return nullptr;
    }
    if (!parse_format(std::string_view(name, static_cast<std::size_t>(len)), fmt)) {
        raise_unknown_format("EVT format", c.arg(1));
        return nullptr;
    }
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, decoder_capsule)) {
            auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(old, decoder_capsule));
            fl::BusyGuard busy(s->busy, "EvtDecoder");
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        PyErr_Clear();
    }
    auto* s = new (std::nothrow) DecoderState();
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(s, decoder_capsule, destroy_decoder));
    if (!cap) {
        delete s;
        return nullptr;
    }
    s->dec = k::Decoder(fmt, c.arg(2) == Py_True);
    s->format = str(format_name(fmt));
    if (!s->format || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef decoder_init_def = {
    .name = "__init__",
    .qualname = "EvtDecoder.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "format", .kind = Kind::Str, .annotation = "str"},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
        },
    .body = decoder_init,
    .doc =
        "A decoder of a live EVT byte stream (socket, USB): decode() takes the bytes as they\n"
        "come; the decoder state and a partial word carry over between calls, so every way of\n"
        "cutting a stream gives the same events.\n"
        "\n"
        "Args:\n"
        "    format: 'evt2', 'evt2.1' or 'evt3' (EVT2, EVT21, EVT2.1, EVT3 in any case too)\n"
        "    evt21_halves: EVT 2.1 words as two little-endian 32-bit halves, the upper half\n"
        "        first (IMX636), instead of one little-endian 64-bit word (GenX320)\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the format is unknown\n",
    .line = 160,
    .positional = 2,
};

// Decodes `n` bytes at `p` after the carried partial word into `out`; keeps the new partial
// word. Runs without the interpreter lock.
int decode_stream(DecoderState& s, const std::uint8_t* p, std::size_t n, fl::RecordBuffer& out) noexcept {
    try {
        const std::size_t ws = s.dec.word_bytes();
        const std::size_t mpw = s.dec.max_per_word();
        std::size_t consumed = 0;
        if (s.ncarry) {
            std::size_t take = ws - s.ncarry;
            if (take > n) {
                take = n;
            }
            std::memcpy(s.carry + s.ncarry, p, take);
            s.ncarry += take;
            p += take;
            n -= take;
            if (s.ncarry < ws) {
                return fl::step_ok;
            }
            if (!out.grow_for(mpw)) {
                return fl::step_no_memory;
            }
            out.n += s.dec.decode(s.carry, 1, out.end(), out.cap - out.n, consumed);
            s.ncarry = 0;
        }
        std::size_t nwords = n / ws;
        while (nwords) {
            if (!out.grow_for(mpw)) {
                return fl::step_no_memory;
            }
            out.n += s.dec.decode(p, nwords, out.end(), out.cap - out.n, consumed);
            p += consumed * ws;
            n -= consumed * ws;
            nwords -= consumed;
        }
        std::memcpy(s.carry, p, n);
        s.ncarry = n;
        return fl::step_ok;
    } catch (const std::bad_alloc&) {
        return fl::step_no_memory;
    }
}

PyObject* decoder_decode(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(c.arg(1), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    fl::BusyGuard busy(s->busy, "EvtDecoder");
    if (!busy) {
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(view.len);
    fl::RecordBuffer out(k::record_size, true);
    // One event a word for a start; vector formats grow from there.
    if (!out.reserve(n / s->dec.word_bytes() + s->dec.max_per_word())) {
        PyErr_NoMemory();
        return nullptr;
    }
    const int rc = fl::without_lock([&] { return decode_stream(*s, static_cast<const std::uint8_t*>(view.buf), n, out); });
    if (rc != fl::step_ok) {
        PyErr_NoMemory();
        return nullptr;
    }
    return fl::events_array(c.globals, out).release();
}

const FuncDef decoder_decode_def = {
    .name = "decode",
    .qualname = "EvtDecoder.decode",
    .params =
        {
            {.name = "self"},
            {.name = "data", .annotation = "bytes | bytearray | memoryview | np.ndarray"},
        },
    .returns = "np.ndarray",
    .body = decoder_decode,
    .doc =
        "Decode the next bytes of the stream (any bytes-like object, of any length) and return\n"
        "the events of the complete words, with the interpreter lock released. A trailing\n"
        "partial word is kept for the next call.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If data is not a bytes-like object\n",
    .line = 180,
};

PyObject* decoder_format(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    return s ? Py_NewRef(s->format.get()) : nullptr;
}
PyObject* decoder_triggers(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? fl::triggers_array(c.globals, s->dec.triggers).release() : nullptr;
}
PyObject* decoder_counts(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? counts_dict(s->dec.counts).release() : nullptr;
}
PyObject* decoder_pending(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->carry), static_cast<Py_ssize_t>(s->ncarry))
             : nullptr;
}

const FuncDef decoder_format_def = fl::getter("format", "EvtDecoder.format",
                                              "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n", "str",
                                              decoder_format, 190);
const FuncDef decoder_triggers_def = fl::getter("triggers", "EvtDecoder.triggers",
       "The external triggers decoded so far (TRIGGER_DTYPE: t, id, p).\n", "np.ndarray", decoder_triggers, 191);
const FuncDef decoder_counts_def = fl::getter("counts", "EvtDecoder.counts",
       "What was dropped or skipped so far (the keys of "
       "RawReader.counts; partial_word stays 0, the partial word is `pending`).\n",
       "Dict[str, int]", decoder_counts, 192);
const FuncDef decoder_pending_def = fl::getter("pending", "EvtDecoder.pending",
       "The bytes of the partial word held for the next decode().\n", "bytes", decoder_pending, 193);

const char decoder_doc[] =
    "EvtDecoder(format, *, evt21_halves=False)\n"
    "\n"
    "A resumable decoder of EVT 2.0, EVT 2.1 or EVT 3.0 bytes, for live streams: decode(data)\n"
    "returns the events of the complete words; the state and a partial word carry over, so\n"
    "every way of cutting a stream gives the same events. One thread at a time may use a\n"
    "decoder.\n";

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams.\n"
    "\n"
    "A RAW file is a text header of '% key value' lines followed by binary event words.\n"
    "The decoders are native, exact and need no vendor library; they release the\n"
    "interpreter lock while they read and decode, so several files decode in parallel\n"
    "threads.\n"
    "\n"
    "    read_raw: all events of a file\n"
    "    RawReader: a file in chunks or time windows, with its header, triggers and counters\n"
    "    EvtDecoder: a live byte stream, decoded as it comes\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n"
    "\n" RAW_RULES_DOC;

bool exec_raw(ModuleBuilder& b) {
    b.statement(4);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_raw_def)) {
        return false;
    }
    if (!fl::define_reader<raw_reader>(b, raw_class)) {
        return false;
    }
    b.statement(160);
    {
        Ref init = b.function(decoder_init_def);
        Ref decode = b.function(decoder_decode_def);
        Ref format = b.property(decoder_format_def);
        Ref triggers = b.property(decoder_triggers_def);
        Ref counts = b.property(decoder_counts_def);
        Ref pending = b.property(decoder_pending_def);
        Ref cls = b.make_class("EvtDecoder", decoder_doc,
                               {{"__init__", init.get()},
                                {"decode", decode.get()},
                                {"format", format.get()},
                                {"triggers", triggers.get()},
                                {"counts", counts.get()},
                                {"pending", pending.get()}});
        if (!b.bind("EvtDecoder", std::move(cls))) {
            return false;
        }
    }
    b.statement(200);
    return ombrix::raw::define_writer(b);
}

const ModuleSpec spec = {
    .short_name = "raw",
    .full_name = "ombrix.io.raw",
    .source_unit = "src/ombrix/io/raw",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_raw,
};

}  // namespace

PyMODINIT_FUNC PyInit_raw(void) { return ombrix::frame::init_module(spec); }