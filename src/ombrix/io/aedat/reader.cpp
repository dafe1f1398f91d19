// ombrix.io.aedat: read_aedat and the AedatReader class: their bodies over the reader's steps
// (reading.hpp), the generators of chunks() and windows(), and their declarations.
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <memory>

#include "aedat/module.hpp"
#include "aedat/reading.hpp"
#include "filelayer/reader.hpp"

namespace ombrix::aedat {

// The text is a run of string literals pasted between other literals, in read_aedat's doc and at
// the end of reader_doc, so it has to stay a plain literal whose lines end in \n. An edit here
// changes both docs.
#define AEDAT_RULES_DOC                                                                            \
    "Reading rules: the events of one event stream are read (the first of the info node, or\n"     \
    "the one `stream` names by id or name); the first trigger stream gives the triggers (id is\n"  \
    "the trigger type, p is 1 after a rising edge); frame, IMU and other packets are skipped\n"    \
    "by their headers, unread, and counted. Events with a negative timestamp, or with x or y\n"    \
    "outside the stream's sensor size, are dropped and counted. A file cut short inside a\n"       \
    "packet gives the events of its whole packets (the rest is counted as truncated_bytes);\n"     \
    "a damaged packet raises ValueError naming the packet and its byte offset.\n"                  \
    "Time ranges [start, stop) use the file's data table to skip packets unread; without one\n"    \
    "(an interrupted recording) the packet headers are walked once to rebuild the index and\n"     \
    "the start is found by bisection, which relies on the stream's packets being in time\n"        \
    "order, as iniVation's writer keeps them.\n"                                                   \
    "A read that fails or is interrupted (Ctrl-C) loses nothing: the events it had decoded come\n" \
    "first in the next read, and a damaged packet raises again until a seek moves past it;\n"      \
    "chunks() first yields the events before a damaged packet, then raises.\n"

// Runs a whole reading in one call: open, move to the range, read the rest, close. Unlike
// reader_read_all it gives nothing back on failure, because the reader state lives only for this
// call and no later read could pick the events up.
PyObject* read_aedat(Call& c) {
    Ref cap = open_reader(c.arg(0), c.arg(1));
    if (!cap) {
        return nullptr;
    }
    // s points into the capsule that cap owns, so cap has to outlive the last use of s.
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    Records out(k::record_size, true);
    const bool ok = apply_range(*s, c.arg(2), c.arg(3)) && read_rest(*s, out);
    // The file is closed whether or not the reading succeeded, and before the result array is
    // built; out already holds the events by then.
    s->close();
    return ok ? fl::events_array(c.globals, out).release() : nullptr;
}

// A const object at namespace scope has internal linkage by default; the extern declaration in
// module.hpp is what lets other sources bind this one. With positional = 1 only path may be passed
// by position; stream, start and stop go by keyword.
const FuncDef read_aedat_def = {
    .name = "read_aedat",
    .qualname = "read_aedat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_aedat,
    .doc =
        "Read the events of an AEDAT 4.0 recording, those with start <= t < stop when given.\n"
        "\n" AEDAT_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    stream: the event stream's id or name (None: the first event stream)\n"
        "    start, stop: a time range in microseconds (Unix time, as the file stores it)\n"
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is not AEDAT 4.0, is damaged, or has no such stream\n"
        "    ImportError: If the file is compressed and lz4 or zstandard is not installed\n",
    .line = 20,
    .positional = 1,
};

// Opens the file and stores the new state as a capsule in the `_state` attribute, where the other
// methods find it. Calling __init__ again on a used reader first closes the old state, so a failed
// second opening leaves the reader with that closed state.
PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, reader_capsule)) {
            auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(old, reader_capsule));
            // Another call may be in the middle of a read on the old state; closing the file under
            // it would break that read, so __init__ fails instead and leaves the old state in
            // place.
            fl::BusyGuard busy(s->busy, "AedatReader");
            if (!busy) {
                return nullptr;
            }
            s->close();
        }
    } else {
        // On a first construction there is no `_state` yet, and the failed lookup has set an
        // error. It is expected, and must be cleared before more Python API calls are made.
        PyErr_Clear();
    }
    Ref cap = open_reader(c.arg(1), c.arg(2));
    if (!cap || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// positional = 2 counts self, so path may be given by position and stream by keyword, which
// matches the signature at the top of reader_doc.
const FuncDef reader_init_def = {
    .name = "__init__",
    .qualname = "AedatReader.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
        },
    .body = reader_init,
    .doc =
        "Open an AEDAT 4.0 recording and read its header, info node and data table.\n"
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    stream: the event stream's id or name (None: the first event stream)\n",
    .line = 60,
    .positional = 2,
};

// Asks reader_state with false, as the getters for metadata do, so a reader that is already closed
// is accepted. The Held guard makes the call fail while another call is using the reader, instead
// of closing the file under it.
PyObject* reader_close(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    s->close();
    Py_RETURN_NONE;
}

const FuncDef reader_close_def = {
    .name = "close",
    .qualname = "AedatReader.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = reader_close,
    .doc = "Close the file. Closing a closed reader does nothing; the header, triggers and counts stay readable.\n",
    .line = 80,
};

// Entering only checks that the reader can still be read; the result is a new reference because
// the caller owns what a body returns.
PyObject* reader_enter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef reader_enter_def = {
    .name = "__enter__",
    .qualname = "AedatReader.__enter__",
    .params = {{.name = "self"}},
    .returns = "AedatReader",
    .body = reader_enter,
    .doc = "The reader itself.\n",
    .line = 85,
};

// reader_close looks at argument 0 alone, so the same Call serves it although __exit__ has four
// parameters. The exception arguments are not examined, and returning None, which is false, lets
// an exception from the with block propagate.
PyObject* reader_exit(Call& c) {
    Ref done = Ref::steal(reader_close(c));
    if (!done) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_exit_def = {
    .name = "__exit__",
    .qualname = "AedatReader.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "None",
    .body = reader_exit,
    .doc = "Close the file.\n",
    .line = 90,
};

// Collects the events in out and turns them into an array only once the whole reading has
// succeeded. On failure no array reaches the caller, so what out holds goes back to the reader for
// the next read.
PyObject* reader_read_all(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    Records out(k::record_size, true);
    if (!apply_range(*s, c.arg(1), c.arg(2)) || !read_rest(*s, out)) {
        give_back(*s, out);  // Ctrl-C or a damaged packet: the events read stay the reader's
        return nullptr;
    }
    return fl::events_array(c.globals, out).release();
}

// positional = 1 covers self alone, so start and stop have to be named in the call.
const FuncDef reader_read_all_def = {
    .name = "read_all",
    .qualname = "AedatReader.read_all",
    .params =
        {
            {.name = "self"},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = reader_read_all,
    .doc =
        "The events of the rest of the reading as one array. With start or stop, the reading\n"
        "first moves to the range [start, stop) of the file (None: its start, its end); the\n"
        "stop ends the reading, for later calls too, until the next seek.\n",
    .line = 100,
    .positional = 1,
};

PyObject* reader_seek(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    std::int64_t t, until = no_time_limit;
    if (!start_argument(c.arg(1), "t", t, until)) {
        return nullptr;
    }
    // until starts as no_time_limit, so unless start_argument changed it, this drops the stop left
    // by an earlier read_all, chunks or windows. It happens after the argument has been accepted:
    // a bad t leaves the old stop in force.
    s->until = until;
    if (!seek_to(*s, t)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_seek_def = {
    .name = "seek",
    .qualname = "AedatReader.seek",
    .params = {{.name = "self"}, {.name = "t", .kind = Kind::Int, .annotation = "int"}},
    .returns = "None",
    .body = reader_seek,
    .doc =
        "Move the reading to the first event with a timestamp at or after t (microseconds) and\n"
        "clear any stop. With the data table no packet before t is read; without it the\n"
        "packet headers are walked once and the start is found by bisection.\n",
    .line = 105,
};

namespace {

// What the generators of chunks() and windows() share: the reader they read, and the start
// and stop of their call (arguments 2 and 3), applied at their first step.
class ReadingGen : public GenBody {
public:
    // ranged tells whether the call has arguments 2 and 3 at all. __iter__ has only self, so it
    // passes false and both references stay null; chunks() and windows() pass true, and an omitted
    // start or stop is then a reference to None, which is not null.
    ReadingGen(const Call& c, bool ranged)
        : self_(Ref::borrow(c.arg(0))),
          globals_(c.globals),
          start_(ranged ? Ref::borrow(c.arg(2)) : Ref()),
          stop_(ranged ? Ref::borrow(c.arg(3)) : Ref()) {}

    // Reports the held objects to Python's cycle collector. Py_VISIT skips null, so start_ and
    // stop_ may already have been moved out. globals_ is a borrowed pointer and must not be
    // reported, since the generator owns no reference to it.
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        Py_VISIT(start_.get());
        Py_VISIT(stop_.get());
        return 0;
    }

protected:
    // Moves the reading to the call's range at the first step.
    bool apply_once(ReaderState& s) {
        // Both null means either a call without a range or a step after the first; in both cases
        // the reading goes on from where it stands.
        if (!start_ && !stop_) {
            return true;
        }
        // Moving the references out is what makes this happen once. They are gone before
        // apply_range runs, so a range that fails is not tried again by a later step.
        Ref a = std::move(start_), b = std::move(stop_);
        return apply_range(s, a.get(), b.get());
    }

    Ref self_;
    PyObject* globals_;  // borrowed: the generator holds its function, which holds them

private:
    Ref start_, stop_;
};

// The body of chunks(): arrays of exactly n events, the last one possibly shorter.
class Chunks final : public ReadingGen {
public:
    // n is the exact chunk size in events. reader_chunks has checked its range before it gets
    // here, and reader_iter passes a constant.
    Chunks(const Call& c, std::size_t n, bool ranged) : ReadingGen(c, ranged), n_(n) {}

    // One step gives one chunk. The reader is looked up and held per step, so between two chunks
    // other methods can use it, and they share its position: a seek in between changes what the
    // next chunk holds.
    PyObject* resume() override {
        Ref keep;
        fl::Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "AedatReader");
        if (!s || !apply_once(*s)) {
            return nullptr;
        }
        Records out;
        if (!pull(*s, out, n_)) {
            // A damaged packet or a failed read: the good events before it come first, as a
            // shorter chunk; the reading stands before the packet, so the next step raises.
            // Ctrl-C (or memory): the chunk's events are given back and read again next.
            if (out.n && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OSError))) {
                PyErr_Clear();
                return fl::events_array(globals_, out).release();
            }
            give_back(*s, out);
            return nullptr;
        }
        // Nothing left to read: null without an error set ends the generator. With n_events =
        // 1000000, a reading of 2500000 events gives 1000000, 1000000 and 500000, and the fourth
        // step stops here. A reading of exactly 2000000 gives two chunks and no empty third.
        if (out.n == 0) {
            return nullptr;
        }
        return fl::events_array(globals_, out).release();
    }

private:
    std::size_t n_;
};

}  // namespace

// The body of a generator runs at its first step, so the arguments are checked here to make a bad
// one raise at the call itself.
PyObject* reader_chunks(Call& c) {
    std::int64_t n = 0;
    if (!to_int64(c.arg(1), n) || !at_least(c.arg(1), 1, "n_events")) {
        return nullptr;
    }
    // a and b are thrown away: this only checks that start and stop are acceptable. The original
    // objects travel with the generator, and apply_range interprets them at the first step.
    std::int64_t a, b;
    if (!time_argument(c.arg(2), "start", 0, a) || !time_argument(c.arg(3), "stop", 0, b)) {
        return nullptr;
    }
    // Keeps n * record_size within a quarter of size_t's range, so byte counts computed from n
    // have room to spare, and the later cast of n to size_t loses nothing. n is at least 1 here,
    // so the cast to unsigned keeps its value.
    if (static_cast<std::uint64_t>(n) > (std::numeric_limits<std::size_t>::max() / 4) / k::record_size) {
        PyErr_Format(PyExc_ValueError, "n_events is too large, got %S", c.arg(1));
        return nullptr;
    }
    // keep lasts for this test alone. The generator stores the reader object, not its state, and
    // looks the state up again at each step, so a reader closed in the meantime is noticed there.
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, static_cast<std::size_t>(n), true));
}

const FuncDef reader_chunks_def = {
    .name = "chunks",
    .qualname = "AedatReader.chunks",
    .params =
        {
            {.name = "self"},
            {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_chunks,
    .doc =
        "Yield the events of the rest of the reading in arrays of exactly n_events events; only\n"
        "the last may be shorter. start and stop apply at the first step, as in read_all.\n"
        "Memory is the chunk, one packet and one read block.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If n_events is below 1\n",
    .line = 110,
    .positional = 2,
};

// The chunk size must equal the default of n_events in reader_chunks_def, since the two are
// documented as the same. No range is passed, so iterating continues from the present position and
// keeps a stop set earlier.
PyObject* reader_iter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, 1000000, false));
}

const FuncDef reader_iter_def = {
    .name = "__iter__",
    .qualname = "AedatReader.__iter__",
    .params = {{.name = "self"}},
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_iter,
    .doc = "Iterating the reader is chunks() with its default chunk size.\n",
    .line = 120,
};

// The body of readinto(array): the next events into the caller's one-dimensional, C-contiguous,
// writeable EVENT_DTYPE array, through pull() as chunks() reads them; their count, fewer than
// the array's length only at the end. A bounded pull only copies whole records into its
// output, so the array's memory serves as that output directly.
PyObject* reader_readinto(Call& c) {
    PyArrayObject* a = fl::fill_target(c.arg(1));
    if (a == nullptr) {
        return nullptr;
    }
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    // The view supplies the array's memory and byte length and holds a reference to the array
    // until it is released. From here on each path has to reach PyBuffer_Release, which is why a
    // failed pull is handled below without an early return.
    if (PyObject_GetBuffer(reinterpret_cast<PyObject*>(a), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        return nullptr;
    }
    // The view's length is in bytes, so dividing by the record size gives the number of events
    // that fit; an array of 500 events gives want = 500.
    const std::size_t want = static_cast<std::size_t>(view.len) / k::record_size;
    // direct is made to describe the caller's memory as an empty buffer with room for want
    // records. The pull is bounded by the same want, so what it copies fits without the buffer
    // having to grow.
    Records direct;
    direct.data = static_cast<std::uint8_t*>(view.buf);
    direct.cap = want;
    direct.bytes = want * k::record_size;
    // An empty array is answered with 0 without touching the reading, so in that case 0 does not
    // mean that the end was reached.
    const bool ok = want == 0 || pull(*s, direct, want);
    const std::size_t got = direct.n;
    if (!ok) {
        // Ctrl-C or a damaged packet: the events decoded into the array are read again next.
        Records back;
        // The events lie in the caller's array, which the reader cannot keep, so they are copied
        // into a buffer of their own before being given back. If that fails, MemoryError replaces
        // the error that stopped the pull.
        if (!back.append(direct.data, got) || !give_back(*s, back)) {
            PyErr_Clear();
            PyErr_NoMemory();
        }
    }
    // The memory belongs to the array. Without this, the destructor of direct would treat it as
    // its own; got was taken beforehand, so the count does not depend on what direct holds
    // afterwards.
    direct.disown();
    PyBuffer_Release(&view);
    return ok ? PyLong_FromSize_t(got) : nullptr;
}

const FuncDef reader_readinto_def = {
    .name = "readinto",
    .qualname = "AedatReader.readinto",
    .params = {{.name = "self"}, {.name = "array", .annotation = "np.ndarray"}},
    .returns = "int",
    .body = reader_readinto,
    .doc =
        "Fill `array` (one-dimensional, contiguous, writeable, of EVENT_DTYPE) with the next\n"
        "events and return how many it got, 0 at the end of the reading; fewer than its length\n"
        "only at the end.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If array is no NumPy array of EVENT_DTYPE\n"
        "    ValueError: If array is not one-dimensional, contiguous and writeable\n",
    .line = 121,
};

// The file offset of the next packet to read (the data table's place, or the file's end,
// once all are read); the events of the packets read may still wait to be handed out.
PyObject* reader_tell(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    // Without an index the position is that of the header walk, scan_at; with one it follows from
    // the cursor.
    std::uint64_t at = s->scan_at;
    if (s->indexed) {
        // An index entry's offset lies just past the packet's header, so the header size is
        // subtracted to reach the packet's start. With three entries, cursor 1 gives the start of
        // the second packet, and cursor 3, past the last, gives data_end.
        at = s->cursor < s->index.size() ? s->index[s->cursor].offset - ae::packet_header_size : s->data_end;
    }
    return PyLong_FromUnsignedLongLong(at);
}

const FuncDef reader_tell_def = {
    .name = "tell",
    .qualname = "AedatReader.tell",
    .params = {{.name = "self"}},
    .returns = "int",
    .body = reader_tell,
    .doc = "The bytes of the file consumed so far, header included: with `size`, the progress of a read.\n",
    .line = 122,
};

// Needs an open reader because the size is asked of the open file descriptor. A pipe or other
// input that is no regular file gives None, and so does a failing fstat, rather than an exception.
PyObject* reader_size(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(s->src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(static_cast<long long>(st.st_size));
}

namespace {

// The body of windows(): one array per window [k*dt, (k+1)*dt) of absolute time, from the
// window of the first event to the window of the last, empty windows included. An event
// that arrives out of order (earlier than its window) goes into the window being filled.
class Windows final : public ReadingGen {
public:
    // dt must be at least 1, since the first step divides by it; reader_windows checks that.
    Windows(const Call& c, std::uint64_t dt) : ReadingGen(c, true), dt_(dt) {}

    // A step that fails in the middle of a window (a damaged packet, Ctrl-C) keeps the
    // window's events; when the generator goes, they go back to the reader, so a later read
    // continues with them.
    ~Windows() override {
        // The events return to the state they were read from, not to whatever `_state` holds now,
        // which may be another file after a second __init__. state_ is null if no step ever got
        // hold of the reader, and a closed state takes nothing back.
        auto* s = state_ ? static_cast<ReaderState*>(PyCapsule_GetPointer(state_.get(), reader_capsule)) : nullptr;
        if (!s || s->closed || window_.n == 0) {
            return;
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // an error on its way out stays as it was
        {
            fl::BusyGuard busy(s->busy, "AedatReader");
            if (busy) {
                give_back(*s, window_);
            }
        }
        // The guard or give_back may have set an error of its own. A destructor has nobody to
        // report it to, so it is cleared before the saved one is restored.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    // One step gives one window. window_, k_ and the reader's pending events carry the progress
    // between steps, so a window can be filled from several packets, and one packet can be spread
    // over several windows.
    PyObject* resume() override {
        if (done_) {
            return nullptr;
        }
        Ref keep;
        fl::Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "AedatReader");
        if (!s) {
            return nullptr;
        }
        if (!state_) {
            state_ = Ref::borrow(s.keep().get());
        }
        if (!apply_once(*s)) {
            return nullptr;
        }
        for (;;) {
            // pending holds the events of the packets decoded so far and pending_pos the first not
            // yet handed out; equal means used up. Resetting both lets the buffer be filled from
            // its beginning.
            if (s->pending_pos == s->pending.n) {
                s->pending.n = s->pending_pos = 0;
                bool ok = true;
                // A step may add no event, for instance when a packet's events were all dropped,
                // so the loop goes on until something is pending. step returns false both at the
                // end and on failure, and ok tells the two apart.
                while (s->pending.n == 0 && step(*s, s->pending, ok)) {
                    if (PyErr_CheckSignals() < 0) {
                        return nullptr;  // the packet's events stay pending, the window's go back
                    }
                }
                if (!ok) {
                    return nullptr;
                }
                if (s->pending.n == 0) {
                    // At the end of the reading the window being filled is still owed to the
                    // caller. done_ makes the step after it end the generator instead of yielding
                    // again.
                    done_ = true;
                    if (!started_) {
                        return nullptr;  // no event at all: no window
                    }
                    return fl::events_array(globals_, window_).release();
                }
            }
            const auto* recs = reinterpret_cast<const std::byte*>(s->pending.data);
            std::size_t i = s->pending_pos;
            if (!started_) {
                started_ = true;
                // Windows are aligned to absolute time, not to the first event. With dt = 10000
                // and a first timestamp of 25000, k_ is 2 and the first window is [20000, 30000).
                k_ = k::load_le64(recs + i * k::record_size) / dt_;
            }
            std::uint64_t end = 0;
            // If the window's end does not fit in 64 bits, no timestamp can lie at or beyond it,
            // so the pending events all belong to this window. Setting i to the count also keeps
            // the loop below from using end.
            if (__builtin_mul_overflow(k_ + 1, dt_, &end)) {
                i = s->pending.n;
            }
            // Only the upper edge is compared, which is how late events join the current window:
            // with end = 30000, a timestamp of 19999 is taken too. The scan stops at the first
            // event at or past end, even if earlier ones follow it.
            while (i < s->pending.n && k::load_le64(recs + i * k::record_size) < end) {
                ++i;
            }
            const std::size_t take = i - s->pending_pos;
            if (take) {
                // Room is made before anything is moved. If memory runs out, pending_pos is
                // unchanged and these events remain pending in the reader.
                if (!window_.grow_for(take)) {
                    PyErr_NoMemory();
                    return nullptr;
                }
                std::memcpy(window_.end(), recs + s->pending_pos * k::record_size, take * k::record_size);
                window_.n += take;
                s->pending_pos = i;
            }
            // An event at or past the end remains, so the window is complete; otherwise the next
            // packet may still add to it and the loop goes round. After [20000, 30000), a next
            // event at 50000 makes the following two steps yield empty arrays for k_ = 3 and 4,
            // and the event itself falls into k_ = 5.
            if (i < s->pending.n) {
                ++k_;
                Records out = std::move(window_);
                // A moved-from buffer is not relied on to be empty; the next window starts from a
                // fresh one.
                window_ = Records();
                return fl::events_array(globals_, out).release();
            }
        }
    }

private:
    std::uint64_t dt_;
    Ref state_;  // the reader state the window's events came from
    std::uint64_t k_ = 0;
    bool started_ = false;
    bool done_ = false;
    Records window_;
};

}  // namespace

// As in reader_chunks, the arguments are checked at the call and the parsed a and b are discarded;
// the generator applies the range itself. The check for at least 1 also makes the cast of dt to
// unsigned keep its value.
PyObject* reader_windows(Call& c) {
    std::int64_t dt = 0, a, b;
    if (!to_int64(c.arg(1), dt) || !at_least(c.arg(1), 1, "delta_t")) {
        return nullptr;
    }
    if (!time_argument(c.arg(2), "start", 0, a) || !time_argument(c.arg(3), "stop", 0, b)) {
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Windows>(c, static_cast<std::uint64_t>(dt)));
}

const FuncDef reader_windows_def = {
    .name = "windows",
    .qualname = "AedatReader.windows",
    .params =
        {
            {.name = "self"},
            {.name = "delta_t", .kind = Kind::Int, .annotation = "int"},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_windows,
    .doc =
        "Yield one array per time window [k*delta_t, (k+1)*delta_t) of absolute time (us), from\n"
        "the window of the first event to the window of the last, empty windows included. An\n"
        "event earlier than the window being filled goes into that window. start and stop apply\n"
        "at the first step, as in read_all.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If delta_t is below 1\n",
    .line = 130,
    .positional = 2,
};

// Does not look at the reader's state, so it answers for a closed reader as well.
PyObject* reader_format(Call&) { return PyUnicode_FromString("aedat4"); }
// This getter, header and closed read the state without the busy guard, so they do not refuse
// while another call is using the reader. triggers and counts take the guard, because a reading in
// progress changes what they report.
PyObject* reader_sensor_size(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? Py_NewRef(s->sensor_size.get()) : nullptr;
}
PyObject* reader_header(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    // The copy is shallow: adding or removing keys leaves the reader's own dict alone, but nested
    // objects such as the list of streams are shared with it.
    return s ? PyDict_Copy(s->header.get()) : nullptr;
}
PyObject* reader_closed(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? Py_NewRef(s->closed ? Py_True : Py_False) : nullptr;
}
PyObject* reader_triggers(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    return s ? fl::triggers_array(c.globals, s->triggers).release() : nullptr;
}
// Py_BuildValue is variadic and cannot convert its arguments, so each count is cast to unsigned
// long long, the type that K reads. A new count needs another s:K in the format as well as its
// name and value, in the same order.
static Ref counts_dict(const ReaderState& s) {
    return Ref::steal(Py_BuildValue(
        "{s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "negative_time", static_cast<unsigned long long>(s.counts.negative_time),
        "out_of_bounds", static_cast<unsigned long long>(s.counts.out_of_bounds), "trigger_negative_time",
        static_cast<unsigned long long>(s.counts.trigger_negative_time), "frame_packets",
        static_cast<unsigned long long>(s.frame_packets), "imu_packets", static_cast<unsigned long long>(s.imu_packets),
        "other_packets", static_cast<unsigned long long>(s.other_packets), "truncated_bytes",
        static_cast<unsigned long long>(s.truncated_bytes)));
}

PyObject* reader_counts(Call& c) {
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    return s ? counts_dict(*s).release() : nullptr;
}

// The macro takes its arguments by position: variable, name, qualified name, doc, return
// annotation, body, line. The doc comes before the return annotation and both are strings, so
// swapping them would still compile.
AEDAT_GETTER(reader_format_def, "format", "AedatReader.format", "The file format: 'aedat4'.\n", "str", reader_format,
             140)
AEDAT_GETTER(reader_sensor_size_def, "sensor_size", "AedatReader.sensor_size",
             "(width, height) of the event stream read, from the info node, or None.\n", "Optional[Tuple[int, int]]",
             reader_sensor_size, 141)
AEDAT_GETTER(reader_header_def, "header", "AedatReader.header",
             "The file's header (a new dict): version, compression, streams (a list of dicts: id,\n"
             "type, name, source, sensor_size), stream (the id read), data_table (whether the file\n"
             "has one), info (the info node's XML).\n",
             "Dict[str, Any]", reader_header, 142)
AEDAT_GETTER(reader_closed_def, "closed", "AedatReader.closed", "Whether the file is closed.\n", "bool", reader_closed,
             143)
AEDAT_GETTER(reader_triggers_def, "triggers", "AedatReader.triggers",
             "The triggers decoded so far (TRIGGER_DTYPE: t, id, p; id is the trigger type).\n", "np.ndarray",
             reader_triggers, 144)
AEDAT_GETTER(reader_counts_def, "counts", "AedatReader.counts",
             "What was dropped or skipped so far: negative_time, out_of_bounds (events),\n"
             "trigger_negative_time, frame_packets, imu_packets, other_packets (skipped unread),\n"
             "truncated_bytes (a last packet cut short).\n",
             "Dict[str, int]", reader_counts, 145)
AEDAT_GETTER(reader_size_def, "size", "AedatReader.size",
             "The file's size in bytes, or None when the input is no regular file.\n", "Optional[int]", reader_size,
             146)

const char reader_doc[] =
    "AedatReader(path, *, stream=None)\n"
    "\n"
    "An AEDAT 4.0 recording, read natively.\n"
    "\n"
    "The file is opened and its header, info node and data table read at construction; the\n"
    "events come through chunks(n_events), iteration, windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped, and seek(t) moves the reading. The reader\n"
    "is a context manager. One thread at a time may use a reader. The frames and IMU samples\n"
    "of the file come through frames() and imu(), apart from the reading of the events.\n"
    "\n" AEDAT_RULES_DOC;

}  // namespace ombrix::aedat
