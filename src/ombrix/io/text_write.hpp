// ombrix.io.text: the writing side of the module's unit: the checks of a batch to write,
// `write_csv` and `CsvWriter`. Included by text.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "filelayer/guard.hpp"
#include "filelayer/input.hpp"
#include "filelayer/records.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/csv.hpp"
#include "text_args.hpp"

namespace {

namespace k = ombrix::kernels;
namespace kc = ombrix::kernels::csv;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::raise_os_error;
using fl::str;

// Rows formatted per reservation of the writer's sink (about half a MiB of text).
constexpr std::size_t write_rows = 16384;

// ---------------------------------------------------------------------------------------------
// Writing: the events of a batch, checked

// Checks one batch and gives its packed records (viewed in place, or converted by the layer
// from another record type with the same fields); false with ValueError or TypeError set.
bool batch_of(PyObject* obj, std::uint32_t width, std::uint32_t height, fl::InputRecords& out) {
    // On false the layer has already set the Python error, so callers only pass the failure on.
    if (!fl::records_of(obj, false, out)) {
        return false;
    }
    // n doubles as "no bad event found": a real index is below n, so bad < n is the test after the
    // loop, and an empty batch passes.
    const std::size_t n = out.n;
    // The checks of the packed records: p is 0 or 1, x and y lie on the sensor.
    std::size_t bad = n;
    int what = 0;
    // The loop runs without the interpreter lock and must not touch Python objects. It only notes
    // the index and kind of the first bad event; the exception is built after the lock is back.
    fl::without_lock([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* r = out.data + i * k::record_size;
            // Byte 12 of a record is p. It is tested before the coordinates, so an event with both
            // a bad p and a bad x is reported for its p.
            if (static_cast<std::uint8_t>(r[12]) > 1) {
                bad = i;
                what = 3;
                return;
            }
            // A width of 0 stands for no sensor size and switches the coordinate check off. Bytes
            // 8 and 10 hold x and y as little-endian 16-bit values; with a width of 640, x = 639
            // passes and x = 640 is refused.
            if (width && (k::load_le16(r + 8) >= width || k::load_le16(r + 10) >= height)) {
                bad = i;
                // When x and y are both outside, x is the one reported.
                what = k::load_le16(r + 8) >= width ? 1 : 2;
                return;
            }
        }
    });
    if (bad < n) {
        const std::byte* r = out.data + bad * k::record_size;
        if (what == 3) {
            PyErr_Format(PyExc_ValueError, "p of event %zu is %u, not 0 or 1", bad, static_cast<unsigned>(r[12]));
        } else {
            // The bound shown is the last valid coordinate: x = 640 on a sensor 640 wide gives
            // "outside the sensor's 0..639".
            PyErr_Format(PyExc_ValueError, "%c of event %zu is %u, outside the sensor's 0..%u", what == 1 ? 'x' : 'y',
                         bad, static_cast<unsigned>(k::load_le16(r + (what == 1 ? 8 : 10))),
                         (what == 1 ? width : height) - 1);
        }
        return false;
    }
    return true;
}

// triggers=: None or an empty array; text files hold none.
bool no_triggers_given(PyObject* triggers) {
    if (triggers == Py_None) {
        return true;
    }
    // Anything with a length is accepted here, so an empty list passes as an empty array does. An
    // object without a length gives -1 with Python's TypeError set, which is passed on.
    const Py_ssize_t n = PyObject_Length(triggers);
    if (n < 0) {
        return false;
    }
    if (n > 0) {
        PyErr_Format(PyExc_ValueError, "CSV files hold no triggers, got %zd", n);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// write_csv and CsvWriter

constexpr char writer_capsule[] = "ombrix.io.text.CsvWriter._state";

// All that one file being written needs. write_csv keeps it on its stack; a CsvWriter owns it
// through a capsule in its `_state` attribute. The phase starts at open and changes once: to
// closed by a successful commit, or to failed by a write or commit error or by a block left with
// an exception. Neither final phase leads back to open, and sink may be used only while the phase
// is open.
struct WriterState {
    enum class Phase : std::uint8_t { open, closed, failed };
    fl::BusyFlag busy{false};
    Phase phase = Phase::open;
    Ref path;            // the target as os.fspath gave it (for messages)
    std::string target;  // file-system encoded
    fl::TempFile file;
    // Built on `file`, hence declared after it and released before it.
    std::unique_ptr<fl::FileSink<>> sink;
    // Width 0 means no sensor size, and batch_of then accepts every coordinate.
    std::uint32_t width = 0, height = 0;
    kc::TimeUnit unit = kc::TimeUnit::integer_us;
    bool durable = true;  // flush to stable storage at the commit

    // Runs for committed writers too, so file.discard() has to leave a file alone that was already
    // renamed to its target.
    ~WriterState() { discard(); }

    // Drops the temporary file (a failed write, a block left by an exception).
    void discard() noexcept {
        sink.reset();
        file.discard();
    }
};

// Called by Python when the last reference to the capsule goes. Deleting the state discards an
// unfinished file, which is how a writer dropped without close() leaves nothing at its target.
void destroy_writer(PyObject* capsule) {
    delete static_cast<WriterState*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

// Opens the temporary file beside `path` and puts the header row in its sink.
bool open_writer(WriterState& w, PyObject* path, PyObject* size_arg, PyObject* fsync, PyObject* unit_arg) {
    bool unit_given = false;
    // The arguments are checked before the file system is touched, so a bad one creates no
    // temporary file.
    if (!sensor_size_argument(size_arg, w.width, w.height) || !time_unit_argument(unit_arg, unit_given, w.unit)) {
        return false;
    }
    w.durable = fsync == Py_True;
    w.path = Ref::steal(PyOS_FSPath(path));
    // Stays null if the conversion fails; on success it holds a new bytes object, which `bytes`
    // takes over below.
    PyObject* encoded = nullptr;
    if (!w.path || !PyUnicode_FSConverter(w.path.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    // The bytes are copied so that the path can be used without the interpreter lock and after the
    // Python object is gone.
    w.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    // The result is an errno value, 0 for success. It is turned into an exception only here, with
    // the lock held again.
    if (const int err = fl::without_lock([&] { return w.file.open(w.target); })) {
        fl::raise_target_error(err, w.file.refusal(), w.path.get());
        return false;
    }
    try {
        w.sink = std::make_unique<fl::FileSink<>>(w.file);
    } catch (const std::bad_alloc&) {
        // The temporary file already exists at this point, so it is removed at once.
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    static constexpr char head[] = "t,x,y,p\n";
    // sizeof counts the terminating null, which must not reach the file: the array has 9 bytes and
    // the header row 8.
    w.sink->reserve(sizeof head - 1);  // the buffer is larger: no write yet
    std::memcpy(w.sink->cur, head, sizeof head - 1);
    // Moving cur is what makes the bytes part of the output. The header waits in the buffer until
    // a later write or the drain in commit, so a writer closed without any batch still gives a
    // file with its header row.
    w.sink->cur += sizeof head - 1;
    return true;
}

// Checks a batch (refused whole on a bad event), then formats its rows into the sink, which
// writes the file a MiB at a time.
bool write_batch(WriterState& w, PyObject* events, PyObject* triggers) {
    fl::InputRecords b;
    // Both checks finish before the first row is formatted. A refused batch therefore adds nothing
    // to the sink and leaves the phase open, and the caller can go on with another batch.
    if (!no_triggers_given(triggers) || !batch_of(events, w.width, w.height, b)) {
        return false;
    }
    const bool ok = fl::without_lock([&] {
        // 40000 events are formatted as 16384, 16384 and 7232 rows. An empty batch skips the loop
        // and succeeds.
        for (std::size_t at = 0; at < b.n;) {
            const std::size_t take = b.n - at < write_rows ? b.n - at : write_rows;
            // format_rows is given no limit for its output, so room for the longest possible rows
            // must be reserved before each call.
            if (!w.sink->reserve(take * kc::max_row_bytes)) {
                return false;
            }
            // format_rows returns the bytes it really wrote, usually fewer than reserved; cur
            // moves by that number only, so the rows follow each other without gaps.
            w.sink->cur += kc::format_rows(b.data + at * k::record_size, take, reinterpret_cast<char*>(w.sink->cur),
                                           w.unit);
            at += take;
        }
        return true;
    });
    if (!ok) {
        // The error must be read before discard(), which destroys the sink that holds it. A
        // reservation that failed without a system error code is reported as ENOMEM.
        raise_os_error(w.sink->error ? w.sink->error : ENOMEM, w.path.get());
        // Some rows of the batch may already be in the file, so it can't be continued: the whole
        // file is dropped, later writes raise ValueError and close() does nothing.
        w.phase = WriterState::Phase::failed;
        w.discard();
        return false;
    }
    return true;
}

// Writes what waits, closes the file and renames it to its target; on failure the temporary
// file is removed and OSError raised.
bool commit(WriterState& w) {
    const int err = fl::without_lock([&] {
        // The last rows, and for a small file all of them, are still in the buffer. They have to
        // reach the file before it is renamed.
        if (!w.sink->drain()) {
            return w.sink->error;
        }
        return w.file.commit(w.durable);
    });
    // err is a copy, so unlike in write_batch the sink can be dropped before the exception is
    // raised.
    if (err) {
        w.phase = WriterState::Phase::failed;
        w.discard();
        raise_os_error(err, w.path.get());
        return false;
    }
    w.phase = WriterState::Phase::closed;
    // Frees the buffer now, as the Python object may live on long after close().
    w.sink.reset();
    return true;
}

// Runs open, write and commit on a local state. The first step that fails ends the chain with its
// error set, and the destructor of w then removes the temporary file, for instance after a batch
// with a bad event.
PyObject* write_csv(Call& c) {
    WriterState w;
    if (!open_writer(w, c.arg(0), c.arg(2), c.arg(4), c.arg(5)) || !write_batch(w, c.arg(1), c.arg(3)) || !commit(w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The order of params fixes the numbers write_csv passes to c.arg: 0 path, 1 events, 2
// sensor_size, 3 triggers, 4 fsync, 5 time_unit. Moving an entry means changing those too. With
// positional = 3, the parameters from triggers on are given by keyword.
const FuncDef write_csv_def = {
    .name = "write_csv",
    .qualname = "write_csv",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
            {.name = "time_unit", .annotation = "Optional[str]", .value = Default::none()},
        },
    .returns = "None",
    .body = write_csv,
    .doc =
        "Write events as a CSV file: a header row 't,x,y,p', then one row per event (t in\n"
        "microseconds, or in time_unit), lines ending with LF.\n"
        "\n"
        "The file is written beside `path` under a temporary name and renamed to `path` when it\n"
        "is complete; on any error nothing is left at `path`.\n"
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    events: a structured array with integer fields t, x, y and p (EVENT_DTYPE, or\n"
        "        any other whose values fit it)\n"
        "    sensor_size: (width, height); the events are checked to lie on it (the file does\n"
        "        not hold it)\n"
        "    triggers: None or an empty array (text files hold no triggers)\n"
        "    fsync: flush the file and its folder entry to stable storage before returning\n"
        "    time_unit: None or 'us' (integer microseconds), 's' (seconds with six decimals),\n"
        "        'ms' (three decimals) or 'ns' (integer nanoseconds); every form is exact. A\n"
        "        file in seconds reads back as such; give the reader the same unit for the others.\n"
        "\n"
        "Raises:\n"
        "    ValueError: p not 0 or 1, coordinates outside the sensor, negative times, or\n"
        "        triggers given\n"
        "    OSError: If the file cannot be written\n",
    .line = 200,
    .positional = 3,
};

// Finds the state behind a CsvWriter. `keep` receives a reference to the capsule, so the state
// outlives the call even if another __init__ replaces `_state` meanwhile; the returned pointer is
// valid only as long as `keep` is held.
WriterState* writer_state(PyObject* self, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), writer_capsule)) {
        // A missing `_state` has left an AttributeError, while a foreign object there has set
        // none; both end as the same ValueError.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the CsvWriter was not initialised");
        return nullptr;
    }
    auto* w = static_cast<WriterState*>(PyCapsule_GetPointer(cap.get(), writer_capsule));
    keep = std::move(cap);
    return w;
}

// Builds the new state completely before storing it in `_state`. If the arguments are bad or the
// file can't be opened, an earlier writer of the same object stays in place.
PyObject* writer_init(Call& c) {
    PyObject* self = c.arg(0);
    // A second __init__ on a writer in use is refused; an open one is dropped unfinished.
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            auto* w = static_cast<WriterState*>(PyCapsule_GetPointer(old, writer_capsule));
            // A flag already taken means that a call is still working in the old state; the
            // guard's error goes to the caller and nothing is replaced.
            fl::BusyGuard busy(w->busy, "CsvWriter");
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        // The usual first call: there is no `_state` yet, and the AttributeError must not stay set
        // while the rest runs.
        PyErr_Clear();
    }
    auto* w = new (std::nothrow) WriterState();
    if (!w) {
        PyErr_NoMemory();
        return nullptr;
    }
    // From here the capsule owns w. Every later failure frees the state through destroy_writer, so
    // only the branch below, where no capsule was made, deletes it by hand.
    Ref cap = Ref::steal(PyCapsule_New(w, writer_capsule, destroy_writer));
    if (!cap) {
        delete w;
        return nullptr;
    }
    // Storing the capsule drops the object's reference to the previous one; its state is deleted,
    // and its unfinished file discarded, when no running call holds it any more.
    if (!open_writer(*w, c.arg(1), c.arg(2), c.arg(3), c.arg(4)) ||
        PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// self is argument 0, so the numbers are not those of write_csv. It also counts in positional = 3:
// path and sensor_size can be given by position, fsync and time_unit by keyword.
const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "CsvWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
            {.name = "time_unit", .annotation = "Optional[str]", .value = Default::none()},
        },
    .body = writer_init,
    .doc = "Open a CSV file for writing (a temporary file beside `path`); time_unit as write_csv's.\n",
    .line = 220,
    .positional = 3,
};

PyObject* writer_write(Call& c) {
    // Declared before the busy guard and so destroyed after it: the guard works on a flag inside
    // the state that this reference keeps alive.
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, "CsvWriter");
    if (!busy) {
        return nullptr;
    }
    // Tested under the guard, so no other write or close can change the phase between this test
    // and the write.
    if (w->phase != WriterState::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == WriterState::Phase::closed
                                              ? "write to a closed CsvWriter"
                                              : "write to a CsvWriter whose file failed");
        return nullptr;
    }
    if (!write_batch(*w, c.arg(1), c.arg(2))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "CsvWriter.write",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = writer_write,
    .doc =
        "Write a batch of events. A batch that fails the checks (ValueError naming the index)\n"
        "writes nothing.\n",
    .line = 230,
};

// Also called by writer_exit with its own arguments, so it may read nothing but argument 0.
PyObject* writer_close(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, "CsvWriter");
    if (!busy) {
        return nullptr;
    }
    // Covers failed as well as closed: after a write error, which was raised then, close() returns
    // quietly and creates no file.
    if (w->phase != WriterState::Phase::open) {
        Py_RETURN_NONE;
    }
    if (!commit(*w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "CsvWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Finish the file and rename it to its target. Closing a closed writer does nothing.\n",
    .line = 240,
};

PyObject* writer_enter(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    if (!w) {
        return nullptr;
    }
    // A failed writer is refused with the same message as a closed one.
    if (w->phase != WriterState::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed CsvWriter");
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "CsvWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "CsvWriter",
    .body = writer_enter,
    .doc = "The writer itself.\n",
    .line = 245,
};

// Leaving the block closes the file; leaving it by an exception drops the file instead, so
// nothing half-written appears under the target's name.
PyObject* writer_exit(Call& c) {
    // Python passes None as the exception type when the block ended normally. A commit error in
    // close() then leaves the with statement as its exception.
    if (c.arg(1) == Py_None) {
        Ref done = Ref::steal(writer_close(c));
        if (!done) {
            return nullptr;
        }
        Py_RETURN_FALSE;
    }
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, "CsvWriter");
    if (!busy) {
        return nullptr;
    }
    // A writer closed inside the block before the exception keeps its finished file; only one
    // still open is dropped.
    if (w->phase == WriterState::Phase::open) {
        w->phase = WriterState::Phase::failed;
        w->discard();
    }
    // False tells Python not to swallow the exception that ended the block.
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "CsvWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Close the file; when the block raised, drop it instead.\n",
    .line = 250,
};

// Takes no busy flag, so it doesn't raise the busy error while another call is using the writer. A
// failed writer counts as closed.
PyObject* writer_closed(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    return w ? Py_NewRef(w->phase != WriterState::Phase::open ? Py_True : Py_False) : nullptr;
}

const FuncDef writer_closed_def = fl::getter(
    "closed", "CsvWriter.closed", "Whether the writer is closed (finished or failed).\n", "bool", writer_closed, 260);

const char writer_doc[] =
    "CsvWriter(path, sensor_size=None, *, fsync=True, time_unit=None)\n"
    "\n"
    "A CSV file of events being written: the header row 't,x,y,p', then one row of integers\n"
    "per event. The file is written beside `path` under a temporary name and renamed to\n"
    "`path` by close() or on leaving the block; a block left by an exception, or a writer\n"
    "dropped unclosed, leaves nothing at `path`. close() flushes the file and its folder\n"
    "entry to stable storage first (fsync=False leaves that to the system); a copy of the\n"
    "writer in a child process after fork() writes nothing. One thread at a time may use a\n"
    "writer.\n";

}  // namespace
