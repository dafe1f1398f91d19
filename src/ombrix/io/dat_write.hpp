// ombrix.io.dat: the writer's side of the module's unit: the temporary-name writer over the
// DAT encoder, `write_dat` and `DatWriter`. Included by dat.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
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
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/dat.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace kd = ombrix::kernels::dat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// ---------------------------------------------------------------------------------------------
// The writer

const char writer_capsule[] = "ombrix.io.dat.DatWriter._state";
const char writer_name[] = "DatWriter";

// State of one DAT file being written. write_dat keeps it on the stack for a single call, while a
// DatWriter holds it on the heap inside its `_state` capsule. The file lives under a temporary
// name until commit() renames it, so destroying this object earlier drops the output.
struct DatFile {
    enum class Phase : std::uint8_t { open, closed, failed };

    // discard() does not touch it, so errors raised after the file is dropped can still name the
    // path.
    Ref path;  // as the caller gave it (for error messages)
    std::string target;
    std::uint32_t width = kd::coordinate_limit, height = kd::coordinate_limit;  // the bounds of x and y
    // Tells a given size from the default bounds: sensor_size=(16384, 16384) checks like None but
    // also puts Width and Height lines in the header.
    bool has_size = false;
    bool durable = true;
    bool started = false;  // the header is written (at the first events, for its T0)
    // Replaced in start() once the first time is known. It lives across batches because the time
    // check at the start of a batch compares with the last event of the batch before.
    kd::Encoder encoder;
    fl::TempFile file;
    // Built only after `file` is open, since it writes through it. It is declared after `file`, so
    // it is also destroyed first.
    std::unique_ptr<fl::FileSink<>> sink;
    Phase phase = Phase::open;
    // Held by the methods that write, close or drop the file. Writing releases the interpreter
    // lock, so without this flag a second Python thread could enter the same writer in the middle
    // of a batch.
    fl::BusyFlag busy{false};

    // Runs after a successful commit() too, so discarding the TempFile has to leave a file that
    // was already renamed in place.
    ~DatFile() { discard(); }
    void discard() noexcept {
        // The sink goes first because it refers to the file; the other order would leave it
        // pointing at a dropped file.
        sink.reset();
        file.discard();
    }
};

// `sensor_size=` of a writer: None, or (width, height) each from 1 to 2^14.
bool writer_size(PyObject* arg, DatFile& w) {
    if (arg == Py_None) {
        return true;
    }
    // Subclasses of tuple, such as a named tuple, pass; a list of two numbers does not.
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_TypeError, "sensor_size must be a (width, height) tuple or None, got %R", arg);
        return false;
    }
    long v[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        // bool is a subclass of int, so True passes this check and counts as 1.
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two integers, got %R", arg);
            return false;
        }
        int overflow = 0;
        v[i] = PyLong_AsLongAndOverflow(item, &overflow);
        // -1 is both a legal value and the error mark, so only a set exception means failure. A
        // value of -1 without one falls through to the range check.
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        // An integer too large for a long sets `overflow` without raising, so it gets the same
        // ValueError as 0 or 16385.
        if (overflow || v[i] < 1 || v[i] > static_cast<long>(kd::coordinate_limit)) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) with each from 1 to 16384, got %R",
                         arg);
            return false;
        }
    }
    // Stored only when both values have passed, so a refused tuple leaves the default bounds as
    // they were.
    w.width = static_cast<std::uint32_t>(v[0]);
    w.height = static_cast<std::uint32_t>(v[1]);
    w.has_size = true;
    return true;
}

// The header, then the type and size bytes: what both independent writers' files hold, with
// the recording's date, the sensor size when known, and T0 when the times do not start
// within the first 2^32 us.
std::string header_text(const DatFile& w) {
    // Stays as the date when the local time cannot be worked out, so the Date line is present
    // either way.
    char date[32] = "1970-01-01 00:00:00";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    }
    std::string text = "% Data file containing CD events\n% Version 2\n% Date ";
    text += date;
    text += "\n";
    if (w.has_size) {
        text += "% Width " + std::to_string(w.width) + "\n% Height " + std::to_string(w.height) + "\n";
    }
    // Written only when it is not zero. A first event at 5000000000 us gives T0 4294967296 (2^32),
    // and its record then holds 705032704.
    if (w.encoder.t0()) {
        text += "% T0 " + std::to_string(w.encoder.t0()) + "\n";
    }
    // Two raw bytes rather than a `%` line: they follow the last newline directly, and the records
    // start right after them. The second one, 8, is the size in bytes of each record.
    text += '\x0c';
    text += '\x08';
    return text;
}

// Turns the kernel's fault into a ValueError. It runs after the interpreter lock is taken back,
// because run_batch, which finds the fault, may not touch Python objects. For the coordinates
// `bound` is exclusive, so a width of 640 is reported as 0..639.
void raise_problem(const kd::Problem& pr, const DatFile& w) {
    const auto v = static_cast<unsigned long long>(pr.value);
    const auto b = static_cast<unsigned long long>(pr.bound);
    switch (pr.fault) {
        case kd::Fault::time_back:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, less than the time %llu before it (times must not decrease)",
                         pr.index, v, b);
            break;
        case kd::Fault::time_gap:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, 2^31 us or more after the time %llu before it: a DAT file's "
                         "32-bit time cannot tell such a gap from a wrap-around",
                         pr.index, v, b);
            break;
        case kd::Fault::x_range:
            PyErr_Format(PyExc_ValueError, "x of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the DAT range ", b - 1);
            break;
        case kd::Fault::y_range:
            PyErr_Format(PyExc_ValueError, "y of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the DAT range ", b - 1);
            break;
        case kd::Fault::p_range:
            PyErr_Format(PyExc_ValueError, "p of event %zu is %llu, not 0 or 1", pr.index, v);
            break;
        case kd::Fault::none: break;
    }
}

// Opens the temporary file beside `path`.
bool open_writer(DatFile& w, PyObject* path, PyObject* size, PyObject* fsync) {
    // Size and fsync are checked before the file is opened, so a bad argument creates no temporary
    // file.
    if (!writer_size(size, w)) {
        return false;
    }
    const int durable = PyObject_IsTrue(fsync);
    if (durable < 0) {
        return false;
    }
    w.durable = durable != 0;
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    // Gives the path as bytes in the file system's encoding, and refuses one with an embedded
    // null, which the system calls would cut short.
    if (!fspath || !PyUnicode_FSConverter(fspath.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    w.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    w.path = Ref::borrow(path);
    // Opening may block on a slow disk, so it runs without the interpreter lock. The error comes
    // back as a number and becomes an exception only afterwards.
    const int err = fl::without_lock([&] { return w.file.open(w.target); });
    if (err) {
        fl::raise_target_error(err, w.file.refusal(), path);
        return false;
    }
    w.file.flush_early(w.durable);
    try {
        w.sink = std::make_unique<fl::FileSink<>>(w.file);
    } catch (const std::bad_alloc&) {
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// What a run without the interpreter lock ended with.
enum class Outcome : std::uint8_t { ok, refused, io_error, no_memory };

// Puts the header into the sink, once, with the T0 of the first time (if any).
bool start(DatFile& w, const std::uint8_t* first) {
    // Each batch with events calls this, and commit() calls it once more, so the header has to go
    // out on the first call only.
    if (w.started) {
        return true;
    }
    // Without a first time, as when commit() closes a writer that got no events, the encoder stays
    // as constructed.
    if (first) {
        w.encoder = kd::Encoder(
            kd::Encoder::t0_for(ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(first))));
    }
    // Built after the encoder is set, since the text takes its T0 from there.
    const std::string head = header_text(w);
    if (!w.sink->reserve(head.size())) {
        return false;
    }
    // The header takes the same buffer as the records, which keeps it ahead of them in the file.
    std::memcpy(w.sink->cur, head.data(), head.size());
    w.sink->cur += head.size();
    w.started = true;
    return true;
}

// Checks and encodes a batch of packed events. With `whole` the batch is checked first and a
// refused batch writes nothing; otherwise (write_dat, whose file is dropped on any error) each
// piece is checked just before it is encoded, so the records are read from memory once.
Outcome run_batch(DatFile& w, const std::uint8_t* ev, std::size_t n, bool whole, kd::Problem& pr) noexcept {
    // 32768 events, which become 262144 bytes of records, so the buffer space asked for at a time
    // stays bounded however large the batch is.
    constexpr std::size_t piece = std::size_t{1} << 15;
    try {
        if (n && !w.started) {
            // The first time sets T0: check against an encoder of it before anything is written.
            kd::Encoder first(kd::Encoder::t0_for(ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev))));
            // write_dat looks at the first piece only, enough to refuse it before the header is
            // written; the loop checks that piece again as it encodes it.
            pr = first.check(ev, whole ? n : std::min(n, piece), w.width, w.height);
            if (pr.fault != kd::Fault::none) {
                return Outcome::refused;
            }
        } else if (whole) {
            // Later batches are checked against the running encoder, so a batch that starts before
            // the end of the previous one is refused.
            pr = w.encoder.check(ev, n, w.width, w.height);
            if (pr.fault != kd::Fault::none) {
                return Outcome::refused;
            }
        }
        // An empty batch does not start the file. Writing the header now would fix it without a
        // T0, although a later batch may begin beyond 2^32 us.
        if (n && !start(w, ev)) {
            return Outcome::io_error;
        }
        for (std::size_t c0 = 0; c0 < n; c0 += piece) {
            const std::size_t m = std::min(n - c0, piece);
            const std::uint8_t* chunk = ev + c0 * ombrix::kernels::record_size;
            if (!w.sink->reserve(m * kd::dat_record_size)) {
                return Outcome::io_error;
            }
            auto* to = reinterpret_cast<std::uint8_t*>(w.sink->cur);
            // The whole batch has passed the check above, so it is encoded without a second one.
            if (whole) {
                w.encoder.encode(chunk, m, to);
            } else if (!w.encoder.encode_checked(chunk, m, w.width, w.height, to)) {
                // encode_checked only reports that something is wrong, so the piece is checked
                // again to find which event and why. The index counts from the start of the piece:
                // event 5 of the third piece is reported as 65536 + 5 = 65541.
                pr = w.encoder.check(chunk, m, w.width, w.height);
                pr.index += c0;
                return Outcome::refused;
            }
            // Moved on only after the piece is encoded, so a refused piece never counts as data in
            // the buffer.
            w.sink->cur += m * kd::dat_record_size;
        }
        return Outcome::ok;
    } catch (const std::bad_alloc&) {
        // The function is noexcept and runs without the interpreter lock, so exhausted memory is
        // returned as an outcome and raised by write_batch.
        return Outcome::no_memory;
    }
}

// The fault of a writer copied into a child process by fork(): it writes nothing there.
bool owned_here(DatFile& w) {
    if (w.file.owned()) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "this DatWriter was opened in another process; a copy made by fork() writes nothing");
    return false;
}

// The batches (in events) that write behind their encoding: a few mebibytes of records.
constexpr std::size_t behind_events = std::size_t{1} << 19;

// Writes a batch; a refused one changes nothing, a failed file write fails the writer.
bool write_batch(DatFile& w, PyObject* events, PyObject* triggers, bool whole) {
    fl::InputRecords ev, tr;
    const fl::InputRecords* trp = nullptr;
    if (!fl::records_of(events, false, ev) || !fl::triggers_of(triggers, tr, trp)) {
        return false;
    }
    // An empty trigger array passes; only actual triggers are refused.
    if (trp && trp->n) {
        PyErr_SetString(PyExc_ValueError, "a DAT file holds no triggers; pass triggers=None");
        return false;
    }
    if (w.phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed DatWriter");
        return false;
    }
    kd::Problem pr;
    // No Python error can be set inside this block, which is why it hands back an Outcome and
    // fills `pr` for the switch below.
    const Outcome outcome = fl::without_lock([&] {
        // A large batch has its full buffers written on a second thread while it encodes the
        // next ones; they are all written (or failed) before the call returns.
        w.sink->write_behind(ev.n >= behind_events);
        Outcome o = run_batch(w, reinterpret_cast<const std::uint8_t*>(ev.data), ev.n, whole, pr);
        if (!w.sink->settle() && o == Outcome::ok) {
            o = Outcome::io_error;
        }
        return o;
    });
    switch (outcome) {
        case Outcome::ok: return true;
        case Outcome::refused:
            raise_problem(pr, w);
            // With `whole` the check came before any output, so the writer stays open and the
            // caller may go on with a corrected batch. Without it, earlier pieces may already be
            // in the file, so the refusal ends the writer like any other failure.
            if (whole) {
                return false;
            }
            break;
        case Outcome::no_memory: PyErr_NoMemory(); break;
        case Outcome::io_error:
            // The sink keeps the error of its own write. errno is set just before the call that
            // reads it, since other calls may have changed it since.
            errno = w.sink->error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
            break;
    }
    // Reached only after a failure that may have left part of a batch in the file. The phase makes
    // later writes fail, and the file is dropped at once rather than when the object dies.
    w.phase = DatFile::Phase::failed;
    w.discard();
    return false;
}

// Writes what waits, closes the file and renames it onto its target.
bool commit(DatFile& w) {
    int err = 0;
    {
        // The scope ends before any exception is raised, so the interpreter lock is held again by
        // then.
        fl::WithoutLock unlocked;
        // A writer that got no events still needs its header, so closing it gives a valid file
        // with no records.
        if (!start(w, nullptr) || !w.sink->drain()) {
            // Falls back to EIO when the sink recorded no number, because an `err` of 0 would be
            // taken for success below.
            err = w.sink->error ? w.sink->error : EIO;
        } else {
            err = w.file.commit(w.durable);
        }
    }
    w.sink.reset();
    if (!err) {
        w.phase = DatFile::Phase::closed;
        return true;
    }
    w.phase = DatFile::Phase::failed;
    w.discard();
    // Set after discard(), whose own system calls may overwrite errno.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
    return false;
}

// The three steps run in order and stop at the first failure, which leaves its exception set. The
// destructor of `w` then removes the temporary file, so no path here needs its own cleanup.
PyObject* write_dat(Call& c) {
    DatFile w;
    if (!open_writer(w, c.arg(0), c.arg(2), c.arg(4)) || !write_batch(w, c.arg(1), c.arg(3), false) || !commit(w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The order of the parameters fixes the numbers used in c.arg(): sensor_size is 2, triggers 3 and
// fsync 4. Only the first three may be passed by position, so a change here must be carried into
// write_dat.
const FuncDef write_dat_def = {
    .name = "write_dat",
    .qualname = "write_dat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_dat,
    .doc =
        "Write events as a DAT file: the header, the event type and size bytes (0x0c, 8), then\n"
        "one 8-byte record per event.\n"
        "\n"
        "The file is written beside `path` under a temporary name and renamed to `path` when it\n"
        "is complete; on any error nothing is left at `path` (a file already there stays).\n"
        "\n"
        "Times are written modulo 2^32 (the readers unwrap them); when the first time is 2^32 us\n"
        "or more, the header's T0 gives the multiple of 2^32 they count from.\n"
        "\n"
        "Args:\n"
        "    path: The file to write (replaced if it exists; a symlink is followed)\n"
        "    events: Structured array with the EVENT_DTYPE fields, time non-decreasing\n"
        "    sensor_size: (width, height), each from 1 to 16384, written as Width and Height;\n"
        "        None writes neither (x and y must then be below 16384)\n"
        "    triggers: None (a DAT file holds no triggers; an empty array is accepted)\n"
        "    fsync: flush the file and its folder entry to stable storage before returning\n"
        "\n"
        "Raises:\n"
        "    ValueError: time going back, two consecutive times 2^31 us or more apart (which\n"
        "        the 32-bit time cannot tell from a wrap), coordinates outside the sensor,\n"
        "        polarity not 0/1, or triggers given (the message names the index)\n"
        "    OSError: the file could not be written\n",
    .line = 100,
    .positional = 3,
};

// ---------------------------------------------------------------------------------------------
// DatWriter

void writer_capsule_free(PyObject* capsule) {
    // Runs when the last reference to the capsule goes. For a writer that was never closed, the
    // delete also drops its temporary file.
    delete static_cast<DatFile*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

// The writer of `self`, or nullptr with an error set. `hold` keeps the capsule for the call.
DatFile* writer_state(PyObject* self, Ref& hold) {
    // `_state` is an ordinary attribute that Python code can delete or replace, so the capsule is
    // checked by its name before the pointer is cast. The reference in `hold` matters because a
    // second __init__ may swap `_state` while a method still uses the old writer.
    hold = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!hold || !PyCapsule_IsValid(hold.get(), writer_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the DatWriter was not initialised");
        return nullptr;
    }
    return static_cast<DatFile*>(PyCapsule_GetPointer(hold.get(), writer_capsule));
}

// Owns the new writer by hand until the capsule is made; from then on the capsule frees it on
// every path, including the refusals below.
PyObject* writer_init(Call& c) {
    auto* w = new (std::nothrow) DatFile;
    if (!w) {
        return PyErr_NoMemory();
    }
    if (!open_writer(*w, c.arg(1), c.arg(2), c.arg(3))) {
        delete w;
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(w, writer_capsule, writer_capsule_free));
    if (!cap) {
        delete w;
        return nullptr;
    }
    // Calling __init__ again on the same object replaces its writer. This is refused while the old
    // one is busy in another thread; otherwise the old capsule is released and an unfinished file
    // goes with it.
    if (PyObject* old = PyObject_GetAttrString(c.arg(0), "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            fl::BusyGuard busy(static_cast<DatFile*>(PyCapsule_GetPointer(old, writer_capsule))->busy, writer_name);
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        // The first call finds no `_state`, which is the normal case, so the AttributeError is
        // cleared.
        PyErr_Clear();
    }
    if (PyObject_SetAttrString(c.arg(0), "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// `self` counts as a parameter: path is c.arg(1), and `.positional = 3` covers self, path and
// sensor_size, which leaves fsync to be passed by keyword.
const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "DatWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open a DAT file for writing (a temporary file beside `path`).\n",
    .line = 140,
    .positional = 3,
};

// Takes the busy flag before it looks at the phase, so a close() running in another thread cannot
// change the phase between the check and the write.
PyObject* writer_write(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy || !owned_here(*w)) {
        return nullptr;
    }
    // write_batch checks the phase too, but only after reading the arrays and with one message;
    // here a failed file is told apart from a closed one.
    if (w->phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == DatFile::Phase::closed
                                              ? "write to a closed DatWriter"
                                              : "write to a DatWriter whose file failed; nothing was kept");
        return nullptr;
    }
    // Passes `whole` as true, so a refused batch leaves the file and the times as they were and
    // the writer usable.
    if (!write_batch(*w, c.arg(1), c.arg(2), true)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "DatWriter.write",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = writer_write,
    .doc =
        "Append events to the file; times go on from the last call. A batch that fails the checks\n"
        "(ValueError naming the index) writes nothing.\n",
    .line = 150,
};

// Finishes the file through commit(). Every path that gets as far as the file leaves the phase
// closed, so a failure is reported by one close() and the next returns quietly.
PyObject* writer_close(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    // Tested before the process check, so closing an already closed writer is also quiet in a
    // forked child.
    if (w->phase == DatFile::Phase::closed) {
        Py_RETURN_NONE;
    }
    if (!owned_here(*w)) {
        return nullptr;
    }
    // The failed write has already dropped the file. Raising here keeps a caller who swallowed
    // that error from believing the file exists.
    if (w->phase == DatFile::Phase::failed) {
        w->phase = DatFile::Phase::closed;
        errno = EIO;
        PyErr_Format(PyExc_OSError, "the file %R was not written: an earlier write failed", w->path.get());
        return nullptr;
    }
    if (!commit(*w)) {
        // commit() leaves the phase at failed, which would make the next close() raise a second
        // time for the same error.
        w->phase = DatFile::Phase::closed;
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "DatWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write what waits, close the file and move it to its path. Closing again does nothing.\n",
    .line = 160,
};

// The file was opened in __init__, so this only checks that the writer is still open and returns
// the same object.
PyObject* writer_enter(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    if (w->phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed DatWriter");
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "DatWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "DatWriter",
    .body = writer_enter,
    .line = 170,
};

// Returns False on both paths, so an exception from the block is never swallowed. Without one, an
// error raised by close() leaves the `with` statement instead.
PyObject* writer_exit(Call& c) {
    PyObject* self = c.arg(0);
    if (c.arg(1) == Py_None) {
        // Looked up by name, so a subclass that overrides close() has its own version run.
        Ref done = call_method(self, "close");
        if (!done) {
            return nullptr;
        }
        Py_RETURN_FALSE;
    }
    // An exception left the block: the file is dropped, nothing is left at its path.
    Ref hold;
    DatFile* w = writer_state(self, hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    w->discard();
    // Marked closed rather than failed: the file was dropped on purpose, so a later close() does
    // nothing instead of raising.
    w->phase = DatFile::Phase::closed;
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "DatWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Close the writer; after an exception the file is removed instead.\n",
    .line = 180,
};

// Reads the phase without the busy flag, so it also answers while another thread writes. The phase
// changes only while the interpreter lock is held, after the unlocked part of a write or commit
// has ended.
PyObject* writer_closed(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    return w ? PyBool_FromLong(w->phase != DatFile::Phase::open) : nullptr;
}

const FuncDef writer_closed_def = {
    .name = "closed",
    .qualname = "DatWriter.closed",
    .params = {{.name = "self"}},
    .returns = "bool",
    .body = writer_closed,
    .doc = "Whether the writer was closed (or its file failed).\n",
    .line = 190,
};

const char writer_doc[] =
    "DatWriter(path, sensor_size=None, *, fsync=True)\n"
    "\n"
    "Write a DAT file batch by batch: a context manager whose write() may be called many times;\n"
    "memory stays in proportion to one batch.\n"
    "\n"
    "The file is written beside `path` under a temporary name and renamed to `path` by a\n"
    "successful close() (after flushing it and its folder entry to stable storage, unless\n"
    "fsync=False). An exception inside the `with` block, or a failed write, removes it, so no\n"
    "partial file is ever left at `path`. A writer that is never closed is dropped the same\n"
    "way; a copy in a child process after fork() writes nothing.\n";

// ---------------------------------------------------------------------------------------------

}  // namespace
