// ombrix.io.raw: the writer half of the module. `write_raw`, `RawWriter` and `EvtEncoder` turn
// event arrays (and trigger arrays) into EVT 2.0, EVT 2.1 or EVT 3.0 words through the encoder
// of kernels/evt_encode.hpp; the file reads top to bottom like the definitions it makes.
//
// Files are written beside their target under a temporary name and renamed over it only when
// they were closed successfully, so a failed or abandoned write never leaves a partial
// recording at the path asked for. Encoding and file writes run with the interpreter lock
// released; each writer and encoder refuses a second thread while one is using it.
#include "raw_write.hpp"

#include "frame/numpy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/input.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/evt_encode.hpp"
#include "kernels/record.hpp"

namespace {

namespace k = ombrix::kernels;
namespace enc = ombrix::kernels::encode;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// ---------------------------------------------------------------------------------------------
// Formats and sensors

struct FormatInfo {
    const char* name;   // as the caller writes it
    const char* token;  // in the header's format line
    const char* evt;    // the header's evt line
    enc::Format format;
};

const FormatInfo formats[] = {
    {"evt2", "EVT2", "2.0", enc::Format::evt2},
    {"evt2.1", "EVT21", "2.1", enc::Format::evt21},
    {"evt3", "EVT3", "3.0", enc::Format::evt3},
};

// The format named by an exact str: the names of this module (evt2, evt2.1, evt3) and the
// header tokens (EVT2, EVT21, EVT3), with or without ".0", in any case, as the reader takes
// them; ValueError naming it and the supported ones otherwise.
const FormatInfo* find_format(PyObject* name) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (!text) {
        return nullptr;
    }
    std::string low(text, static_cast<std::size_t>(len));
    for (char& ch : low) {
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    if (low == "evt2.0") {
        low = "evt2";
    } else if (low == "evt21") {
        low = "evt2.1";
    } else if (low == "evt3.0") {
        low = "evt3";
    }
    for (const FormatInfo& f : formats) {
        if (low == f.name) {
            return &f;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown format %R; the supported formats are 'evt2', 'evt2.1' and 'evt3'", name);
    return nullptr;
}

// The largest sensor every format addresses: 11-bit coordinates.
constexpr long max_side = 2048;

// (width, height), each from 1 to 2048.
bool sensor_of(PyObject* size, std::uint32_t& width, std::uint32_t& height) {
    long v[2] = {0, 0};
    bool ok = PyTuple_GET_SIZE(size) == 2;
    for (Py_ssize_t i = 0; ok && i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(size, i);
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two integers, got %R", size);
            return false;
        }
        Ref n = Ref::steal(PyNumber_Index(item));
        if (!n) {
            return false;
        }
        int overflow = 0;
        v[i] = PyLong_AsLongAndOverflow(n.get(), &overflow);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        ok = overflow == 0 && v[i] >= 1 && v[i] <= max_side;
    }
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) with each from 1 to 2048, got %R", size);
        return false;
    }
    width = static_cast<std::uint32_t>(v[0]);
    height = static_cast<std::uint32_t>(v[1]);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Input arrays as packed records

using fl::InputRecords;
using fl::records_of;
using fl::triggers_of;

#define WRITER_TIME_DOC                                                                      \
    "Times: the words carry the times from an origin T0, the first time rounded down to a\n" \
    "multiple of the format's wrap period (2^24 us in EVT 3.0, 2^34 us in EVT 2.x), as a\n"  \
    "camera's would; a T0 other than 0 is written in the header as '% t0 T0', which our\n"   \
    "reader adds back. The EVT 2.1 word order is written as '% evt21_halves 0' or '1'.\n"    \
    "A gap of more than 2^40 us (about 12.7 days) between two consecutive times is refused.\n"

// The ValueError for a batch the encoder's checks refused.
void raise_problem(const enc::Problem& pr, const FormatInfo& f) {
    const auto v = static_cast<unsigned long long>(pr.value);
    const auto b = static_cast<unsigned long long>(pr.bound);
    switch (pr.fault) {
        case enc::Fault::time_back:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, less than the time %llu before it (times must not decrease)",
                         pr.index, v, b);
            break;
        case enc::Fault::x_range:
            PyErr_Format(PyExc_ValueError, "x of event %zu is %llu, outside the sensor's 0..%llu", pr.index, v, b - 1);
            break;
        case enc::Fault::y_range:
            PyErr_Format(PyExc_ValueError, "y of event %zu is %llu, outside the sensor's 0..%llu", pr.index, v, b - 1);
            break;
        case enc::Fault::p_range:
            PyErr_Format(PyExc_ValueError, "p of event %zu is %llu, not 0 or 1", pr.index, v);
            break;
        case enc::Fault::trigger_time_back:
            PyErr_Format(PyExc_ValueError,
                         "t of trigger %zu is %llu, less than the time %llu before it (times must not decrease)",
                         pr.index, v, b);
            break;
        case enc::Fault::trigger_too_early:
            PyErr_Format(PyExc_ValueError, "t of trigger %zu is %llu, before the events already written (up to %llu)",
                         pr.index, v, b);
            break;
        case enc::Fault::trigger_id_range:
            PyErr_Format(PyExc_ValueError, "id of trigger %zu is %llu, outside 0..%llu for %s", pr.index, v, b, f.name);
            break;
        case enc::Fault::trigger_p_range:
            PyErr_Format(PyExc_ValueError, "p of trigger %zu is %llu, not 0 or 1", pr.index, v);
            break;
        case enc::Fault::gap:
        case enc::Fault::trigger_gap:
            PyErr_Format(PyExc_ValueError,
                         "t of %s %zu is %llu, %llu us away from the time %llu next to it: a gap of more than 2^40 us "
                         "(about 12.7 days) between two consecutive times is refused",
                         pr.fault == enc::Fault::gap ? "event" : "trigger", pr.index, v, v > b ? v - b : b - v, b);
            break;
        case enc::Fault::none: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Files

// The file's sink: the layer's buffered file sink, which also writes the header, once, just
// before the encoder's first word, when the stream's time origin is known: the header's lines,
// `% t0 T0` when the origin is not 0 (the reader adds it to the times), and `% end`.
class FileSink final : public fl::FileSink<enc::Sink> {
public:
    // `header`: the header's lines before the time origin and the closing line.
    FileSink(fl::TempFile& file, std::string header) : fl::FileSink<enc::Sink>(file), header_(std::move(header)) {}

    bool begin(std::uint64_t origin) override {
        if (begun_) {
            return true;
        }
        begun_ = true;
        if (origin != 0) {
            header_ += "% t0 " + std::to_string(origin) + "\n";
        }
        header_ += "% end\n";
        if (!reserve(header_.size())) {
            return false;
        }
        std::memcpy(cur, header_.data(), header_.size());
        cur += header_.size();
        return true;
    }

private:
    std::string header_;
    bool begun_ = false;
};

// One recording being written: the encoder, the temporary file and its sink.
struct FileWriter {
    enum class Phase : std::uint8_t { open, closed, failed };

    const FormatInfo* format = nullptr;
    std::uint32_t width = 0, height = 0;
    enc::Encoder encoder{enc::Format::evt3, false};
    Ref path;            // the target as the caller gave it (for error messages)
    std::string target;  // file-system encoded
    fl::TempFile file;
    std::unique_ptr<FileSink> sink;
    Phase phase = Phase::open;
    bool durable = true;  // flush the file and its folder entry to stable storage at the commit
    fl::BusyFlag busy{false};

    ~FileWriter() { discard(); }

    // Closes and removes the temporary file, if one is still open.
    void discard() noexcept {
        sink.reset();
        file.discard();
    }
};

// The header up to its closing line: format lines, the date, the EVT 2.1 word order. The
// file sink adds the time origin and the closing line, which marks the start of the binary
// words whatever their first bytes are.
std::string header_text(const FormatInfo& f, std::uint32_t width, std::uint32_t height, bool halves) {
    char date[32] = "1970-01-01 00:00:00";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%% evt %s\n%% format %s;width=%u;height=%u\n%% geometry %ux%u\n%% date %s\n%s",
                  f.evt, f.token, width, height, width, height, date,
                  f.format != enc::Format::evt21 ? ""
                  : halves                       ? "% evt21_halves 1\n"
                                                 : "% evt21_halves 0\n");
    return text;
}

// Opens a temporary file beside `path` and writes the header into its buffer.
bool open_writer(FileWriter& w, PyObject* path, PyObject* format, PyObject* sensor_size, bool halves, bool durable) {
    w.durable = durable;
    w.format = find_format(format);
    if (!w.format || !sensor_of(sensor_size, w.width, w.height)) {
        return false;
    }
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    if (!fspath || !PyUnicode_FSConverter(fspath.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    w.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    w.path = Ref::borrow(path);
    w.encoder = enc::Encoder(w.format->format, halves, true);
    const int err = fl::without_lock([&] { return w.file.open(w.target); });
    if (err) {
        fl::raise_target_error(err, w.file.refusal(), path);
        return false;
    }
    w.file.flush_early(w.durable);
    try {
        w.sink = std::make_unique<FileSink>(w.file, header_text(*w.format, w.width, w.height, halves));
    } catch (const std::bad_alloc&) {
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// What a run of the encoder outside the lock ended with.
enum class Outcome : std::uint8_t { ok, refused, io_error, no_memory };

// Checks and encodes one batch; runs without the interpreter lock. A batch in `pieces` (the
// whole recording of write_raw, whose file is dropped on any error) is checked and encoded a
// cache-sized piece at a time, each piece checked just before it is encoded, so the records
// are read from memory once; otherwise the whole batch is checked first and a refused batch
// changes nothing.
Outcome run_batch(enc::Encoder& e, const InputRecords& ev, const InputRecords* tr, enc::Sink& out, std::uint32_t width,
                  std::uint32_t height, bool pieces, bool finish, enc::Problem& pr) noexcept {
    constexpr std::size_t piece = std::size_t{1} << 15;
    const std::byte* td = tr ? tr->data : nullptr;
    const std::size_t m = tr ? tr->n : 0;
    try {
        if (!pieces) {
            pr = e.check(ev.data, ev.n, td, m, width, height);
            if (pr.fault != enc::Fault::none) {
                return Outcome::refused;
            }
            if (!e.encode(ev.data, ev.n, td, m, out)) {
                return Outcome::io_error;
            }
        } else {
            pr = e.check(nullptr, 0, td, m, width, height);
            if (pr.fault == enc::Fault::none && m > 0) {
                pr = e.check_gaps(ev.data, ev.n, td, m);  // the triggers among all the events
            }
            if (pr.fault != enc::Fault::none) {
                return Outcome::refused;
            }
            std::size_t c0 = 0;
            do {
                const std::size_t c1 = std::min(ev.n, c0 + piece);
                const std::byte* chunk = ev.data + c0 * k::record_size;
                pr = e.check(chunk, c1 - c0, nullptr, 0, width, height);
                if (pr.fault != enc::Fault::none) {
                    pr.index += c0;
                    return Outcome::refused;
                }
                if (!e.encode(chunk, c1 - c0, c0 == 0 ? td : nullptr, c0 == 0 ? m : 0, out)) {
                    return Outcome::io_error;
                }
                c0 = c1;
            } while (c0 < ev.n);
        }
        if (finish && !e.finish(out)) {
            return Outcome::io_error;
        }
        return Outcome::ok;
    } catch (const std::bad_alloc&) {
        return Outcome::no_memory;
    }
}

// The batches (in events) that write behind their encoding: a few mebibytes of words.
constexpr std::size_t behind_events = std::size_t{1} << 20;

// Checks and encodes one batch into the file. A refused batch of RawWriter.write changes
// nothing; a failed file write marks the writer failed, since the file no longer holds what
// was given, and removes it.
bool write_batch(FileWriter& w, const InputRecords& ev, const InputRecords* tr, bool pieces) {
    enc::Problem pr;
    Outcome outcome;
    {
        fl::WithoutLock unlocked;
        // A large batch has its full buffers written on a second thread while it encodes the
        // next ones; they are all written (or failed) before the call returns.
        w.sink->write_behind(ev.n >= behind_events);
        outcome = run_batch(w.encoder, ev, tr, *w.sink, w.width, w.height, pieces, false, pr);
        if (!w.sink->settle() && outcome == Outcome::ok) {
            outcome = Outcome::io_error;
        }
    }
    switch (outcome) {
        case Outcome::ok: return true;
        case Outcome::refused:
            raise_problem(pr, *w.format);
            if (!pieces) {
                return false;
            }
            break;
        case Outcome::no_memory: PyErr_NoMemory(); break;
        case Outcome::io_error:
            errno = w.sink->error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
            break;
    }
    w.phase = FileWriter::Phase::failed;
    w.discard();
    return false;
}

// Writes what waits, closes the file and renames it to its target; on any failure the
// temporary file is removed and OSError raised.
bool commit(FileWriter& w) {
    Outcome outcome = Outcome::ok;
    int err = 0;
    {
        fl::WithoutLock unlocked;
        try {
            // A recording without a word still gets its header.
            if (!w.encoder.finish(*w.sink) || !w.sink->begin(0) || !w.sink->drain()) {
                outcome = Outcome::io_error;
                err = w.sink->error;
            }
        } catch (const std::bad_alloc&) {
            outcome = Outcome::no_memory;
        }
        if (outcome == Outcome::ok) {
            err = w.file.commit(w.durable);
            if (err) {
                outcome = Outcome::io_error;
            }
        }
    }
    w.sink.reset();
    if (outcome == Outcome::ok) {
        w.phase = FileWriter::Phase::closed;
        return true;
    }
    w.phase = FileWriter::Phase::failed;
    w.discard();
    if (outcome == Outcome::no_memory) {
        PyErr_NoMemory();
    } else {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Native state held by the Python objects

const char writer_capsule[] = "ombrix.io.raw.RawWriter state";
const char encoder_capsule[] = "ombrix.io.raw.EvtEncoder state";

struct EncoderState {
    const FormatInfo* format = nullptr;
    enc::Encoder encoder{enc::Format::evt3, false};
    fl::BusyFlag busy{false};
};

void writer_capsule_free(PyObject* capsule) {
    delete static_cast<FileWriter*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

void encoder_capsule_free(PyObject* capsule) {
    delete static_cast<EncoderState*>(PyCapsule_GetPointer(capsule, encoder_capsule));
}

// The native state of `self` (`self._state`), or nullptr with an error set. `hold` keeps the
// capsule for the whole call: another thread replacing or deleting `_state` while the call
// runs without the interpreter lock must not free the state under it.
template <class State>
State* state_of(PyObject* self, const char* capsule_name, const char* cls, Ref& hold) {
    hold = Ref::steal(PyObject_GetAttrString(self, "_state"));
    const Ref& cap = hold;
    if (!cap) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "the %s was not initialised", cls);
        }
        return nullptr;
    }
    auto* s = static_cast<State*>(PyCapsule_GetPointer(cap.get(), capsule_name));
    if (!s) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "the %s's _state was replaced", cls);
    }
    return s;
}

bool set_state(PyObject* self, void* state, const char* name, PyCapsule_Destructor free_state) {
    Ref cap = Ref::steal(PyCapsule_New(state, name, free_state));
    if (!cap) {
        free_state == writer_capsule_free ? delete static_cast<FileWriter*>(state)
                                          : delete static_cast<EncoderState*>(state);
        return false;
    }
    return PyObject_SetAttrString(self, "_state", cap.get()) == 0;
}

// ---------------------------------------------------------------------------------------------
// write_raw

PyObject* write_raw(Call& c) {
    PyObject* path = c.arg(0);
    InputRecords ev, trs;
    const InputRecords* tr = nullptr;
    if (!records_of(c.arg(1), false, ev) || !triggers_of(c.arg(4), trs, tr)) {
        return nullptr;
    }
    FileWriter w;
    if (!open_writer(w, path, c.arg(2), c.arg(3), c.arg(5) == Py_True, c.arg(6) == Py_True)) {
        return nullptr;
    }
    if (!write_batch(w, ev, tr, true) || !commit(w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef write_raw_def = {
    .name = "write_raw",
    .qualname = "write_raw",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "format", .kind = Kind::Str, .annotation = "str", .value = Default::str("evt3")},
            {.name = "sensor_size",
             .kind = Kind::Tuple,
             .annotation = "Tuple[int, int]",
             .value = Default::pair(1280, 720)},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_raw,
    .doc =
        "Write events (and triggers) as a RAW recording: a text header, then EVT words.\n"
        "\n"
        "The file is written beside `path` under a temporary name and renamed to `path` when it\n"
        "is complete; on any error nothing is left at `path` (a file already there stays). A file\n"
        "that is replaced keeps its permission bits; a symlink is followed (the file it names is\n"
        "replaced, the link stays).\n"
        "\n"
        "Args:\n"
        "    path: The file to write (replaced if it exists)\n"
        "    events: Structured array with the EVENT_DTYPE fields, time non-decreasing\n"
        "    format: 'evt3', 'evt2' or 'evt2.1'\n"
        "    sensor_size: (width, height), each from 1 to 2048\n"
        "    triggers: TRIGGER_DTYPE array, time non-decreasing, or None\n"
        "    evt21_halves: EVT 2.1 word order: False writes each 64-bit word little-endian\n"
        "        (GenX320), True its two 32-bit halves, upper half first (IMX636)\n"
        "    fsync: flush the file and its folder entry to stable storage before returning\n"
        "\n"
        "Order: a reader gives the events back ordered by time and, within one timestamp, by\n"
        "y, then p, then x (repeated events are kept; triggers of a time come before its events).\n"
        "\n" WRITER_TIME_DOC
        "\n"
        "Raises:\n"
        "    ValueError: time going back, a gap of more than 2^40 us between two consecutive\n"
        "        times, coordinates outside the sensor, polarity not 0/1, trigger id or value\n"
        "        out of range (the message names the index)\n"
        "    OSError: the file could not be written\n",
    .line = 200,
    .positional = 4,
};

// ---------------------------------------------------------------------------------------------
// RawWriter

const char writer_name[] = "RawWriter";

PyObject* writer_init(Call& c) {
    PyObject* self = c.arg(0);
    auto* w = new (std::nothrow) FileWriter;
    if (!w) {
        return PyErr_NoMemory();
    }
    if (!open_writer(*w, c.arg(1), c.arg(2), c.arg(3), c.arg(4) == Py_True, c.arg(5) == Py_True)) {
        delete w;
        return nullptr;
    }
    if (!set_state(self, w, writer_capsule, writer_capsule_free)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "RawWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .kind = Kind::Str, .annotation = "str", .value = Default::str("evt3")},
            {.name = "sensor_size",
             .kind = Kind::Tuple,
             .annotation = "Tuple[int, int]",
             .value = Default::pair(1280, 720)},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open a RAW recording for writing (a temporary file beside `path`).\n",
    .line = 240,
    .positional = 4,
};

// The fault of a writer copied into a child process by fork(): it writes nothing there.
bool owned_here(const FileWriter& w) {
    if (w.file.owned()) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "this RawWriter was opened in another process; a copy made by fork() writes nothing");
    return false;
}

// The writer of `self`, open for writing; ValueError once it is closed.
FileWriter* open_state(PyObject* self, Ref& hold) {
    auto* w = state_of<FileWriter>(self, writer_capsule, writer_name, hold);
    if (w && !owned_here(*w)) {
        return nullptr;
    }
    if (w && w->phase != FileWriter::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == FileWriter::Phase::closed
                                              ? "write to a closed RawWriter"
                                              : "write to a RawWriter whose file failed; nothing was kept");
        return nullptr;
    }
    return w;
}

PyObject* writer_write(Call& c) {
    Ref hold;
    FileWriter* w = open_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    InputRecords ev, trs;
    const InputRecords* tr = nullptr;
    if (!records_of(c.arg(1), false, ev) || !triggers_of(c.arg(2), trs, tr)) {
        return nullptr;
    }
    if (w->phase != FileWriter::Phase::open) {
        // closed while the inputs were converted
        PyErr_SetString(PyExc_ValueError, "write to a closed RawWriter");
        return nullptr;
    }
    if (!write_batch(*w, ev, tr, false)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "RawWriter.write",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = writer_write,
    .doc =
        "Append events (and triggers) to the recording. Times go on from the last call: every\n"
        "way of cutting a recording into calls writes the same file. A batch that fails the\n"
        "checks (ValueError naming the index) writes nothing.\n",
    .line = 260,
};

PyObject* writer_close(Call& c) {
    Ref hold;
    auto* w = state_of<FileWriter>(c.arg(0), writer_capsule, writer_name, hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    if (w->phase == FileWriter::Phase::closed) {
        Py_RETURN_NONE;
    }
    if (!owned_here(*w)) {
        return nullptr;
    }
    if (w->phase == FileWriter::Phase::failed) {
        errno = EIO;
        PyErr_Format(PyExc_OSError, "the recording %R was not written: an earlier write failed", w->path.get());
        w->phase = FileWriter::Phase::closed;
        return nullptr;
    }
    if (!commit(*w)) {
        w->phase = FileWriter::Phase::closed;
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "RawWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write what waits, close the file and move it to its path. Closing again does nothing.\n",
    .line = 280,
};

PyObject* writer_enter(Call& c) {
    Ref hold;
    if (!open_state(c.arg(0), hold)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "RawWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "RawWriter",
    .body = writer_enter,
    .line = 300,
};

PyObject* writer_exit(Call& c) {
    PyObject* self = c.arg(0);
    if (c.arg(1) == Py_None) {
        Ref done = call_method(self, "close");
        if (!done) {
            return nullptr;
        }
        Py_RETURN_FALSE;
    }
    // An exception left the block: the recording is dropped, nothing is left at its path.
    Ref hold;
    auto* w = state_of<FileWriter>(self, writer_capsule, writer_name, hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    w->discard();
    w->phase = FileWriter::Phase::closed;
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "RawWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Close the writer; after an exception the file is removed instead.\n",
    .line = 310,
};

PyObject* writer_closed(Call& c) {
    Ref hold;
    auto* w = state_of<FileWriter>(c.arg(0), writer_capsule, writer_name, hold);
    if (!w) {
        return nullptr;
    }
    return PyBool_FromLong(w->phase != FileWriter::Phase::open);
}

const FuncDef writer_closed_def = {
    .name = "closed",
    .qualname = "RawWriter.closed",
    .params = {{.name = "self"}},
    .returns = "bool",
    .body = writer_closed,
    .doc = "Whether the writer was closed (or its file failed).\n",
    .line = 320,
};

const char writer_doc[] =
    "RawWriter(path, format='evt3', sensor_size=(1280, 720), *, evt21_halves=False, fsync=True)\n"
    "\n"
    "Write a RAW recording batch by batch: a context manager whose write() may be called many\n"
    "times; memory stays in proportion to one batch.\n"
    "\n"
    "The file is written beside `path` under a temporary name and renamed to `path` by a\n"
    "successful close(). An exception inside the `with` block, or a failed write, removes\n"
    "it, so no partial recording is ever left at `path`. A writer that is never closed is\n"
    "dropped the same way. close() flushes the file and its folder entry to stable storage\n"
    "first (fsync=False leaves that to the system); a copy of the writer in a child process\n"
    "after fork() writes nothing.\n"
    "\n"
    "Order: a reader gives the events back ordered by time and, within one timestamp, by\n"
    "y, then p, then x (repeated events are kept).\n"
    "\n" WRITER_TIME_DOC
    "\n"
    "Example:\n"
    "    >>> with RawWriter(\"out.raw\", \"evt3\", (1280, 720)) as w:\n"
    "    ...     for batch in batches:\n"
    "    ...         w.write(batch)\n";

// ---------------------------------------------------------------------------------------------
// EvtEncoder

const char encoder_name[] = "EvtEncoder";

PyObject* encoder_init(Call& c) {
    const FormatInfo* f = find_format(c.arg(1));
    if (!f) {
        return nullptr;
    }
    auto* s = new (std::nothrow) EncoderState;
    if (!s) {
        return PyErr_NoMemory();
    }
    s->format = f;
    s->encoder = enc::Encoder(f->format, c.arg(2) == Py_True);
    if (!set_state(c.arg(0), s, encoder_capsule, encoder_capsule_free)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef encoder_init_def = {
    .name = "__init__",
    .qualname = "EvtEncoder.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "format", .kind = Kind::Str, .annotation = "str"},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
        },
    .body = encoder_init,
    .doc = "A stateful encoder of events into EVT words (no file header).\n",
    .line = 340,
    .positional = 2,
};

// Runs the encoder over one batch (or none, to finish) and returns the words as bytes.
PyObject* encoder_run(PyObject* self, PyObject* events, PyObject* triggers, bool finish) {
    Ref hold;
    auto* s = state_of<EncoderState>(self, encoder_capsule, encoder_name, hold);
    if (!s) {
        return nullptr;
    }
    fl::BusyGuard busy(s->busy, encoder_name);
    if (!busy) {
        return nullptr;
    }
    InputRecords ev, trs;
    const InputRecords* tr = nullptr;
    if (events && (!records_of(events, false, ev) || !triggers_of(triggers, trs, tr))) {
        return nullptr;
    }
    enc::Problem pr;
    Outcome outcome = Outcome::ok;
    std::unique_ptr<enc::VectorSink> out;
    {
        fl::WithoutLock unlocked;
        try {
            out = std::make_unique<enc::VectorSink>(ev.n * 4 + 64);
            outcome = run_batch(s->encoder, ev, tr, *out, max_side, max_side, false, finish, pr);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::no_memory;
        }
    }
    if (outcome == Outcome::refused) {
        raise_problem(pr, *s->format);
        return nullptr;
    }
    if (outcome != Outcome::ok) {
        return PyErr_NoMemory();
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data()), static_cast<Py_ssize_t>(out->size()));
}

PyObject* encoder_encode(Call& c) { return encoder_run(c.arg(0), c.arg(1), c.arg(2), false); }

const FuncDef encoder_encode_def = {
    .name = "encode",
    .qualname = "EvtEncoder.encode",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "bytes",
    .body = encoder_encode,
    .doc =
        "Encode a batch; returns the words that are complete. The events of the batch's last\n"
        "timestamp (and triggers from it on) wait for the next batch or finish(), so every way\n"
        "of cutting a stream into batches gives the same bytes in the end. A batch that fails\n"
        "the checks (ValueError naming the index) changes nothing.\n",
    .line = 360,
};

PyObject* encoder_finish(Call& c) { return encoder_run(c.arg(0), nullptr, Py_None, true); }

const FuncDef encoder_finish_def = {
    .name = "finish",
    .qualname = "EvtEncoder.finish",
    .params = {{.name = "self"}},
    .returns = "bytes",
    .body = encoder_finish,
    .doc = "Returns the words of what waits. The encoder may go on, with times from the last one on.\n",
    .line = 380,
};

PyObject* encoder_format(Call& c) {
    Ref hold;
    auto* s = state_of<EncoderState>(c.arg(0), encoder_capsule, encoder_name, hold);
    return s ? PyUnicode_FromString(s->format->name) : nullptr;
}

const FuncDef encoder_format_def = {
    .name = "format",
    .qualname = "EvtEncoder.format",
    .params = {{.name = "self"}},
    .returns = "str",
    .body = encoder_format,
    .doc = "The format written: 'evt2', 'evt2.1' or 'evt3'.\n",
    .line = 390,
};

const char encoder_doc[] =
    "EvtEncoder(format, *, evt21_halves=False)\n"
    "\n"
    "Encode events into EVT 2.0, 2.1 or 3.0 words, batch by batch, as bytes (no header):\n"
    "for live streams. Call finish() at the end for the words that still wait.\n"
    "\n"
    "Order: a decoder gives the events back ordered by time and, within one timestamp, by\n"
    "y, then p, then x (repeated events are kept).\n"
    "\n"
    "Times are written as they are (a stream starts at time 0, with no header to carry an\n"
    "origin): a time more than 2^40 us after the one before it, or a first time more than\n"
    "2^40 us after 0, is refused with ValueError; subtract an origin first.\n";

}  // namespace

namespace ombrix::raw {

bool define_writer(ModuleBuilder& b) {
    if (!b.def(write_raw_def)) {
        return false;
    }
    b.statement(writer_init_def.line);
    {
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
        if (!b.bind(writer_name, std::move(cls))) {
            return false;
        }
    }
    b.statement(encoder_init_def.line);
    Ref format = b.property(encoder_format_def);
    Ref init = b.function(encoder_init_def);
    Ref encode = b.function(encoder_encode_def);
    Ref finish = b.function(encoder_finish_def);
    Ref cls = b.make_class(
        encoder_name, encoder_doc,
        {{"__init__", init.get()}, {"encode", encode.get()}, {"finish", finish.get()}, {"format", format.get()}});
    return b.bind(encoder_name, std::move(cls));
}

}  // namespace ombrix::raw
