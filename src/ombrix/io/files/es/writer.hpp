// ombrix.io.files.es._es: the writer, the file layer's temporary-name writer over the DVS
// encoder of kernel.hpp: `write_es` and `EsWriter`. Included by _es.cpp.
#pragma once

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

namespace {

namespace fl = ombrix::filelayer;
namespace ke = ombrix::kernels::es;

using namespace ombrix::frame;

// ---------------------------------------------------------------------------------------------
// The writer

const char writer_capsule[] = "ombrix.io.files.es._es.EsWriter._state";
// Passed to each BusyGuard taken on a writer's busy flag, alongside the flag itself.
const char writer_name[] = "EsWriter";

// One output file from opening to commit or discard. write_es keeps it on the stack for a single
// call; an EsWriter keeps it on the heap inside the capsule stored in its _state attribute. Events
// pass through encoder into the sink's buffer, and from there into the temporary file.
struct EsFile {
    // A refused batch leaves the phase open, so the caller may go on writing. A failed write or
    // commit moves it to failed, and close() then turns failed into closed after reporting it.
    enum class Phase : std::uint8_t { open, closed, failed };

    // The caller's own path object, kept for error messages; target holds the same path as encoded
    // bytes, which can be used without the interpreter lock.
    Ref path;
    std::string target;
    // The bounds are exclusive. With the default of 65535 the largest coordinate is 65534, so the
    // largest plus one, which commit may have to store, still fits the header's 16 bits.
    std::uint32_t width = 65535, height = 65535;  // the bounds of x and y
    bool has_size = false;
    bool durable = true;
    ke::Encoder encoder;
    fl::TempFile file;
    // Built over file, so it has to go first. Declaring it after file gives that order in the
    // implicit destruction too, and discard() keeps to it by hand.
    std::unique_ptr<fl::FileSink<>> sink;
    Phase phase = Phase::open;
    // Batches and commits run without the interpreter lock, so a second Python thread can enter a
    // method meanwhile. This flag is what keeps it away from the encoder and the sink.
    fl::BusyFlag busy{false};

    // Runs after a successful commit as well as after a failure, so discarding has to remain
    // harmless for a file that has already been committed.
    ~EsFile() { discard(); }
    void discard() noexcept {
        sink.reset();
        file.discard();
    }
};

// `sensor_size=` of a writer: None, or (width, height) each from 1 to 65535.
bool writer_size(PyObject* arg, EsFile& w) {
    // Leaves has_size false, which makes open_writer put zeros in the header and commit fill in
    // the real extent.
    if (arg == Py_None) {
        return true;
    }
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_TypeError, "sensor_size must be a (width, height) pair, got %R", arg);
        return false;
    }
    // Both values are gathered here first, so w is untouched when the second one turns out to be
    // bad.
    long v[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        // bool is a subclass of int in Python; without the second test, True would pass as a width
        // of 1.
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two integers, got %R", arg);
            return false;
        }
        int overflow = 0;
        // A value too large for a long comes back as -1 with overflow set and no exception
        // pending, so it passes the next test and gets the ValueError about the range. Only a -1
        // with an exception pending is a failed conversion.
        v[i] = PyLong_AsLongAndOverflow(item, &overflow);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (overflow || v[i] < 1 || v[i] > 65535) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) with each from 1 to 65535, got %R",
                         arg);
            return false;
        }
    }
    w.width = static_cast<std::uint32_t>(v[0]);
    w.height = static_cast<std::uint32_t>(v[1]);
    w.has_size = true;
    return true;
}

// Fills the whole header: the signature, the version 2.0.0, a type byte, then width and height as
// 16-bit little-endian numbers at offsets 16 and 18. A width of 640 (0x0280) is stored as 0x80,
// 0x02. Larger values would lose their high bits, which is why sizes are held to 65535.
void header_bytes(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
    std::memcpy(h, ke::signature, ke::signature_bytes);
    h[12] = 2;
    h[13] = 0;
    h[14] = 0;
    h[15] = 1;
    h[16] = static_cast<std::uint8_t>(width);
    h[17] = static_cast<std::uint8_t>(width >> 8);
    h[18] = static_cast<std::uint8_t>(height);
    h[19] = static_cast<std::uint8_t>(height >> 8);
}

// Turns a refusal found by the encoder's check into a ValueError. It needs the interpreter lock,
// so write_batch calls it after the unlocked section, and only for a real fault: with Fault::none
// no exception would be set.
void raise_problem(const ke::Problem& pr, const EsFile& w) {
    // Widened because PyErr_Format reads its arguments by the format, and %llu takes exactly an
    // unsigned long long.
    const auto v = static_cast<unsigned long long>(pr.value);
    const auto b = static_cast<unsigned long long>(pr.bound);
    switch (pr.fault) {
        case ke::Fault::time_back:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, less than the time %llu before it (times must not decrease)",
                         pr.index, v, b);
            break;
        // The limit keeps one event from filling the disk: a gap of 2^37 us at a byte per 127 us
        // would already take about 1.08 billion bytes.
        case ke::Fault::time_gap:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, 2^37 us or more after the time %llu before it (0 before the "
                         "first event): Event Stream codes a gap with a byte per 127 us",
                         pr.index, v, b);
            break;
        // The bound is exclusive, so the message shows bound - 1 as the last value allowed: for a
        // sensor 640 wide, 0..639.
        case ke::Fault::x_range:
            PyErr_Format(PyExc_ValueError, "x of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the Event Stream range ", b - 1);
            break;
        case ke::Fault::y_range:
            PyErr_Format(PyExc_ValueError, "y of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the Event Stream range ", b - 1);
            break;
        case ke::Fault::p_range:
            PyErr_Format(PyExc_ValueError, "events: the polarity 'p' of event %zu is %llu; polarities are 0/1 or -1/+1",
                         pr.index, v);
            break;
        case ke::Fault::none: break;
    }
}

// Checks the arguments, opens the temporary file and puts the header in the sink. The arguments
// come first so that a bad size or path creates no file. On false a Python exception is set, and w
// can simply be destroyed.
bool open_writer(EsFile& w, PyObject* path, PyObject* size, PyObject* fsync) {
    if (!writer_size(size, w)) {
        return false;
    }
    // Truth testing can run Python code and fail, which gives -1; that must not be taken for true.
    const int durable = PyObject_IsTrue(fsync);
    if (durable < 0) {
        return false;
    }
    w.durable = durable != 0;
    // Resolves a path-like object to str or bytes, then encodes it as the file system expects. The
    // converter also refuses a path with an embedded null, which would otherwise cut the name
    // short in a system call.
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    if (!fspath || !PyUnicode_FSConverter(fspath.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    w.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    w.path = Ref::borrow(path);
    // Without a sensor size, the header's width and height are written at the close.
    const int err = fl::without_lock([&] { return w.file.open(w.target, !w.has_size); });
    if (err) {
        fl::raise_target_error(err, w.file.refusal(), path);
        return false;
    }
    w.file.flush_early(w.durable);
    // The allocation may throw, and a C++ exception must not travel on into the interpreter, so it
    // becomes a MemoryError here.
    try {
        w.sink = std::make_unique<fl::FileSink<>>(w.file);
    } catch (const std::bad_alloc&) {
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    if (!w.sink->reserve(ke::header_bytes)) {
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    // The header enters the buffer before any event and so becomes the first bytes of the file.
    // The zeros used when no size was given hold the place that commit overwrites at offsets 16 to
    // 19.
    header_bytes(reinterpret_cast<std::uint8_t*>(w.sink->cur), w.has_size ? w.width : 0, w.has_size ? w.height : 0);
    w.sink->cur += ke::header_bytes;
    return true;
}

enum class Outcome : std::uint8_t { ok, refused, io_error, no_memory };

// The room asked of the sink for one call of the encoder, 1 MiB. It also caps how many filler
// bytes are written at once.
constexpr std::size_t out_block = std::size_t{1} << 20;

// Encodes checked records into the sink, a block of bytes at a time; a gap of more overflow
// bytes than a block is written in blocks of them.
bool encode_into(EsFile& w, const std::uint8_t* ev, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (!w.sink->reserve(out_block)) {
            return false;
        }
        std::size_t written = 0;
        const std::size_t took = w.encoder.encode(ev + i * ombrix::kernels::record_size, n - i,
                                                  reinterpret_cast<std::uint8_t*>(w.sink->cur), out_block, written);
        w.sink->cur += written;
        i += took;
        // Nothing was taken although a whole block was free: the next event's overflow bytes alone
        // do not fit in it. They are written here, and the following round encodes the event
        // itself.
        if (took == 0) {
            const std::uint64_t t = ombrix::kernels::load_le64(
                reinterpret_cast<const std::byte*>(ev + i * ombrix::kernels::record_size));
            // The time since the encoder's clock in whole steps of 127 us, one 0xff byte each. A
            // gap of 200,000,000 us gives 1,574,803 bytes, written as 1,048,576 and then 526,227,
            // and leaves 19 us for the event's own byte.
            std::uint64_t k = (t - w.encoder.t) / 127;
            while (k) {
                const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, out_block));
                if (!w.sink->reserve(m)) {
                    return false;
                }
                std::memset(w.sink->cur, 0xff, m);
                w.sink->cur += m;
                // The clock moves with the filler. Left behind, it would make the next encode call
                // count the same gap again.
                w.encoder.t += 127 * static_cast<std::uint64_t>(m);
                k -= m;
            }
        }
    }
    return true;
}

// Guards write and close after a fork: parent and child then share one open file and its offset,
// and the child also has a copy of the unwritten buffer, so its output would mix with the
// parent's. Sets RuntimeError and leaves the phase alone.
bool owned_here(EsFile& w) {
    if (w.file.owned()) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "this EsWriter was opened in another process; a copy made by fork() writes nothing");
    return false;
}

// Batches of 524,288 events or more turn on the sink's write-behind; the choice is made afresh for
// each batch.
constexpr std::size_t behind_events = std::size_t{1} << 19;

// Appends one batch, all or nothing as far as the checks go: the whole batch is checked before its
// first byte is encoded. A refused batch therefore leaves file and phase as they were, while an
// I/O error spoils the file for good, as some of the batch may already be out.
bool write_batch(EsFile& w, PyObject* events, PyObject* triggers) {
    fl::InputRecords ev, tr;
    const fl::InputRecords* trp = nullptr;
    if (!fl::records_of(events, false, ev) || !fl::triggers_of(triggers, tr, trp)) {
        return false;
    }
    // An empty trigger array passes, so callers that always hand over a trigger array can still
    // write this format.
    if (trp && trp->n) {
        PyErr_Format(PyExc_ValueError,
                     "es files hold no triggers; %zd given (write them to a RAW, HDF5 or AEDAT file, "
                     "or leave them out)",
                     static_cast<Py_ssize_t>(trp->n));
        return false;
    }
    if (w.phase != EsFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed EsWriter");
        return false;
    }
    ke::Problem pr;
    const auto* recs = reinterpret_cast<const std::uint8_t*>(ev.data);
    // No Python object may be touched inside, which is why the lambda only returns an outcome and
    // keeps the problem in pr; the exceptions are raised below, with the lock held again.
    const Outcome outcome = fl::without_lock([&] {
        std::uint64_t extra = 0;
        pr = w.encoder.check(recs, ev.n, w.width, w.height, extra);
        if (pr.fault != ke::Fault::none) {
            return Outcome::refused;
        }
        w.sink->write_behind(ev.n >= behind_events);
        Outcome o = encode_into(w, recs, ev.n) ? Outcome::ok : Outcome::io_error;
        // settle() stands left of the && so that it also runs after a failed encode.
        if (!w.sink->settle() && o == Outcome::ok) {
            o = Outcome::io_error;
        }
        return o;
    });
    switch (outcome) {
        case Outcome::ok: return true;
        case Outcome::refused: raise_problem(pr, w); return false;
        case Outcome::no_memory: PyErr_NoMemory(); break;
        case Outcome::io_error:
            // Read before w.discard() below, which destroys the sink and its error code with it.
            // EIO stands in when the sink recorded no code.
            errno = w.sink->error ? w.sink->error : EIO;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
            break;
    }
    w.phase = EsFile::Phase::failed;
    w.discard();
    return false;
}

// Finishes the file: drains the sink, completes the header, then commits the temporary file to its
// target. A failure at any of these steps skips the later ones, discards the temporary file and
// raises OSError.
bool commit(EsFile& w) {
    int err = 0;
    {
        fl::WithoutLock unlocked;
        // This has to come before the header is patched. The zeros written by open_writer may
        // still be in the buffer, and draining them later would overwrite the real size.
        if (!w.sink->drain()) {
            err = w.sink->error ? w.sink->error : EIO;
        } else if (!w.has_size) {
            // The extent of the events written (0 by 0 for none).
            std::uint8_t h[ke::header_bytes];
            // Extent is the largest coordinate plus one: events reaching x 639 and y 479 give 640
            // by 480. The any flag matters because without events the sum would claim a sensor of
            // 1 by 1.
            header_bytes(h, w.encoder.any ? w.encoder.max_x + 1 : 0, w.encoder.any ? w.encoder.max_y + 1 : 0);
            ssize_t k;
            do {
                // Rewrites just the four size bytes in place. pwrite takes its own offset and
                // leaves the file position alone; a call interrupted by a signal is repeated, and
                // a short write counts as EIO.
                k = ::pwrite(w.file.fd(), h + 16, 4, 16);
            } while (k < 0 && errno == EINTR);
            if (k != 4) {
                err = k < 0 ? errno : EIO;
            }
        }
        if (!err) {
            err = w.file.commit(w.durable);
        }
    }
    w.sink.reset();
    if (!err) {
        w.phase = EsFile::Phase::closed;
        return true;
    }
    w.phase = EsFile::Phase::failed;
    w.discard();
    // Set again after the discard, whose system calls may have changed errno; the exception is
    // built from it.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
    return false;
}

// A macro rather than a variable, because it is joined to neighbouring string literals in both the
// function's and the class's docstring.
#define ES_WRITER_DOC                                                                              \
    "The file is an Event Stream 2.0.0 file of DVS events: per event a byte of its time's delta\n" \
    "and polarity, then x and y; a gap of more than 126 us takes a byte per 127 us before it.\n"   \
    "Times count from 0: they must not decrease, and the first time and each gap must be below\n"  \
    "2^37 us. The header's width and height are sensor_size, or without it the largest x and y\n"  \
    "written plus one. It is written beside `path` under a temporary name and renamed onto it\n"   \
    "when complete; on any error nothing is left at `path` (a file already there stays).\n"

// The same three steps an EsWriter goes through, in one call. The || chain stops at the first that
// fails, with its exception set, and the destructor of w then removes the temporary file.
PyObject* write_es(Call& c) {
    EsFile w;
    if (!open_writer(w, c.arg(0), c.arg(2), c.arg(4)) || !write_batch(w, c.arg(1), c.arg(3)) || !commit(w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The order of params fixes the numbers used with c.arg: 0 path, 1 events, 2 sensor_size, 3
// triggers, 4 fsync. Three may be passed by position; triggers and fsync go by keyword.
const FuncDef write_es_def = {
    .name = "write_es",
    .qualname = "write_es",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_es,
    .doc =
        "Write events as an Event Stream file.\n"
        "\n" ES_WRITER_DOC
        "\n"
        "Args:\n"
        "    path: The file to write (replaced if it exists; a symlink is followed)\n"
        "    events: Structured array with the EVENT_DTYPE fields\n"
        "    sensor_size: (width, height), each from 1 to 65535, or None\n"
        "    triggers: None (an Event Stream file holds no triggers; an empty array is accepted)\n"
        "    fsync: flush the file and its folder entry to stable storage before returning\n"
        "\n"
        "Raises:\n"
        "    ValueError: time going back, a gap of 2^37 us or more, coordinates outside the\n"
        "        sensor, polarity not 0/1, or triggers given (the message names the index)\n"
        "    OSError: the file could not be written\n",
    .line = 100,
    .positional = 3,
};

// Runs when the last reference to the capsule goes. Deleting the state discards the temporary
// file, so a writer dropped without close() leaves nothing at its path.
void writer_capsule_free(PyObject* capsule) {
    delete static_cast<EsFile*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

// Fetches the native state behind self. The caller must keep hold for as long as it uses the
// pointer: a second __init__ in another thread can replace _state, and hold is then what keeps the
// old state alive.
EsFile* writer_state(PyObject* self, Ref& hold) {
    hold = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!hold || !PyCapsule_IsValid(hold.get(), writer_capsule)) {
        // Drops the AttributeError of an object whose __init__ never ran, so that the ValueError
        // is what the caller sees.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the EsWriter was not initialised");
        return nullptr;
    }
    return static_cast<EsFile*>(PyCapsule_GetPointer(hold.get(), writer_capsule));
}

// Opens the new file completely before looking at an earlier state, so calling __init__ again with
// a bad path leaves the existing writer as it was.
PyObject* writer_init(Call& c) {
    auto* w = new (std::nothrow) EsFile;
    if (!w) {
        return PyErr_NoMemory();
    }
    if (!open_writer(*w, c.arg(1), c.arg(2), c.arg(3))) {
        delete w;
        return nullptr;
    }
    // From here the capsule owns w, and later failures must not delete it: dropping cap does that
    // and removes the new temporary file.
    Ref cap = Ref::steal(PyCapsule_New(w, writer_capsule, writer_capsule_free));
    if (!cap) {
        delete w;
        return nullptr;
    }
    if (PyObject* old = PyObject_GetAttrString(c.arg(0), "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            // Only tests that no other thread is inside the old writer; the guard ends with this
            // block, before the old state can be freed.
            fl::BusyGuard busy(static_cast<EsFile*>(PyCapsule_GetPointer(old, writer_capsule))->busy, writer_name);
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        PyErr_Clear();
    }
    // Replacing the attribute lets go of an earlier capsule, and with it an unfinished earlier
    // file.
    if (PyObject_SetAttrString(c.arg(0), "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "EsWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open an Event Stream file for writing (a temporary file beside `path`).\n",
    .line = 140,
    .positional = 3,
};

// hold is declared before the guard, so the guard is released first, while the state containing
// its flag is still alive. The phase is read only under the guard, since another thread could be
// closing the file.
PyObject* writer_write(Call& c) {
    Ref hold;
    EsFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy || !owned_here(*w)) {
        return nullptr;
    }
    if (w->phase != EsFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == EsFile::Phase::closed
                                              ? "write to a closed EsWriter"
                                              : "write to an EsWriter whose file failed; nothing was kept");
        return nullptr;
    }
    if (!write_batch(*w, c.arg(1), c.arg(2))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "EsWriter.write",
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

// An already closed writer returns before the ownership test, so a forked child can close its copy
// of a finished writer without an error.
PyObject* writer_close(Call& c) {
    Ref hold;
    EsFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    if (w->phase == EsFile::Phase::closed) {
        Py_RETURN_NONE;
    }
    if (!owned_here(*w)) {
        return nullptr;
    }
    if (w->phase == EsFile::Phase::failed) {
        // The failure is reported once; a further close() then finds the writer closed and returns
        // None.
        w->phase = EsFile::Phase::closed;
        errno = EIO;
        PyErr_Format(PyExc_OSError, "the file %R was not written: an earlier write failed", w->path.get());
        return nullptr;
    }
    if (!commit(*w)) {
        // commit has left the phase at failed and its exception set. Marking it closed keeps a
        // second close(), say from __exit__, from raising again.
        w->phase = EsFile::Phase::closed;
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "EsWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write what waits, close the file and move it to its path. Closing again does nothing.\n",
    .line = 160,
};

// The file has been open since __init__, so entering merely refuses a writer that is finished or
// failed and hands back self.
PyObject* writer_enter(Call& c) {
    Ref hold;
    EsFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    if (w->phase != EsFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed EsWriter");
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "EsWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "EsWriter",
    .body = writer_enter,
    .line = 170,
};

PyObject* writer_exit(Call& c) {
    PyObject* self = c.arg(0);
    // No exception left the block, so the file is finished through the Python-level close method,
    // which lets a subclass override it. An error from close() propagates out of the with
    // statement.
    if (c.arg(1) == Py_None) {
        Ref done = call_method(self, "close");
        if (!done) {
            return nullptr;
        }
        Py_RETURN_FALSE;
    }
    Ref hold;
    EsFile* w = writer_state(self, hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    // The block failed, so what was written is dropped rather than committed. Returning False lets
    // the original exception go on.
    w->discard();
    w->phase = EsFile::Phase::closed;
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "EsWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Close the writer; after an exception the file is removed instead.\n",
    .line = 180,
};

// Takes no guard, so it can be read while another thread is writing. A failed file counts as
// closed too.
PyObject* writer_closed(Call& c) {
    Ref hold;
    EsFile* w = writer_state(c.arg(0), hold);
    return w ? PyBool_FromLong(w->phase != EsFile::Phase::open) : nullptr;
}

const FuncDef writer_closed_def = {
    .name = "closed",
    .qualname = "EsWriter.closed",
    .params = {{.name = "self"}},
    .returns = "bool",
    .body = writer_closed,
    .doc = "Whether the writer was closed (or its file failed).\n",
    .line = 190,
};

const char writer_doc[] =
    "EsWriter(path, sensor_size=None, *, fsync=True)\n"
    "\n"
    "Write an Event Stream file batch by batch: a context manager whose write() may be called\n"
    "many times; memory stays in proportion to one batch. An exception inside the `with` block,\n"
    "or a failed write, removes the file, so no partial file is ever left at `path`.\n"
    "\n" ES_WRITER_DOC;

}  // namespace
