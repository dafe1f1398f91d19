// ombrix.io file layer: a file reader built from a format's resumable decoder.
//
// A format module gives a `RecordDecoder` (bytes to records) and a header parser; the layer
// gives the rest of a reader class: the state behind the Python object (`ReaderCore`), the
// fills that decode the file a block at a time with the interpreter lock released, and the
// Chunks and Windows generators. The reader class itself, its functions and their docstrings,
// is declared once in reader_class.hpp. See README.md in this folder for how a format plugs in.
#pragma once

#include "frame/numpy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "filelayer/guard.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "kernels/record.hpp"

namespace ombrix::filelayer {

// ---------------------------------------------------------------------------------------------
// The decoder interface

// A resumable decoder of a format's data bytes into packed event records. The decoder keeps
// its state (time base, counts, triggers) between calls, so the bytes may come cut anywhere:
// it takes only whole units and leaves the rest to the next call, which starts with them.
class RecordDecoder {
public:
    virtual ~RecordDecoder() = default;

    // Bytes of the smallest unit: fewer held bytes (with more to come) are never decoded.
    virtual std::size_t unit_bytes() const noexcept = 0;
    // The most records one unit gives (at most max_records_per_unit): decode() is always
    // given room for at least this many.
    virtual std::size_t max_per_unit() const noexcept = 0;
    // The records a first reservation for `bytes` bytes of data holds (the result grows
    // beyond it when the data gives more).
    virtual std::size_t expected_records(std::size_t bytes) const noexcept { return bytes / unit_bytes(); }

    // Decodes whole units of the `n` bytes at `p` into `out`, which has room for `cap`
    // records (cap >= max_per_unit()) and the record slack after them. Stops before a unit
    // whose records might not fit, and before an incomplete unit; with `at_end` no byte
    // follows, and the bytes of an incomplete unit are the decoder's to count (or decode)
    // and take. Sets `consumed` to the bytes taken and returns the records written. Taking
    // nothing is asking for more bytes (or, at the end, leaving the rest). May throw
    // std::bad_alloc. Runs without the interpreter lock.
    virtual std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                               std::size_t& consumed) = 0;

    // Bad data that must stop the read: a message (the read raises ValueError "<path>: it"),
    // or nullptr. The records before the bad unit are given; the read stops there.
    virtual const char* error() const noexcept { return nullptr; }
};

// ---------------------------------------------------------------------------------------------
// The reader's state

// The state behind a reader object. A format derives from it, holding its decoder (pointed to
// by `decoder`), and gives the counts and triggers; everything else is the layer's.
struct ReaderCore {
    BusyFlag busy{false};
    bool closed = false;
    RecordDecoder* decoder = nullptr;
    Source src;
    RecordBuffer pending;  // decoded records not handed out yet
    std::size_t pending_pos = 0;
    RecordBuffer into;                   // readinto()'s last record, decoded aside
    std::unique_ptr<ReadAhead> reading;  // reading the file ahead, once a long read began
    bool need_more = false;              // the decoder took nothing from the bytes held
    std::uint64_t time_offset = 0;       // added to every time the decoder gives (a header's t0)
    // With `keeping`, only the records with keep_from <= t < keep_to are given (a seek or a
    // ranged read of a format with resume points sets it). With `keep_top` a keep_to of
    // 2^64-1 is no bound (the last time, 2^64-1, is kept too); without, it is the bound
    // 2^64-1 that a stop of that time gives.
    bool keeping = false;
    std::uint64_t keep_from = 0;
    std::uint64_t keep_to = ~std::uint64_t{0};
    bool keep_top = true;
    std::uint64_t data_start = 0;  // the offset of the first data byte (after the header)
    Ref path;                      // the path as os.fspath gives it
    Ref format;
    Ref sensor_size;
    Ref header;

    ReaderCore() = default;
    ReaderCore(const ReaderCore&) = delete;
    ReaderCore& operator=(const ReaderCore&) = delete;
    virtual ~ReaderCore() {
        if (reading && PyGILState_Check()) {
            WithoutLock unlocked;
            stop_reading();
        } else {
            stop_reading();
        }
    }

    // The counts dict and the triggers array of the format (with the interpreter lock).
    virtual Ref counts() = 0;
    virtual Ref triggers(PyObject* globals) = 0;
    // Sets the decoder to its state at data_start, as the open step left it (the time access
    // that reads again from the first record relies on it).
    virtual void restart() {}

    // Starts the read ahead, if it is not running; without the interpreter lock.
    void start_reading() noexcept {
        if (!reading && !src.eof && src.positioned) {
            reading.reset(new (std::nothrow) ReadAhead(src));
        }
    }
    // Ends the read ahead; a block being read is waited for and dropped (it is read again).
    // In a child process after a fork the helper thread does not exist: its object is left
    // as it is. Without the interpreter lock.
    void stop_reading() noexcept {
        if (!reading) {
            return;
        }
        if (reading->pid() != ::getpid()) {
            src.ahead = nullptr;
            (void)reading.release();
            return;
        }
        reading.reset();
    }

    // Closes the file and drops what is pending; with the interpreter lock (released while
    // the read ahead ends).
    void close() noexcept {
        closed = true;
        if (reading) {
            WithoutLock unlocked;
            stop_reading();
        }
        src.close();
        pending = RecordBuffer();
        pending_pos = 0;
        into = RecordBuffer();
    }

    // Moves the reading to byte `offset` of a regular file: from there on the records with
    // from <= t < to are given, and the file ends at byte `limit` for the reader. What was
    // pending or read ahead is dropped; the caller sets the decoder's state for `offset`.
    // With the interpreter lock (released while the read ahead ends). False, with an error
    // set, for input that is not a regular file (a pipe cannot go back).
    bool move_to(std::uint64_t offset, std::uint64_t from, std::uint64_t to, std::uint64_t limit, bool top = true) {
        if (!src.positioned) {
            PyErr_Format(PyExc_ValueError, "%R: seeking needs a regular file", path.get());
            return false;
        }
        if (reading) {
            WithoutLock unlocked;
            stop_reading();
        }
        pending.n = pending_pos = 0;
        need_more = false;
        src.pos = src.end = 0;
        src.offset = offset;
        src.eof = false;
        src.limit = limit;
        keep_from = from;
        keep_to = to;
        keep_top = top;
        keeping = from > 0 || to != ~std::uint64_t{0} || !top;
        return true;
    }

    // Puts the records of `out` back before the pending ones, so that the next read gives
    // them first (a read that failed or was interrupted loses nothing). False when memory is
    // exhausted (they are lost then).
    bool give_back(RecordBuffer& out) noexcept {
        if (out.n == 0) {
            return true;
        }
        out.prefault = nullptr;
        const std::size_t left = pending.n - pending_pos;
        if (left && !out.append(pending.data + pending_pos * record_size, left)) {
            return false;
        }
        pending = std::move(out);
        pending_pos = 0;
        return true;
    }
};

// A time bound given to a reader's _jump: an int from 0 to 2^64, where 2^64 lies beyond every
// time (the end of no range, the start of an empty one). Sets `v` (2^64-1 for 2^64) and `beyond`
// (the bound is 2^64); false with an error set for anything else.
inline bool time_bound(PyObject* o, std::uint64_t& v, bool& beyond) {
    beyond = false;
    Ref top = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
    const int above = top ? PyObject_RichCompareBool(o, top.get(), Py_GT) : -1;
    if (above < 0) {
        return false;
    }
    if (above) {
        v = ~std::uint64_t{0};
        beyond = true;
        return true;
    }
    v = PyLong_AsUnsignedLongLong(o);
    return v != static_cast<unsigned long long>(-1) || !PyErr_Occurred();
}

// The range [from, to) of a reader's _jump as move_to() takes it: a `to` of 2^64 is no bound
// (top), a `from` of 2^64 an empty range. False with an error set for bad bounds.
inline bool keep_bounds(PyObject* from_arg, PyObject* to_arg, std::uint64_t& from, std::uint64_t& to, bool& top) {
    bool from_beyond = false;
    if (!time_bound(from_arg, from, from_beyond) || !time_bound(to_arg, to, top)) {
        return false;
    }
    if (from_beyond) {
        top = false;  // from = to = 2^64-1: nothing is kept
        to = from;
    }
    return true;
}

// What a kind of reader is called: its class name (in messages, and the name of the capsule
// of its state, `self._state`) and the title of its format ("DAT", in the docstrings).
struct ReaderKind {
    const char* cls;
    const char* title;
};

// A reader object: an instance of the native type the layer makes for each reader class
// (reader_class.hpp). Its state is a capsule of the ReaderCore (named after the class), so
// that a generator or a call running without the interpreter lock keeps the state it began
// with alive while a second __init__ puts a new one in its place.
struct ReaderObject {
    PyObject_HEAD
    PyObject* state;  // the state capsule; null before __init__
    PyObject* dict;   // the instance attributes
    PyObject* weakrefs;
};

// The type slots every reader type shares (the type is recognised by its tp_traverse).
inline int reader_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<ReaderObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->dict);
    Py_VISIT(o->state);
    return 0;
}
inline int reader_clear(PyObject* self) {
    auto* o = reinterpret_cast<ReaderObject*>(self);
    Py_CLEAR(o->dict);
    Py_CLEAR(o->state);
    return 0;
}
inline void reader_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<ReaderObject*>(self)->weakrefs) {
        PyObject_ClearWeakRefs(self);
    }
    reader_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `self` as a reader object, or nullptr when it is none.
inline ReaderObject* reader_object(PyObject* self) noexcept {
    for (PyTypeObject* tp = Py_TYPE(self); tp; tp = tp->tp_base) {
        if (tp->tp_traverse == reader_traverse) {
            return reinterpret_cast<ReaderObject*>(self);
        }
    }
    return nullptr;
}

// The reader state of `self`, checked to be open; nullptr with an error set otherwise. `keep`
// holds the state for the caller, so another thread that gives the object a new state while
// this one decodes without the interpreter lock does not free it under the decoder.
inline ReaderCore* reader_state(PyObject* self, const ReaderKind& kind, bool need_open, Ref& keep) {
    ReaderObject* o = reader_object(self);
    if (!o || !o->state || !PyCapsule_IsValid(o->state, kind.cls)) {
        PyErr_Format(PyExc_RuntimeError, "%s object is not initialised", kind.cls);
        return nullptr;
    }
    auto* s = static_cast<ReaderCore*>(PyCapsule_GetPointer(o->state, kind.cls));
    if (need_open && s->closed) {
        PyErr_Format(PyExc_ValueError, "I/O operation on a closed %s", kind.cls);
        return nullptr;
    }
    keep = Ref::borrow(o->state);
    return s;
}

// An object's state held against other threads for the length of a call: false (with the
// error set) when there is no state (its lookup failed) or another thread holds it.
template <class State>
class Held {
public:
    // `keep` is the reference the lookup filled; it moves in here, so another thread that
    // rebinds or deletes the attribute while this one runs without the lock cannot free it.
    Held(State* s, Ref& keep, const char* what) : s_(s), keep_(std::move(keep)) {
        if (s_) {
            busy_.emplace(s_->busy, what);
        }
    }
    explicit operator bool() const noexcept { return s_ && *busy_; }
    State* operator->() const noexcept { return s_; }
    State& operator*() const noexcept { return *s_; }
    const Ref& keep() const noexcept { return keep_; }

private:
    State* s_;
    Ref keep_;
    std::optional<BusyGuard> busy_;
};

// The capsule destructor of a reader state (a class derived from ReaderCore).
template <const ReaderKind& kind>
void destroy_reader(PyObject* capsule) {
    delete static_cast<ReaderCore*>(PyCapsule_GetPointer(capsule, kind.cls));
}

// A new state capsule holding `s` (taken over); an empty Ref with an error set on failure.
template <const ReaderKind& kind>
Ref reader_capsule(ReaderCore* s) {
    if (!s) {
        PyErr_NoMemory();
        return {};
    }
    Ref cap = Ref::steal(PyCapsule_New(s, kind.cls, destroy_reader<kind>));
    if (!cap) {
        delete s;
    }
    return cap;
}

// Fills in the state's path (from `path`) and header (a new dict) and opens the file.
inline bool open_source(ReaderCore& s, PyObject* path) {
    s.path = Ref::steal(PyOS_FSPath(path));
    if (!s.path) {
        return false;
    }
    s.header = Ref::steal(PyDict_New());
    return s.header && open_file(path, s.src);
}

// ---------------------------------------------------------------------------------------------
// Filling a result

// What a step without the interpreter lock reports besides 0, read_waiting and an errno.
enum : int { step_ok = 0, step_no_memory = -1, step_bad_data = -3 };

namespace detail {

// The records, at most `room`, that may be written after those `out` holds: the memory handed
// to the decoder by the helper faulting it in, claimed for at least `least` records.
inline std::size_t writable_room(RecordBuffer& out, std::size_t least, std::size_t room) noexcept {
    const std::size_t ready = out.prefault->writable(out.n * out.item + least * out.item + record_slack);
    const std::size_t fit = (ready - record_slack) / out.item - out.n;
    return room < fit ? room : fit;
}

inline void add_offset(std::uint8_t* recs, std::size_t n, std::uint64_t offset) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* r = recs + i * record_size;
        std::uint64_t t;
        std::memcpy(&t, r, 8);
        if constexpr (std::endian::native == std::endian::big) {
            t = __builtin_bswap64(t);
        }
        ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(r), t + offset);
    }
}

// Keeps the records of `recs` (n of them) with from <= t < to, in order; returns how many.
// With `top`, a `to` of 2^64-1 is no bound (see ReaderCore::keep_top).
inline std::size_t keep_range(std::uint8_t* recs, std::size_t n, std::uint64_t from, std::uint64_t to,
                              bool top) noexcept {
    const bool unbounded = top && to == ~std::uint64_t{0};
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t t;
        std::memcpy(&t, recs + i * record_size, 8);
        if constexpr (std::endian::native == std::endian::big) {
            t = __builtin_bswap64(t);
        }
        if (t >= from && (unbounded || t < to)) {
            if (m != i) {
                std::memmove(recs + m * record_size, recs + i * record_size, record_size);
            }
            ++m;
        }
    }
    return m;
}

}  // namespace detail

// One step of filling `out` towards `want` records: the pending records first, then the
// bytes held and at most one read of the file. With `grow` the buffer grows as needed (want
// is then a bound that is never reached); without, records of a unit that do not fit are
// kept pending. Sets `done` when `out` holds `want` records or the file has ended. Runs
// without the interpreter lock; returns step_ok, step_no_memory, step_bad_data,
// read_waiting or the errno of a failed read.
inline int pull_step(ReaderCore& s, RecordBuffer& out, std::size_t want, bool grow, bool& done) noexcept {
    try {
        done = false;
        if (s.pending_pos < s.pending.n) {
            std::size_t take = s.pending.n - s.pending_pos;
            if (take > want - out.n) {
                take = want - out.n;
            }
            if (grow ? !out.grow_for(take) : !out.reserve(want)) {
                return step_no_memory;
            }
            if (out.prefault) {
                (void)detail::writable_room(out, take, take);
            }
            std::memcpy(out.end(), s.pending.data + s.pending_pos * record_size, take * record_size);
            out.n += take;
            s.pending_pos += take;
            if (s.pending_pos == s.pending.n) {
                s.pending.n = s.pending_pos = 0;
            }
            if (out.n == want) {
                done = true;
                return step_ok;
            }
        }
        RecordDecoder& d = *s.decoder;
        const std::size_t unit = d.unit_bytes();
        const std::size_t mpu = d.max_per_unit();
        if ((s.src.held() < unit || s.need_more) && !s.src.eof) {
            s.need_more = false;
            if (const int err = s.src.refill()) {
                return err;
            }
        }
        while (out.n < want) {
            const std::size_t held = s.src.held();
            const bool at_end = s.src.eof;
            if (held == 0 && at_end) {
                done = true;
                return step_ok;
            }
            if (held < unit && !at_end) {
                return step_ok;  // the next step reads on
            }
            const std::uint8_t* bytes = s.src.buf.data() + s.src.pos;
            if (grow) {
                // Room for a unit's records, or for the few places left before `want`: the
                // last places of a bounded result are filled through the aside path below.
                const std::size_t need = want - out.n < mpu ? want - out.n : mpu;
                if (out.cap - out.n < need && !out.grow_for(need)) {
                    return step_no_memory;
                }
            } else if (!out.reserve(want)) {
                return step_no_memory;
            }
            std::size_t room = out.cap - out.n;
            if (room > want - out.n) {
                room = want - out.n;
            }
            if (out.prefault) {
                // Only as far as the memory handed to the decoder: a unit's records at least.
                room = detail::writable_room(out, room < mpu ? room : mpu, room);
            }
            std::size_t consumed = 0;
            std::size_t got = 0;
            if (room >= mpu) {
                got = d.decode(bytes, held, at_end, out.end(), room, consumed);
                if (s.time_offset) {
                    detail::add_offset(out.end(), got, s.time_offset);
                }
                if (s.keeping) {
                    got = detail::keep_range(out.end(), got, s.keep_from, s.keep_to, s.keep_top);
                }
                out.n += got;
            } else {
                // The last few places of a fixed-size result: decode aside and keep what does
                // not fit.
                std::uint8_t aside[max_records_per_unit * record_size + record_slack];
                got = d.decode(bytes, held, at_end, aside, mpu, consumed);
                if (s.time_offset) {
                    detail::add_offset(aside, got, s.time_offset);
                }
                if (s.keeping) {
                    got = detail::keep_range(aside, got, s.keep_from, s.keep_to, s.keep_top);
                }
                const std::size_t fit = got < room ? got : room;
                std::memcpy(out.end(), aside, fit * record_size);
                out.n += fit;
                if (got > fit) {
                    if (!s.pending.reserve(got - fit)) {
                        return step_no_memory;
                    }
                    std::memcpy(s.pending.data, aside + fit * record_size, (got - fit) * record_size);
                    s.pending.n = got - fit;
                    s.pending_pos = 0;
                }
            }
            s.src.pos += consumed;
            if (d.error()) {
                return step_bad_data;
            }
            if (got > room && room < mpu) {
                break;  // the rest is pending
            }
            if (consumed == 0 && got == 0) {
                if (at_end) {
                    s.src.pos = s.src.end;  // what is left is no unit
                    done = true;
                    return step_ok;
                }
                s.need_more = true;
                return step_ok;
            }
        }
        done = out.n == want;
        return step_ok;
    } catch (const std::bad_alloc&) {
        return step_no_memory;
    }
}

// Fills `out` towards `want` records, a block at a time with the interpreter lock released;
// between blocks, and while a pipe has no bytes, signal handlers run (Ctrl-C stops a long
// read). With `ahead`, a helper thread reads the next block of the file meanwhile (worth it
// for reads of many blocks). On failure the caller gives `out` back (see give_back).
inline bool pull(ReaderCore& s, RecordBuffer& out, std::size_t want, bool grow, bool ahead = false) {
    for (;;) {
        bool done = false;
        int rc;
        {
            WithoutLock unlocked;
            if (ahead) {
                s.start_reading();
            }
            rc = pull_step(s, out, want, grow, done);
            if (out.prefault) {
                out.prefault->progress(out.n * out.item);
            }
            if (s.src.eof) {
                s.stop_reading();  // nothing is left to read ahead
            }
        }
        if (rc == step_no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (rc == step_bad_data) {
            PyErr_Format(PyExc_ValueError, "%R: %s", s.path.get(), s.decoder->error());
            return false;
        }
        if (rc != step_ok && rc != read_waiting) {
            raise_os_error(rc, s.path.get());
            return false;
        }
        if (done) {
            return true;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

// The bytes of the file not decoded yet (those held, and the rest of a regular file).
inline std::size_t remaining_bytes(const ReaderCore& s) {
    std::size_t bytes = s.src.held();
    struct stat st;
    if (s.src.positioned && ::fstat(s.src.fd, &st) == 0) {
        // A ranged read ends at the source's limit: what lies beyond is not read.
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), s.src.limit);
        if (end > s.src.offset) {
            bytes += static_cast<std::size_t>(end - s.src.offset);
        }
    }
    return bytes;
}

// The first reservation of a whole-file result, at most: beyond it the result grows by half
// as the data gives more, so a large file of few events never asks for its worst case.
inline constexpr std::size_t first_reservation = std::size_t{1} << 26;

// Stops the page helper of `out` (it may be waiting on it) without the interpreter lock.
inline void stop_prefault(RecordBuffer& out, Prefaulter& prefault) {
    {
        WithoutLock unlocked;
        prefault.stop();
    }
    out.prefault = nullptr;
}

// The rest of the file as one record buffer, grown from an estimate of the remaining bytes.
// On failure (an error, Ctrl-C) the records decoded are given back to the reader.
inline bool read_rest(ReaderCore& s, RecordBuffer& out) {
    std::size_t records = s.decoder->expected_records(remaining_bytes(s));
    if (records > first_reservation) {
        records = first_reservation;
    }
    records += s.pending.n - s.pending_pos;
    Prefaulter prefault;
    out.prefault = &prefault;
    bool ok = out.reserve(records + s.decoder->max_per_unit());
    if (!ok) {
        PyErr_NoMemory();
    } else {
        ok = pull(s, out, std::numeric_limits<std::size_t>::max(), true, true);
    }
    stop_prefault(out, prefault);
    if (!ok) {
        s.give_back(out);
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The generators

// The body of chunks(): arrays of exactly n events, the last one possibly shorter.
template <const ReaderKind& kind>
class Chunks final : public ombrix::frame::GenBody {
public:
    Chunks(const ombrix::frame::Call& c, std::size_t n) : self_(Ref::borrow(c.arg(0))), globals_(c.globals), n_(n) {}

    PyObject* resume() override {
        Ref keep;
        Held<ReaderCore> s(reader_state(self_.get(), kind, true, keep), keep, kind.cls);
        if (!s) {
            return nullptr;
        }
        // Room for a unit's records per unit left (at most n), grown if the data gives more:
        // a large n on a short file allocates what the file can give, not n.
        std::size_t room = remaining_bytes(*s) / s->decoder->unit_bytes() + (s->pending.n - s->pending_pos) + 64;
        // A large chunk is a fresh mapping faulted in ahead, as read_all's result is. Its
        // first pages were faulted in by the helper of the chunk before (the memory of the
        // next chunk is set aside at each step), so the decoder does not start by waiting
        // for them.
        const std::size_t want = room < n_ ? room : n_;
        RecordBuffer out(record_size, true);
        Prefaulter prefault;
        if (next_.data && next_.cap >= want) {
            out = std::move(next_);
        }
        bool ok = out.reserve(want);
        if (ok && out.mapped) {
            if (next_.reserve(want) && next_.mapped) {
                prefault.then(next_.data, next_.bytes < Prefaulter::next_bytes ? next_.bytes : Prefaulter::next_bytes);
            }
            out.prefault = &prefault;
            prefault.start(out.data, out.bytes, 0);
        }
        if (!ok) {
            PyErr_NoMemory();
        } else {
            ok = pull(*s, out, n_, true, n_ >= ahead_chunk);
        }
        stop_prefault(out, prefault);
        if (!ok) {
            s->give_back(out);  // Ctrl-C or an error: the chunk's events are read again next
            return nullptr;
        }
        if (out.n == 0) {
            return nullptr;  // the file has ended
        }
        return events_array(globals_, out).release();
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        return 0;
    }

    // Chunks of at least this many events span several blocks: their reads get a read ahead.
    static constexpr std::size_t ahead_chunk = std::size_t{1} << 18;

private:
    Ref self_;
    PyObject* globals_;  // borrowed: the generator holds its function, which holds them
    std::size_t n_;
    RecordBuffer next_{record_size, true};  // the memory of the next chunk, set aside
};

// The body of windows(): one array per window [k*dt, (k+1)*dt) of absolute time, from the
// window of the first event to the window of the last, empty windows included. An event
// that arrives out of order (earlier than its window) goes into the window being filled.
template <const ReaderKind& kind>
class Windows final : public ombrix::frame::GenBody {
public:
    Windows(const ombrix::frame::Call& c, std::uint64_t dt)
        : self_(Ref::borrow(c.arg(0))), globals_(c.globals), dt_(dt) {}

    // A step that fails in the middle of a window (a read error, Ctrl-C between blocks) keeps
    // the window's events; when the generator goes, they go back to the reader, so a later
    // read continues with them.
    ~Windows() override {
        auto* s = state_ ? static_cast<ReaderCore*>(PyCapsule_GetPointer(state_.get(), kind.cls)) : nullptr;
        if (!s || s->closed || window_.n == 0) {
            return;
        }
        BusyGuard busy(s->busy, kind.cls);
        if (!busy) {
            PyErr_Clear();
            return;
        }
        s->give_back(window_);
    }

    PyObject* resume() override {
        if (done_) {
            return nullptr;
        }
        Ref keep;
        Held<ReaderCore> s(reader_state(self_.get(), kind, true, keep), keep, kind.cls);
        if (!s) {
            return nullptr;
        }
        if (!state_) {
            state_ = s.keep().dup();
        }
        for (;;) {
            if (s->pending_pos == s->pending.n) {
                RecordBuffer batch;
                if (!batch.reserve(batch_records)) {
                    return PyErr_NoMemory();
                }
                if (!pull(*s, batch, batch_records, false, true)) {
                    if (!PyErr_Occurred()) {
                        PyErr_NoMemory();
                    }
                    s->give_back(batch);  // interrupted: the batch's events stay the reader's
                    return nullptr;
                }
                if (batch.n == 0) {
                    done_ = true;
                    if (!started_) {
                        return nullptr;  // no event at all: no window
                    }
                    return events_array(globals_, window_).release();
                }
                // Records of the last unit that did not fit the batch follow it.
                if (!s->give_back(batch)) {
                    return PyErr_NoMemory();
                }
            }
            const std::uint8_t* recs = s->pending.data;
            std::size_t i = s->pending_pos;
            if (!started_) {
                started_ = true;
                k_ = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(recs + i * record_size)) / dt_;
            }
            std::uint64_t end = 0;  // the window's end; none when it is past the 64-bit range
            if (k_ == ~std::uint64_t{0} || __builtin_mul_overflow(k_ + 1, dt_, &end)) {
                i = s->pending.n;
            }
            while (i < s->pending.n &&
                   ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(recs + i * record_size)) < end) {
                ++i;
            }
            const std::size_t take = i - s->pending_pos;
            if (take) {
                if (!window_.append(recs + s->pending_pos * record_size, take)) {
                    return PyErr_NoMemory();
                }
                s->pending_pos = i;
            }
            if (i < s->pending.n) {
                // The next event lies beyond this window: the window is complete.
                ++k_;
                RecordBuffer out = std::move(window_);
                window_ = RecordBuffer();
                return events_array(globals_, out).release();
            }
            if (s->pending_pos == s->pending.n) {
                s->pending.n = s->pending_pos = 0;
            }
        }
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        return 0;
    }

private:
    static constexpr std::size_t batch_records = 65536;
    Ref self_;
    Ref state_;  // the reader state the window's events came from
    PyObject* globals_;
    std::uint64_t dt_;
    std::uint64_t k_ = 0;
    bool started_ = false;
    bool done_ = false;
    RecordBuffer window_;
};

}  // namespace ombrix::filelayer
