// ombrix.io.files.es._es: Event Stream 2.x files (DVS and ATIS events), read and written
// natively, and the times and bytes of generic events. The reader is the file layer's over
// the decoder of kernel.hpp, with keyframes (the byte offset and time of an event every
// 64 KiB of the file, found by one walk over it, made at the first seek or time range and
// kept on the reader) for seek() and the ranges; the writer is the layer's temporary-name
// writer over the DVS encoder.
// The writer, `write_es` and `EsWriter`, is writer.hpp; this unit holds the reader, the
// keyframes, the generic events and the exec step.
//
// Reads, walks, encodes and writes run with the interpreter lock released; each reader and
// writer refuses a second thread while one is using it.
#include "frame/numpy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/input.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "filelayer/tempfile.hpp"
#include "files/es/kernel.hpp"
#include "files/es/writer.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace ke = ombrix::kernels::es;

using namespace ombrix::frame;

// Turns Event Stream 2.x files into event arrays, or generic events into times and raw payloads,
// and sets up the Python module that offers this. Opening checks the header, configures the
// decoder held in the reader's state and records where the first event starts; the file layer then
// pulls events through that decoder. A move in time needs the keyframes, built once by walking the
// file, and sets both the file position and the decoder's time, because the file stores times only
// as deltas. Generic files share the header check but take their own path, without a reader state.
constexpr fl::ReaderKind es_reader = {"EsReader", "Event Stream"};

// ---------------------------------------------------------------------------------------------
// The reader's decoder and state

class EsRecords final : public fl::RecordDecoder {
public:
    // Holds the stream's running time, the counts and the settings from the header, so decoding
    // can stop after one block and go on with the next. es_move overwrites only its time; open_es
    // fills in the settings.
    ke::Decoder dec;

    std::size_t unit_bytes() const noexcept override { return ke::event_bytes; }
    // An upper bound, not an exact count: overflow and reset bytes, events outside the sensor and
    // events of the unread ATIS stream give no output event.
    std::size_t max_per_unit() const noexcept override { return 1; }
    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) override {
        return dec.decode(p, n, at_end, out, cap, consumed);
    }
};

// A place where decoding can start afresh: the offset lies between events, never inside one, and t
// is the sum of all deltas before it. With t = 500 and a first delta of 7 after the offset, that
// event is at 507.
struct Keyframe {
    std::uint64_t offset;  // of an event's first byte (or of an overflow or reset byte)
    std::uint64_t t;       // the time before it
};

struct EsState final : fl::ReaderCore {
    EsRecords es;
    std::vector<Keyframe> keyframes;  // made at the first seek or range
    // Tells a finished walk from one not made or broken off; build_keyframes sets it only after
    // the whole list is in place.
    bool indexed = false;

    // The base class gets a pointer into this same object, so a state must not be copied or moved
    // after construction: the pointer would still lead to the old one. open_es therefore creates
    // it on the heap and passes on only the owning pointer.
    EsState() { decoder = &es; }
    // The keys depend on the file's type: the two skipped_ counts exist only for ATIS, which has
    // two streams of which one is read. The casts match the K format, since Py_BuildValue takes
    // its values as variadic arguments and cannot convert them.
    Ref counts() override {
        const ke::Counts& c = es.dec.counts;
        if (es.dec.type == ke::Type::atis) {
            return Ref::steal(Py_BuildValue("{sKsKsKsKsKsK}", "overflows", (unsigned long long)c.overflows, "resets",
                                            (unsigned long long)c.resets, "outside", (unsigned long long)c.outside,
                                            "skipped_exposure", (unsigned long long)c.skipped_exposure,
                                            "skipped_change", (unsigned long long)c.skipped_change, "partial_event",
                                            (unsigned long long)c.partial_event));
        }
        return Ref::steal(Py_BuildValue("{sKsKsKsK}", "overflows", (unsigned long long)c.overflows, "resets",
                                        (unsigned long long)c.resets, "outside", (unsigned long long)c.outside,
                                        "partial_event", (unsigned long long)c.partial_event));
    }
    Ref triggers(PyObject* globals) override {
        struct NoTrigger {
            std::uint64_t t;
            std::uint8_t id, p;
        };
        // The vector is empty, so the result has no rows; the struct only supplies the fields t,
        // id and p, the same as those of TRIGGER_DTYPE in exec_es.
        return fl::triggers_array(globals, std::vector<NoTrigger>());
    }
};

// A null result means an unknown type. read_header relies on this as its test of the type byte, so
// after it succeeds the other callers can print the name without checking; a case added here also
// makes read_header accept that type.
const char* type_name(unsigned type) {
    switch (type) {
        case 0: return "generic";
        case 1: return "dvs";
        case 2: return "atis";
        case 3: return "display";
        case 4: return "color";
        default: return nullptr;
    }
}

// Reads the header at the source's start: its version and type, and for DVS, ATIS and color
// the width and height. Sets `type`; false with a ValueError naming the path otherwise.
bool read_header(fl::Source& src, PyObject* shown, unsigned& type, std::uint32_t& width, std::uint32_t& height,
                 std::string& version) {
    // The loop also ends at the end of a short file, so fewer than header_bytes may be held
    // afterwards. Each check below therefore tests `held` before the bytes it covers are read.
    while (src.held() < ke::header_bytes && !src.eof) {
        if (!fl::refill_checked(src, shown)) {
            return false;
        }
    }
    // Taken only once the refills are over, so that it points into the buffer as it now stands.
    const std::uint8_t* h = src.buf.data() + src.pos;
    const std::size_t held = src.held();
    // The length is tested first, so memcmp does not read past the held bytes. A file shorter than
    // the signature, an empty one included, is reported as not being an Event Stream file rather
    // than as one cut in its header.
    if (held < ke::signature_bytes || std::memcmp(h, ke::signature, ke::signature_bytes) != 0) {
        PyErr_Format(PyExc_ValueError, "%R: not an Event Stream file (it does not start with 'Event Stream')", shown);
        return false;
    }
    if (held < ke::generic_header_bytes) {
        PyErr_Format(PyExc_ValueError, "%R: the Event Stream file ends inside its header", shown);
        return false;
    }
    version = std::to_string(h[12]) + "." + std::to_string(h[13]) + "." + std::to_string(h[14]);
    if (h[12] != 2) {
        PyErr_Format(PyExc_ValueError, "%R: Event Stream version %s is not read (version 2.x is)", shown,
                     version.c_str());
        return false;
    }
    type = h[15];
    const char* name = type_name(type);
    if (name == nullptr) {
        PyErr_Format(PyExc_ValueError, "%R: the Event Stream type byte is %u, not one of 0 to 4", shown, type);
        return false;
    }
    // This has to come before the check for the longer header: a generic file has no width and
    // height, and a valid one may be shorter than header_bytes. Only the short header is consumed,
    // as the bytes after it already belong to the events.
    if (type == 0) {
        src.pos += ke::generic_header_bytes;
        width = height = 0;
        return true;
    }
    if (held < ke::header_bytes) {
        PyErr_Format(PyExc_ValueError, "%R: the Event Stream file ends inside its header", shown);
        return false;
    }
    // Both sizes are little-endian 16-bit values: the bytes 0x5A 0x01 give 90 + 256 = 346. A size
    // of 0 is let through here, and open_es then reports no sensor size.
    width = h[16] | (std::uint32_t{h[17]} << 8);
    height = h[18] | (std::uint32_t{h[19]} << 8);
    // Leaves the position on the first event, from which open_es computes data_start.
    src.pos += ke::header_bytes;
    return true;
}

// Opens the file and reads its header. `stream`: None or "change" (the DVS events, or
// ATIS's change events), or "exposure" (ATIS's exposure events).
std::unique_ptr<fl::ReaderCore> open_es(PyObject* path, PyObject* stream) {
    bool exposure = false;
    // The argument is checked before the file is opened, so a wrong stream raises the same error
    // whether or not the path exists. An empty pointer returned from here on means that a Python
    // exception is set.
    if (stream != Py_None) {
        if (!PyUnicode_Check(stream)) {
            PyErr_Format(PyExc_TypeError, "stream must be 'change', 'exposure' or None, got %s",
                         Py_TYPE(stream)->tp_name);
            return {};
        }
        if (PyUnicode_CompareWithASCIIString(stream, "exposure") == 0) {
            exposure = true;
        } else if (PyUnicode_CompareWithASCIIString(stream, "change") != 0) {
            PyErr_Format(PyExc_ValueError, "stream must be 'change', 'exposure' or None, got %R", stream);
            return {};
        }
    }
    auto s = std::make_unique<EsState>();
    if (!fl::open_source(*s, path)) {
        return {};
    }
    PyObject* shown = s->path.get();
    unsigned type = 0;
    std::uint32_t width = 0, height = 0;
    std::string version;
    if (!read_header(s->src, shown, type, width, height, version)) {
        return {};
    }
    if (type == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%R: an Event Stream file of generic events (type 0) holds no x, y and polarity; "
                     "ombrix.io.files.es.read_generic() gives their times and bytes",
                     shown);
        return {};
    }
    if (type != 1 && type != 2) {
        PyErr_Format(PyExc_ValueError,
                     "%R: Event Stream %s events (type %u) are not read; the event_stream package reads them", shown,
                     type_name(type), type);
        return {};
    }
    // Asking a DVS file for exposure events is an error instead of an empty result, since such a
    // file has no exposure stream at all.
    if (exposure && type != 2) {
        PyErr_Format(PyExc_ValueError, "%R: stream='exposure' needs an ATIS file; this one holds DVS events", shown);
        return {};
    }
    // The decoder must know all of this before the first event is decoded: the type fixes how the
    // bytes are read, and the size decides which events count as outside. Only types 1 and 2 reach
    // the cast.
    ke::Decoder& d = s->es.dec;
    d.type = static_cast<ke::Type>(type);
    d.exposure = exposure;
    d.width = width;
    d.height = height;
    // The offset counts the bytes fetched from the file, of which some are still unread in the
    // buffer; the difference is the file offset of the first event. With 65536 bytes fetched and
    // 65516 unread it is 20. The keyframe walk starts here, so nothing may be consumed between the
    // header and this line.
    s->data_start = s->src.offset - s->src.held();
    PyObject* hd = s->header.get();
    // Header values are stored as strings, the sizes too. PyDict_SetItemString takes its own
    // reference, so each Ref still releases the one it holds.
    Ref ver = fl::str(version), tname = fl::str(type_name(type)), w = fl::str(std::to_string(width)),
        hh = fl::str(std::to_string(height));
    if (!ver || !tname || !w || !hh || PyDict_SetItemString(hd, "version", ver.get()) < 0 ||
        PyDict_SetItemString(hd, "type", tname.get()) < 0 || PyDict_SetItemString(hd, "width", w.get()) < 0 ||
        PyDict_SetItemString(hd, "height", hh.get()) < 0) {
        return {};
    }
    if (type == 2) {
        Ref which = fl::str(exposure ? "exposure" : "change");
        if (!which || PyDict_SetItemString(hd, "stream", which.get()) < 0) {
            return {};
        }
    }
    s->format = fl::str("es");
    // One zero side is enough to give None, so that callers do not get a size such as (346, 0).
    // The casts in the other branch match the k format, which reads an unsigned long.
    if (width == 0 || height == 0) {
        s->sensor_size = Ref::borrow(Py_None);
    } else {
        s->sensor_size = Ref::steal(Py_BuildValue("(kk)", (unsigned long)width, (unsigned long)height));
    }
    if (!s->format || !s->sensor_size) {
        return {};
    }
    return s;
}

// The arguments come in the order of es_class.params without self, so args[0] is the path and
// args[1] the stream; a change to that list has to be made here as well.
std::unique_ptr<fl::ReaderCore> open_reader(PyObject* const* args) { return open_es(args[0], args[1]); }

// Joined to other string literals in reader_doc, read_es_def and module_doc, so it must stay a
// plain literal. It has to end with a newline, because the text of read_es_def goes on after it.
#define ES_RULES_DOC                                                                               \
    "Decoding rules: times are the sum of the events' deltas from 0, overflow bytes included\n"    \
    "(exact integers, in us). Reset bytes change nothing. An event outside the header's width\n"   \
    "and height is left out and counted (`outside`); a file that ends inside an event gives the\n" \
    "events before it and counts it (`partial_event`). Of an ATIS file the change events are\n"    \
    "read (p their polarity) and the exposure events counted, or with stream='exposure' the\n"     \
    "exposure events (p: which of the two threshold crossings) and the change events counted.\n"

// ---------------------------------------------------------------------------------------------
// The keyframes

constexpr std::uint64_t keyframe_bytes = std::uint64_t{1} << 16;

// Walks the file once (from its first event) and keeps the place and time of an event every
// keyframe_bytes. Reads with pread on the reader's descriptor, without the interpreter lock;
// the signal handlers run between blocks.
bool build_keyframes(EsState& r) {
    // Later seeks and ranges return here, so the cost of the full walk is paid once per reader.
    if (r.indexed) {
        return true;
    }
    // The walk uses pread and a seek jumps to an offset, neither of which works on a pipe.
    if (!r.src.positioned) {
        PyErr_Format(PyExc_ValueError, "%R: seeking needs a regular file", r.path.get());
        return false;
    }
    std::vector<std::uint8_t> block;
    std::vector<Keyframe> frames;
    try {
        block.resize(std::size_t{1} << 22);
        // The first event's place at time 0 is put in before the walk, so the list is never empty,
        // even for a file without events. es_move depends on this when it takes kf[k] without a
        // check.
        frames.push_back({r.data_start, 0});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // The block always starts at the file offset `at` and has `held` filled bytes, so byte i of it
    // is at at + i in the file. Every step below keeps this true.
    std::uint64_t at = r.data_start;  // the file offset of block[0]
    std::size_t held = 0;
    std::uint64_t t = 0;
    std::uint64_t next = r.data_start + keyframe_bytes;
    const ke::Type type = r.es.dec.type;
    const int fd = r.src.fd;
    for (;;) {
        // Failures inside the unlocked scope are only noted in these flags and raised after it,
        // because setting a Python exception needs the interpreter lock. errno is copied at once,
        // before taking the lock again could change it.
        int err = 0;
        bool end = false;
        bool no_memory = false;
        {
            fl::WithoutLock unlocked;
            ssize_t k;
            do {
                // Reads after the bytes carried over from the previous block. pread leaves the
                // descriptor's own position alone, so a walk in the middle of reading does not
                // disturb the sequential reads.
                k = ::pread(fd, block.data() + held, block.size() - held, static_cast<off_t>(at + held));
            } while (k < 0 && errno == EINTR);
            if (k < 0) {
                err = errno;
            } else {
                // Zero bytes read ends the walk even if a few bytes are still held; those are an
                // event cut by the end of the file and get no keyframe.
                end = k == 0;
                held += static_cast<std::size_t>(k);
                std::size_t i = 0;
                try {
                    for (;;) {
                        // (next lies beyond the last keyframe, so beyond `at + i`)
                        i += ke::walk(type, block.data() + i, held - i, static_cast<std::size_t>(next - (at + i)), t);
                        // Stopping short of `next` means more bytes are needed; reaching or
                        // passing it means a keyframe is due at this place.
                        if (at + i < next) {
                            break;  // the bytes ended, or an event is cut by their end
                        }
                        frames.push_back({at + i, t});
                        // Counted from the place reached, not from a fixed grid, because an event
                        // may straddle the mark. If the data starts at 20, the mark is 65556;
                        // should the walk stop at 65558, the next mark is 131094. Keyframes are
                        // thus at least 64 KiB apart.
                        next = at + i + keyframe_bytes;
                    }
                } catch (const std::bad_alloc&) {
                    no_memory = true;
                }
                // The bytes of a cut event move to the block's start.
                std::memmove(block.data(), block.data() + i, held - i);
                // Both change by the same i, so at + held, the offset of the next read, stays the
                // end of what was read; no byte is skipped or read twice.
                at += i;
                held -= i;
            }
        }
        if (no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (err) {
            fl::raise_os_error(err, r.path.get());
            return false;
        }
        if (end) {
            break;
        }
        // Needs the lock, hence its place outside the unlocked scope. If a handler raises, as on
        // Ctrl-C, the walk is dropped.
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
    // The list is handed over only when complete. A walk that failed or was interrupted leaves the
    // reader without keyframes, and the next call starts from the beginning.
    r.keyframes = std::move(frames);
    r.indexed = true;
    return true;
}

// The time access: the reading resumes at the last keyframe before `start` and gives the
// events with start <= t < stop (None: no end); it ends at the first keyframe at or after
// stop. What was pending or read ahead is dropped; the counts go on.
bool es_move(PyObject* self, PyObject* start, PyObject* stop) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(self, es_reader, true, keep), keep, es_reader.cls);
    if (!held) {
        return false;
    }
    auto& r = static_cast<EsState&>(*held);
    std::uint64_t from = 0, to = 0;
    bool top = false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref beyond = fl::detail::beyond_every_time();
    // The bounds are converted before the keyframes are built, so a bad start or stop fails at
    // once and not after a walk over the whole file.
    if (!zero || !beyond ||
        !fl::keep_bounds(start == Py_None ? zero.get() : start, stop == Py_None ? beyond.get() : stop, from, to, top) ||
        !build_keyframes(r)) {
        return false;
    }
    const auto& kf = r.keyframes;
    std::size_t lo = 0, hi = kf.size();  // the first keyframe whose time is `from` or later
    // A binary search, which works because the times never fall from one keyframe to the next.
    // With times 0, 500, 900, 900, 1400 and from = 900 it ends at index 2.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (kf[mid].t < from) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Events before a keyframe are at or before its time: from the one before, none is lost.
    const std::size_t k = lo ? lo - 1 : 0;
    // The largest 64-bit value stands for no limit, and reading then goes on to the end of the
    // file. It also stays when no later keyframe reaches `to`.
    std::uint64_t limit = ~std::uint64_t{0};
    if (!(top && to == ~std::uint64_t{0})) {
        // Every event from a keyframe at or after `to` on is at or after it.
        for (std::size_t j = k + 1; j < kf.size(); ++j) {
            // With the times above and to = 950, the limit is the offset of the keyframe at 1400.
            // Events between 950 and 1400 can still come before that offset, so the limit only
            // saves reading, and the bounds passed to move_to are needed as well.
            if (kf[j].t >= to) {
                limit = kf[j].offset;
                break;
            }
        }
    }
    if (!r.move_to(kf[k].offset, from, to, limit, top)) {
        return false;
    }
    // Has to go with every move: the decoder adds deltas to this value, so with the old time every
    // event after the jump would be shifted by the same wrong amount.
    r.es.dec.t = kf[k].t;
    return true;
}

// Builds the keyframes if no seek has done so yet, and copies them into a new list, so changing
// the result does not affect the reader.
PyObject* reader_keyframes(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), es_reader, true, keep), keep, es_reader.cls);
    if (!held) {
        return nullptr;
    }
    auto& r = static_cast<EsState&>(*held);
    if (!build_keyframes(r)) {
        return nullptr;
    }
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.keyframes.size())));
    if (!out) {
        return nullptr;
    }
    for (std::size_t i = 0; i < r.keyframes.size(); ++i) {
        PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>(r.keyframes[i].offset),
                                       static_cast<unsigned long long>(r.keyframes[i].t));
        if (!item) {
            return nullptr;
        }
        // The list takes over the reference to item, so it must not be released here. If a later
        // item fails, dropping `out` frees the ones already stored.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
}

const FuncDef reader_keyframes_def = {
    .name = "keyframes",
    .qualname = "EsReader.keyframes",
    .params = {{.name = "self"}},
    .returns = "List[Tuple[int, int]]",
    .body = reader_keyframes,
    .doc =
        "The reader's keyframes, made by one walk over the file at the first call, seek or time\n"
        "range and kept: (byte offset, time before it) of an event every 64 KiB of the file, the\n"
        "first event's place first.\n",
    .line = 69,
};

// ---------------------------------------------------------------------------------------------
// EsReader

const char reader_doc[] =
    "EsReader(path, stream=None)\n"
    "\n"
    "An Event Stream 2.x file of DVS or ATIS events, read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped; seek(t) and the start/stop of chunks(),\n"
    "windows() and read_all() move it in time through keyframes made once per reader. The\n"
    "reader is a context manager and closes the file on close(), on leaving the block, or when\n"
    "it is dropped. One thread at a time may use a reader.\n"
    "\n" ES_RULES_DOC;

// Ties the two entry points together: `open` creates the state, and es_move and reader_keyframes
// later cast it to EsState without a check, so open_reader must never return another kind of
// state.
const fl::ReaderClass es_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[str]", .value = Default::none()},
        },
    .positional = 2,
    .open = open_reader,
    .time =
        {
            .move = es_move,
            .range_doc = "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
                         "file (None: its start, its end) and gives the events of a full read with start <= t <\n"
                         "stop; it ends at stop (a seek() moves it again). The place is found through the\n"
                         "reader's keyframes (see keyframes()), then decoded from there.\n",
            .seek_doc = "The place is found through the reader's keyframes (made by one walk over the file at\n"
                        "the first seek, then kept). Counts go on.\n",
        },
    .docs =
        {
            .cls = reader_doc,
            .init = "Open an Event Stream file and read its header.\n"
                    "\n"
                    "Args:\n"
                    "    path: the file\n"
                    "    stream: None or 'change' (DVS events, or ATIS change events), or 'exposure'\n"
                    "        (ATIS exposure events)\n",
            .format = "The file format: 'es'.\n",
            .sensor_size = "(width, height) from the header, or None when either is 0.\n",
            .header = "version ('2.0.0'), type ('dvs' or 'atis'), width and height, and of ATIS the stream\n"
                      "read ('change' or 'exposure') (a new dict).\n",
            .triggers = "External triggers: an Event Stream file has none (an empty TRIGGER_DTYPE array).\n",
            .counts = "What was counted so far: overflows (bytes of DVS, 63 us steps of ATIS), resets,\n"
                      "outside (events beyond the width and height, left out), partial_event, and of ATIS\n"
                      "skipped_exposure and skipped_change (the events of the stream not read).\n",
        },
    .methods = {&reader_keyframes_def},
};

// Uses the same opening as EsReader, so both accept the same files and streams and raise the same
// errors.
PyObject* read_es(Call& c) { return fl::read_whole(c.globals, es_class, open_es(c.arg(0), c.arg(1))); }

const FuncDef read_es_def = {
    .name = "read_es",
    .qualname = "read_es",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[str]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_es,
    .doc =
        "Read all events of an Event Stream 2.x file of DVS or ATIS events.\n"
        "\n" ES_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    stream: None or 'change' (the DVS events, or the change events of ATIS), or\n"
        "        'exposure' (the exposure events of ATIS)\n"
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is no Event Stream 2.x file of DVS or ATIS events\n",
    .line = 10,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// Generic events

// read_generic(path) -> (t, offsets, data): the times (uint64), the payloads' offsets into
// `data` (uint64, one more than the events: event i is data[offsets[i]:offsets[i+1]]) and the
// payloads' bytes, one after the other.
PyObject* read_generic(Call& c) {
    fl::Source src;
    Ref shown = Ref::steal(PyOS_FSPath(c.arg(0)));
    if (!shown || !fl::open_file(c.arg(0), src)) {
        return nullptr;
    }
    unsigned type = 0;
    std::uint32_t w = 0, h = 0;
    std::string version;
    if (!read_header(src, shown.get(), type, w, h, version)) {
        return nullptr;
    }
    if (type != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%R: the Event Stream file holds %s events, not generic ones; read it with "
                     "ombrix.io.open()",
                     shown.get(), type_name(type));
        return nullptr;
    }
    // The offsets start with 0 and gain one entry per event, so there is always one more of them
    // than times. Payloads of 3, 0 and 5 bytes give 0, 3, 3, 8, where the equal pair marks the
    // empty payload.
    std::vector<std::uint64_t> times, offsets{0};
    std::vector<std::uint8_t> data;
    // Made once, outside the loop, so that what it carries from event to event lasts across
    // refills.
    ke::GenericWalk walk;
    bool cut = false;
    for (;;) {
        // Fetched anew in each round, as the position moves with every event and a refill changes
        // what is held.
        const std::uint8_t* p = src.buf.data() + src.pos;
        const std::size_t n = src.held();
        std::uint64_t t = 0, size = 0;
        std::size_t payload = 0, used = 0;
        const bool got = walk.next(p, n, t, payload, size, used);
        if (got) {
            try {
                times.push_back(t);
                data.insert(data.end(), p + payload, p + payload + size);
                offsets.push_back(data.size());
            } catch (const std::bad_alloc&) {
                return PyErr_NoMemory();
            }
            src.pos += used;
            continue;
        }
        // Bytes may be used up without a complete event, and they are passed over in this case
        // too. An unfinished event stays held, so the refill can complete it; at the end of the
        // file it is dropped.
        src.pos += used;
        if (src.eof) {
            cut = src.held() > 0;
            break;
        }
        if (!fl::refill_checked(src, shown.get())) {
            return nullptr;
        }
    }
    (void)cut;
    const npy_intp n = static_cast<npy_intp>(times.size()), m = n + 1;
    Ref ta = Ref::steal(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_UINT64));
    Ref oa = Ref::steal(PyArray_SimpleNew(1, const_cast<npy_intp*>(&m), NPY_UINT64));
    Ref da = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
    if (!ta || !oa || !da) {
        return nullptr;
    }
    // Without events, times.data() may be null, which memcpy does not allow even for zero bytes.
    // The offsets need no such test, as they hold at least the leading 0.
    if (n) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ta.get())), times.data(), times.size() * 8);
    }
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(oa.get())), offsets.data(), offsets.size() * 8);
    // PyTuple_Pack takes its own references, so the three Refs still release theirs on return.
    return PyTuple_Pack(3, ta.get(), oa.get(), da.get());
}

const FuncDef read_generic_def = {
    .name = "read_generic",
    .qualname = "read_generic",
    .params = {{.name = "path", .annotation = "str | os.PathLike[str]"}},
    .returns = "Tuple[np.ndarray, np.ndarray, bytes]",
    .body = read_generic,
    .doc =
        "Read the generic events of an Event Stream 2.x file (type 0): their times and payloads.\n"
        "\n"
        "Returns:\n"
        "    (t, offsets, data): t the times (uint64, us); offsets (uint64, one more than the\n"
        "    events) the payloads' places in data, event i's bytes being\n"
        "    data[offsets[i]:offsets[i + 1]]. An event cut by the end of the file is left out.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the file is no Event Stream 2.x file of generic events\n",
    .line = 20,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Event Stream 2.x files: DVS and ATIS events read, DVS events written, generic events' bytes.\n"
    "\n"
    "    read_es: all events of a file\n"
    "    EsReader: a file in chunks or time windows, with its header, counters and keyframes\n"
    "    read_generic: the times and payloads of a file of generic events\n"
    "    write_es, EsWriter: write events as an Event Stream file of DVS events\n"
    "\n" ES_RULES_DOC;

bool exec_es(ModuleBuilder& b) {
    b.statement(5);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_es_def) || !b.def(read_generic_def)) {
        return false;
    }
    if (!fl::define_reader<es_reader>(b, es_class)) {
        return false;
    }
    if (!b.def(write_es_def)) {
        return false;
    }
    b.statement(writer_init_def.line);
    // The writer's class is put together by hand from the definitions in writer.hpp, while
    // define_reader makes the reader's from es_class. A new writer method needs both a function
    // made here and an entry in the list below.
    Ref closed = b.property(writer_closed_def);
    Ref init = b.function(writer_init_def);
    Ref write = b.function(writer_write_def);
    Ref close = b.function(writer_close_def);
    Ref enter = b.function(writer_enter_def);
    Ref exit = b.function(writer_exit_def);
    Ref cls = b.make_class(writer_name, writer_doc,
                           {{"__init__", init.get()},
                            {"write", write.get()},
                            {"close", close.get()},
                            {"__enter__", enter.get()},
                            {"__exit__", exit.get()},
                            {"closed", closed.get()}});
    return b.bind(writer_name, std::move(cls));
}

const ModuleSpec spec = {
    .short_name = "_es",
    .full_name = "ombrix.io.files.es._es",
    .source_unit = "src/ombrix/io/files/es/_es",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Any", "Dict", "Generator", "List", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = "ombrix.io.streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_es,
};

}  // namespace

// Python looks up this symbol as PyInit_ plus the last part of the module's full name, so it must
// change along with spec.full_name. It stands outside the unnamed namespace because it has to be
// visible to the loader.
PyMODINIT_FUNC PyInit__es(void) { return ombrix::frame::init_module(spec); }
