// ombrix.io.files.aedat3._jaer: the decoders of AEDAT 3.x, AEDAT 2.0 and N-MNIST-style files
// (jaer.hpp) for the Python readers of those formats, which hand them a file's bytes (mapped or
// read) and an event array to fill. Each call decodes without the interpreter lock; the
// state that carries between calls lives in a small uint64 array of the caller's.
#include "frame/numpy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filelayer/records.hpp"
#include "jaer.hpp"

namespace {

using namespace ombrix::frame;
namespace kj = ombrix::kernels::jaer;
namespace fl = ombrix::filelayer;

// The rest of a file as one new event array of at most `most` events, as the native readers
// read a whole file: a huge-page mapping that a helper thread faults in ahead of the decoder.
// `step(dst, room)` decodes into `dst` up to `room` events (writing at most 3 bytes after
// them) and returns how many, 0 at the end of the input. Runs without the interpreter lock.
template <class Step>
Ref read_rest(PyObject* globals, std::size_t most, Step step) {
    fl::RecordBuffer out(kj::record_size, true);
    fl::Prefaulter prefault;
    out.prefault = &prefault;
    // The extra record keeps the request above zero when most is 0. It also leaves a whole record
    // behind the last event, as long as no more than most events come, for the bytes a step may
    // write after it.
    if (!out.reserve(most + 1)) {
        // prefault is declared after out and so is destroyed before it. The pointer is cleared on
        // this path and on the normal one, so that out does not go with a pointer to a dead
        // object.
        out.prefault = nullptr;
        PyErr_NoMemory();
        return {};
    }
    // The macro opens a scope that its partner closes, and the lock is taken back only there. The
    // loop therefore ends by break: a return from inside would leave this thread without the lock.
    Py_BEGIN_ALLOW_THREADS constexpr std::size_t block = std::size_t{1} << 16;  // events a step
    for (;;) {
        const std::size_t ready = prefault.writable((out.n + block) * kj::record_size + fl::record_slack);
        // ready counts bytes from the start of the buffer. The slack comes off first, so the bytes
        // written after a step's last event still fall within what is ready.
        std::size_t room = (ready - fl::record_slack) / kj::record_size;
        // Up to here room counts from the start of the buffer; now it is cut to the capacity and
        // the events already held are taken off. With a cap of 100001 and 65536 events decoded, a
        // step gets at most 34465. A full buffer gives 0 and ends the loop.
        room = (room > out.cap ? out.cap : room) - out.n;
        if (room == 0) {
            break;
        }
        // A result of 0 ends the whole read, so a step that merely skipped records must go on by
        // itself until it has an event or no input is left.
        const std::size_t got = step(out.end(), room);
        if (got == 0) {
            break;
        }
        out.n += got;
        prefault.progress(out.n * kj::record_size);
    }
    // The helper works on the same memory as the decoder, so it is stopped before the buffer is
    // trimmed. Making the array comes last because it creates a Python object and needs the lock
    // back.
    prefault.stop();
    Py_END_ALLOW_THREADS out.prefault = nullptr;
    out.trim();
    return fl::events_array(globals, out);
}

// A read-only view of a buffer object, released when it goes.
struct View {
    Py_buffer b{};
    bool ok = false;
    // PyBUF_SIMPLE asks for one contiguous run of bytes. On failure the Python error is already
    // set and ok stays false, so callers just return nullptr. While the view is held, an exporter
    // such as bytearray refuses to resize, which keeps the pointer good during the unlocked
    // decoding.
    explicit View(PyObject* o) { ok = PyObject_GetBuffer(o, &b, PyBUF_SIMPLE) == 0; }
    ~View() {
        if (ok) {
            PyBuffer_Release(&b);
        }
    }
    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(b.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(b.len); }
};

// Reads a Python integer as a size. The sign is tested before the cast, since -1 would otherwise
// turn into the largest size_t and get past later checks as a huge count.
bool size_arg(PyObject* o, const char* name, std::size_t& out) {
    std::int64_t v = 0;
    if (!to_int64(o, v)) {
        return false;
    }
    if (v < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0", name);
        return false;
    }
    out = static_cast<std::size_t>(v);
    return true;
}

// The event array to fill from index `at`: its records and room.
bool out_arg(PyObject* out, PyObject* at_arg, std::uint8_t*& dst, std::size_t& cap) {
    // The number of dimensions is tested before the length is asked for, because a
    // zero-dimensional array has no dimension 0 to read.
    if (!PyArray_CheckExact(out) || PyArray_NDIM(as_array(out)) != 1 ||
        !takes_records(out, static_cast<std::size_t>(PyArray_DIM(as_array(out), 0)))) {
        PyErr_SetString(PyExc_TypeError, "out must be a writeable, contiguous, one-dimensional EVENT_DTYPE array");
        return false;
    }
    std::size_t at = 0;
    if (!size_arg(at_arg, "at", at)) {
        return false;
    }
    const auto len = static_cast<std::size_t>(PyArray_DIM(as_array(out), 0));
    // at equal to the length is accepted and gives a room of 0; one more is refused, as len - at
    // would wrap around below. With 1000 events and at 990 the room is 10.
    if (at > len) {
        PyErr_SetString(PyExc_ValueError, "at is past the end of out");
        return false;
    }
    dst = static_cast<std::uint8_t*>(PyArray_DATA(as_array(out))) + kj::record_size * at;
    cap = len - at;
    return true;
}

// The caller's state array: `n` uint64 values, writeable.
std::uint64_t* state_arg(PyObject* o, std::size_t n) {
    // The decoders' counters are read and written through a plain uint64_t pointer, so values in
    // foreign byte order or with strides between them are refused. A longer array passes, and the
    // values past those a caller uses are left alone.
    if (!PyArray_CheckExact(o) || PyArray_NDIM(as_array(o)) != 1 || PyArray_TYPE(as_array(o)) != NPY_UINT64 ||
        !PyArray_ISNOTSWAPPED(as_array(o)) || !PyArray_IS_C_CONTIGUOUS(as_array(o)) ||
        !PyArray_ISWRITEABLE(as_array(o)) || static_cast<std::size_t>(PyArray_DIM(as_array(o), 0)) < n) {
        PyErr_Format(PyExc_TypeError, "state must be a writeable uint64 array of at least %zu values", n);
        return nullptr;
    }
    return static_cast<std::uint64_t*>(PyArray_DATA(as_array(o)));
}

// The records [offset, offset + n * unit) of `src`, checked to lie within it.
bool records_arg(const View& v, PyObject* off_arg, PyObject* n_arg, std::size_t unit, const std::uint8_t*& p,
                 std::size_t& n) {
    std::size_t off = 0;
    if (!size_arg(off_arg, "offset", off) || !size_arg(n_arg, "n", n)) {
        return false;
    }
    // The offset is tested first so that the subtraction cannot wrap, and the division avoids n *
    // unit, which could overflow for a huge n. With 100 bytes, offset 4 and unit 8, 96 / 8 allows
    // 12 records and refuses 13. An offset at the very end is accepted with n = 0.
    if (off > v.size() || n > (v.size() - off) / unit) {
        PyErr_SetString(PyExc_ValueError, "the records asked for lie past the end of src");
        return false;
    }
    p = v.data() + off;
    return true;
}

// Checks the arguments, decodes on a local copy of the state and writes that back. The caller
// moves its byte offset on by 8 times the records taken and its position in out by the events
// written; the two differ when records are skipped.
PyObject* aedat2_decode(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    const std::uint8_t* p = nullptr;
    std::size_t n = 0, cap = 0;
    std::uint8_t* dst = nullptr;
    std::uint64_t* st = nullptr;
    if (!records_arg(src, c.arg(1), c.arg(2), 8, p, n) || !out_arg(c.arg(3), c.arg(4), dst, cap) ||
        !(st = state_arg(c.arg(5), 10))) {
        return nullptr;
    }
    const std::uint64_t chip = st[7], width = st[8], height = st[9];
    // The limits are tested on the full 64-bit values, before the casts to the enum and to 32
    // bits. A width of 2^32 + 1 would otherwise be cut to 1 and accepted.
    if (chip > 1 || width > 1024 || height > 512) {
        PyErr_SetString(PyExc_ValueError, "the chip must be 0 (DVS128) or 1 (DAVIS), at most 1024x512");
        return nullptr;
    }
    // The order of these seven values is the order of the struct's fields and of the state array,
    // and the write-back below must match it. Values 7 to 9 are the caller's settings and are not
    // written.
    kj::Aedat2State s{st[0], st[1], st[2], st[3], st[4], st[5], st[6]};
    std::size_t used = 0, got = 0;
    Py_BEGIN_ALLOW_THREADS got = kj::decode_aedat2(p, n, static_cast<kj::Chip>(chip), static_cast<std::uint32_t>(width),
                                                   static_cast<std::uint32_t>(height), s, dst, cap, used);
    Py_END_ALLOW_THREADS st[0] = s.epoch, st[1] = s.last, st[2] = s.started, st[3] = s.aps, st[4] = s.imu,
                         st[5] = s.other, st[6] = s.wraps;
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(got), static_cast<Py_ssize_t>(used));
}

// The position of a parameter in this list is the index the body passes to c.arg(), so adding or
// moving one means renumbering the body.
const FuncDef aedat2_decode_def = {
    .name = "aedat2_decode",
    .qualname = "aedat2_decode",
    .params =
        {
            {.name = "src"},
            {.name = "offset", .kind = Kind::Int, .annotation = "int"},
            {.name = "n", .kind = Kind::Int, .annotation = "int"},
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "at", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[int, int]",
    .body = aedat2_decode,
    .doc =
        "Decodes up to n AEDAT 2.0 records (8 bytes, big-endian address and time) from byte\n"
        "`offset` of the buffer `src` into out[at:]. state (uint64[10]: epoch, last time, started,\n"
        "APS, IMU and other records skipped, wraps, carried over between calls; then the chip\n"
        "layout, 0 DVS128 or 1 DAVIS, its width and height). Returns (events written, records\n"
        "taken).\n",
    .line = 10,
};

// Follows the same steps as aedat2_decode with records of 5 bytes and one state value. A time
// depends on the markers before it, so a file decoded in pieces needs the same state array passed
// from call to call.
PyObject* nmnist_decode(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    const std::uint8_t* p = nullptr;
    std::size_t n = 0, cap = 0;
    std::uint8_t* dst = nullptr;
    std::uint64_t* st = nullptr;
    if (!records_arg(src, c.arg(1), c.arg(2), 5, p, n) || !out_arg(c.arg(3), c.arg(4), dst, cap) ||
        !(st = state_arg(c.arg(5), 1))) {
        return nullptr;
    }
    std::size_t used = 0, got = 0;
    std::uint64_t markers = st[0];
    // The limit of 4096 records is 20480 bytes, while a 2 KB file has about 400 records and stays
    // on the short path. Both branches make the same call, so a change to one belongs in the
    // other.
    if (n < 4096) {  // a file of N-MNIST is ~2 KB: not worth a release of the lock
        got = kj::decode_nmnist(p, n, markers, dst, cap, used);
    } else {
        Py_BEGIN_ALLOW_THREADS got = kj::decode_nmnist(p, n, markers, dst, cap, used);
        Py_END_ALLOW_THREADS
    }
    st[0] = markers;
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(got), static_cast<Py_ssize_t>(used));
}

const FuncDef nmnist_decode_def = {
    .name = "nmnist_decode",
    .qualname = "nmnist_decode",
    .params =
        {
            {.name = "src"},
            {.name = "offset", .kind = Kind::Int, .annotation = "int"},
            {.name = "n", .kind = Kind::Int, .annotation = "int"},
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "at", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[int, int]",
    .body = nmnist_decode,
    .doc =
        "Decodes up to n N-MNIST-style events (5 bytes) from byte `offset` of the buffer `src`\n"
        "into out[at:]; a record whose y is 240 is an overflow marker (2^13 us added to the\n"
        "times after it). state (uint64[1]: the markers so far) carries over between calls.\n"
        "Returns (events written, records taken).\n",
    .line = 20,
};

PyObject* nmnist_fits(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    // The division drops a partial event at the end of the head: 12 bytes give 2 events and the
    // last 2 bytes are ignored.
    return PyBool_FromLong(kj::nmnist_times_hold(src.data(), src.size() / 5));
}

const FuncDef nmnist_fits_def = {
    .name = "nmnist_fits",
    .qualname = "nmnist_fits",
    .params = {{.name = "head"}},
    .returns = "bool",
    .body = nmnist_fits,
    .doc =
        "Whether the whole 5-byte events of the buffer `head` (at least one) decode to times that\n"
        "do not go back, the y = 240 overflow markers counted.\n",
    .line = 25,
};

PyObject* aedat3_scan(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    std::size_t at = 0;
    if (!size_arg(c.arg(1), "offset", at)) {
        return nullptr;
    }
    // An offset past the end must be refused here, since src.size() - at in the loop below is
    // unsigned and would wrap to a huge value. An offset equal to the size just finds no header.
    if (at > src.size()) {
        PyErr_SetString(PyExc_ValueError, "offset is past the end of src");
        return nullptr;
    }
    std::vector<std::uint8_t> entries;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS try {
        constexpr std::size_t step = 4096;
        while (src.size() - at >= kj::packet_header_size) {
            const std::size_t old = entries.size();
            // The vector grows by a full block of 4096 entries, the scan fills k of them, and the
            // second resize cuts the unused ones off. With 36 bytes an entry, a block is 147456
            // bytes.
            entries.resize(old + step * kj::packet_entry_size);
            const std::size_t k = kj::scan_aedat3(src.data(), src.size(), at, entries.data() + old, step);
            entries.resize(old + k * kj::packet_entry_size);
            // A block that is not full means that the walk stopped by itself. A full one may have
            // more packets behind it, so the next round goes on from at, which the scan has moved.
            if (k < step) {
                break;
            }
        }
    } catch (...) {
        // Growing the vector can throw. The exception must not pass the macro that takes the lock
        // back, and no Python error may be set without the lock, so a flag carries the failure
        // out.
        failed = true;
    }
    Py_END_ALLOW_THREADS if (failed) { return PyErr_NoMemory(); }
    // The bytes object gets its own copy of the entries, so the vector can go on return. The
    // second value is the offset where a later scan can go on.
    return Py_BuildValue("(y#n)", reinterpret_cast<const char*>(entries.data()),
                         static_cast<Py_ssize_t>(entries.size()), static_cast<Py_ssize_t>(at));
}

const FuncDef aedat3_scan_def = {
    .name = "aedat3_scan",
    .qualname = "aedat3_scan",
    .params =
        {
            {.name = "src"},
            {.name = "offset", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "Tuple[bytes, int]",
    .body = aedat3_scan,
    .doc =
        "The AEDAT 3.x packet headers of the buffer `src` from byte `offset` on, without their\n"
        "events: (36-byte entries: u8 offset, u2 type, u2 source, u4 size, ts offset, ts\n"
        "overflow, capacity, number, valid; the offset where the walk stopped). A packet whose\n"
        "events run past the end is listed, and the walk ends there.\n",
    .line = 30,
};

// k and j go in as the first event to decode and come back as the next one, so a caller whose out
// is full passes them in again with a new array.
PyObject* aedat3_decode(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    View table(c.arg(1));
    if (!table.ok) {
        return nullptr;
    }
    std::size_t k = 0, j = 0, end = 0, cap = 0;
    std::uint8_t* dst = nullptr;
    std::uint64_t* st = nullptr;
    if (!size_arg(c.arg(2), "k", k) || !size_arg(c.arg(3), "j", j) || !size_arg(c.arg(4), "end", end) ||
        !out_arg(c.arg(5), c.arg(6), dst, cap) || !(st = state_arg(c.arg(7), 1))) {
        return nullptr;
    }
    // The decoder gets the table as a count of entries, so a partial one at the end is an error
    // instead of being dropped: 96 bytes are 3 packets, 100 bytes are refused.
    if (table.size() % kj::polarity_entry_size) {
        PyErr_SetString(PyExc_ValueError, "the table is not made of 32-byte entries");
        return nullptr;
    }
    const std::size_t count = table.size() / kj::polarity_entry_size;
    std::uint64_t invalid = st[0];
    bool bad = false;
    std::size_t got = 0;
    Py_BEGIN_ALLOW_THREADS got = kj::decode_aedat3(src.data(), src.size(), table.data(), count, k, j, end, dst, cap,
                                                   invalid, bad);
    Py_END_ALLOW_THREADS st[0] = invalid;
    // The count of invalid events has been stored by now, even when this raises. k was passed by
    // reference, so the message names the packet at which the decoder stopped. Events written to
    // out before it are not reported.
    if (bad) {
        PyErr_Format(PyExc_ValueError, "the packet %zu of the table does not lie within src", k);
        return nullptr;
    }
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(got), static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(j));
}

const FuncDef aedat3_decode_def = {
    .name = "aedat3_decode",
    .qualname = "aedat3_decode",
    .params =
        {
            {.name = "src"},
            {.name = "table"},
            {.name = "k", .kind = Kind::Int, .annotation = "int"},
            {.name = "j", .kind = Kind::Int, .annotation = "int"},
            {.name = "end", .kind = Kind::Int, .annotation = "int"},
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "at", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[int, int, int]",
    .body = aedat3_decode,
    .doc =
        "Decodes the AEDAT 3.x polarity events of the buffer `src` from packet k, event j of\n"
        "`table` (32-byte entries: u8 first event's offset, u8 index of the first event, u4\n"
        "events, ts overflow, event size, ts offset) up to the event of index `end`, into\n"
        "out[at:]. state (uint64[1]: invalid events skipped) carries over. Returns (events\n"
        "written, k, j of the next event).\n",
    .line = 40,
};

// The counterpart of aedat2_decode that makes its own array. It passes n as the most events, one
// for each record, which is more than needed when records are skipped; read_rest trims the rest.
PyObject* aedat2_read(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    std::uint64_t* st = nullptr;
    if (!records_arg(src, c.arg(1), c.arg(2), 8, p, n) || !(st = state_arg(c.arg(3), 10))) {
        return nullptr;
    }
    const std::uint64_t chip = st[7], width = st[8], height = st[9];
    if (chip > 1 || width > 1024 || height > 512) {
        PyErr_SetString(PyExc_ValueError, "the chip must be 0 (DVS128) or 1 (DAVIS), at most 1024x512");
        return nullptr;
    }
    kj::Aedat2State s{st[0], st[1], st[2], st[3], st[4], st[5], st[6]};
    std::size_t done = 0;
    Ref events = read_rest(c.globals, n, [&](std::uint8_t* dst, std::size_t room) {
        std::size_t got = 0, used = 0;
        // Records that are skipped give no event, and a 0 returned here would end read_rest too
        // early, so the loop goes on until something is decoded or the input is used up. It relies
        // on each call taking at least one record while room is left, which holds room above 0
        // from read_rest.
        while (got == 0 && done < n) {
            got = kj::decode_aedat2(p + 8 * done, n - done, static_cast<kj::Chip>(chip),
                                    static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), s, dst, room,
                                    used);
            done += used;
        }
        return got;
    });
    // The state is stored whether or not the array could be made. If the buffer could not be
    // reserved, no step ran and the values go back unchanged.
    st[0] = s.epoch, st[1] = s.last, st[2] = s.started, st[3] = s.aps, st[4] = s.imu, st[5] = s.other, st[6] = s.wraps;
    return events ? Py_BuildValue("(On)", events.get(), static_cast<Py_ssize_t>(done)) : nullptr;
}

const FuncDef aedat2_read_def = {
    .name = "aedat2_read",
    .qualname = "aedat2_read",
    .params =
        {
            {.name = "src"},
            {.name = "offset", .kind = Kind::Int, .annotation = "int"},
            {.name = "n", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[np.ndarray, int]",
    .body = aedat2_read,
    .doc = "aedat2_decode of all n records into a new event array: (events, records taken).\n",
    .line = 50,
};

PyObject* nmnist_read(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    std::uint64_t* st = nullptr;
    if (!records_arg(src, c.arg(1), c.arg(2), 5, p, n) || !(st = state_arg(c.arg(3), 1))) {
        return nullptr;
    }
    std::uint64_t markers = st[0];
    std::size_t done = 0;
    // As in aedat2_read, a run of overflow markers alone gives 0 events without being the end, so
    // the loop moves done past it and tries again.
    Ref events = read_rest(c.globals, n, [&](std::uint8_t* dst, std::size_t room) {
        std::size_t got = 0, used = 0;
        while (got == 0 && done < n) {
            got = kj::decode_nmnist(p + 5 * done, n - done, markers, dst, room, used);
            done += used;
        }
        return got;
    });
    st[0] = markers;
    return events ? Py_BuildValue("(On)", events.get(), static_cast<Py_ssize_t>(done)) : nullptr;
}

const FuncDef nmnist_read_def = {
    .name = "nmnist_read",
    .qualname = "nmnist_read",
    .params =
        {
            {.name = "src"},
            {.name = "offset", .kind = Kind::Int, .annotation = "int"},
            {.name = "n", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[np.ndarray, int]",
    .body = nmnist_read,
    .doc = "nmnist_decode of all n records into a new event array: (events, records taken).\n",
    .line = 60,
};

// The array is sized by most, not by the table, so the caller works out how many events lie
// between its starting point and end.
PyObject* aedat3_read(Call& c) {
    View src(c.arg(0));
    if (!src.ok) {
        return nullptr;
    }
    View table(c.arg(1));
    if (!table.ok) {
        return nullptr;
    }
    std::size_t k = 0, j = 0, end = 0, most = 0;
    std::uint64_t* st = nullptr;
    if (!size_arg(c.arg(2), "k", k) || !size_arg(c.arg(3), "j", j) || !size_arg(c.arg(4), "end", end) ||
        !size_arg(c.arg(5), "most", most) || !(st = state_arg(c.arg(6), 1))) {
        return nullptr;
    }
    if (table.size() % kj::polarity_entry_size) {
        PyErr_SetString(PyExc_ValueError, "the table is not made of 32-byte entries");
        return nullptr;
    }
    const std::size_t count = table.size() / kj::polarity_entry_size;
    std::uint64_t invalid = st[0];
    bool bad = false;
    Ref events = read_rest(c.globals, most, [&](std::uint8_t* dst, std::size_t room) {
        // A call can set bad and still return the events before the faulty packet. read_rest then
        // asks once more, and the 0 ends the read without another decode that could move k, which
        // the error message needs.
        return bad ? 0
                   : kj::decode_aedat3(src.data(), src.size(), table.data(), count, k, j, end, dst, room, invalid, bad);
    });
    st[0] = invalid;
    // Tested before events, since read_rest can succeed with the part before the faulty packet.
    // That array is dropped and the error raised in its place.
    if (bad) {
        PyErr_Format(PyExc_ValueError, "the packet %zu of the table does not lie within src", k);
        return nullptr;
    }
    return events ? Py_BuildValue("(Onn)", events.get(), static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(j))
                  : nullptr;
}

const FuncDef aedat3_read_def = {
    .name = "aedat3_read",
    .qualname = "aedat3_read",
    .params =
        {
            {.name = "src"},
            {.name = "table"},
            {.name = "k", .kind = Kind::Int, .annotation = "int"},
            {.name = "j", .kind = Kind::Int, .annotation = "int"},
            {.name = "end", .kind = Kind::Int, .annotation = "int"},
            {.name = "most", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "np.ndarray"},
        },
    .returns = "Tuple[np.ndarray, int, int]",
    .body = aedat3_read,
    .doc = "aedat3_decode up to `end` into a new event array of at most `most` events: (events, k, j).\n",
    .line = 70,
};

// One file of a batch: its events (EVENT_DTYPE records) or the errno of what failed.
struct ManyFile {
    std::vector<std::uint8_t> events;
    // The events written, which can be fewer than the vector holds: it is sized for every record
    // of the file plus 3 bytes, and markers give no event.
    std::size_t n = 0;
    // 0 means success. Workers run without the interpreter lock and cannot raise, so they leave
    // the errno here and nmnist_read_many turns it into an exception.
    int error = 0;
};

// Reads and decodes the N-MNIST-style file at `path` into `f`; `buf` is the caller's reusable
// read buffer. Every descriptor opened is closed, whatever fails. No interpreter lock needed.
void read_one(const std::string& path, ManyFile& f, std::vector<std::uint8_t>& buf) {
    // O_NONBLOCK keeps the open of a named pipe with no writer from hanging; the file type test
    // below then refuses it. O_CLOEXEC keeps the descriptor from a program started meanwhile by
    // another thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        f.error = errno;
        return;
    }
    struct stat st{};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // errno is saved before close, which may change it. A directory gives EISDIR, and a pipe,
        // socket or device EINVAL.
        f.error = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size), got = 0;
    try {
        // The vector keeps its capacity from file to file, so a worker allocates again only for a
        // larger file than before. The exception is caught because one that leaves a thread's
        // function ends the process.
        buf.resize(size);
    } catch (...) {
        f.error = ENOMEM;
        ::close(fd);
        return;
    }
    while (got < size) {
        // read may return less than asked, so the loop adds up the parts. A signal before any data
        // gives EINTR, which is tried again and not counted as a failure.
        const ssize_t r = ::read(fd, buf.data() + got, size - got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            f.error = errno;
            ::close(fd);
            return;
        }
        if (r == 0) {  // shrunk while read: what is there
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    // A file of 2003 bytes gives 400 records and leaves 3 bytes over. An empty file gives 0
    // records and ends as an empty array, not as an error.
    const std::size_t records = got / 5;  // a partial last record is not read, as the reader does
    try {
        f.events.resize(records * kj::record_size + 3);  // the decoder may write 3 bytes past the last
    } catch (...) {
        f.error = ENOMEM;
        return;
    }
    std::uint64_t markers = 0;
    std::size_t used = 0;
    // The room equals the number of records, so one call takes the whole file and used needs no
    // check. markers starts at 0 for each file, which makes the result independent of the order in
    // which workers take them.
    f.n = kj::decode_nmnist(buf.data(), records, markers, f.events.data(), records, used);
}

PyObject* nmnist_read_many(Call& c) {
    PyObject* list = c.arg(0);
    if (!PyList_CheckExact(list)) {
        PyErr_SetString(PyExc_TypeError, "paths must be a list of bytes");
        return nullptr;
    }
    std::size_t threads = 0;
    if (!size_arg(c.arg(1), "threads", threads)) {
        return nullptr;
    }
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(list));
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        char* text = nullptr;
        Py_ssize_t len = 0;
        // The type test sets no Python error while the conversion does, so the message is added
        // only where none is set yet. The text is then copied, as the workers must not touch
        // Python objects without the lock.
        if (!PyBytes_CheckExact(item) || PyBytes_AsStringAndSize(item, &text, &len) != 0) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "paths must be a list of bytes");
            }
            return nullptr;
        }
        // open() takes a C string and would stop at the null byte, reading a different, shorter
        // path than the one given.
        if (std::memchr(text, 0, static_cast<std::size_t>(len)) != nullptr) {
            PyErr_Format(PyExc_ValueError, "%R: embedded null byte in the path", item);
            return nullptr;
        }
        paths.emplace_back(text, static_cast<std::size_t>(len));
    }
    // One slot per file, made before the threads start and not resized while they run. A worker
    // writes just the slots it has claimed, so they need no mutex.
    std::vector<ManyFile> files(count);
    if (threads < 1) {
        threads = 1;
    }
    // More threads than files would have nothing to do: 8 threads for 3 files become 3. An empty
    // list still leaves 1, the calling thread.
    if (threads > count) {
        threads = count > 0 ? count : 1;
    }
    Py_BEGIN_ALLOW_THREADS std::atomic<std::size_t> next{0};
    auto work = [&]() {
        std::vector<std::uint8_t> buf;
        constexpr std::size_t step = 16;  // files a worker takes at a time
        for (;;) {
            // Claims the next 16 files. For 40 files the claims start at 0, 16 and 32, the last
            // cut to 8 files, and a claim of 48 ends the worker. Relaxed order is enough because
            // the counter only hands out indices; the joins below make the results visible.
            const std::size_t a = next.fetch_add(step, std::memory_order_relaxed);
            if (a >= count) {
                break;
            }
            const std::size_t b = a + step < count ? a + step : count;
            for (std::size_t i = a; i < b; ++i) {
                read_one(paths[i], files[i], buf);
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        // Starts at 1 because the calling thread is a worker too. If no thread can be started, its
        // own call of work() reads every file.
        for (std::size_t k = 1; k < threads; ++k) {
            pool.emplace_back(work);
        }
    } catch (...) {  // fewer threads than asked: the rest is read on this one
    }
    work();
    // The workers hold references to next, paths and files, so they must be joined before this
    // scope closes and before the results are looked at.
    for (std::thread& t : pool) {
        t.join();
    }
    // The slots are searched in list order, so the error raised does not depend on which thread
    // failed first. One failure drops the events of the whole batch.
    Py_END_ALLOW_THREADS for (std::size_t i = 0; i < count; ++i) {
        if (files[i].error) {
            // The Python call reads errno, so the saved value is put back just before it. It also
            // picks the subclass: ENOENT raises FileNotFoundError.
            errno = files[i].error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
            return nullptr;
        }
    }
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!out) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Ref a = empty_events(c.globals, files[i].n);
        if (!a) {
            return nullptr;
        }
        if (files[i].n) {
            std::memcpy(PyArray_DATA(as_array(a)), files[i].events.data(), files[i].n * kj::record_size);
        }
        // Swapping with an empty vector frees the memory at once, where clear() would keep it.
        // Thus a file's events exist twice only while they are copied, not for the whole batch.
        std::vector<std::uint8_t>().swap(files[i].events);
        // PyList_SET_ITEM takes over the reference, hence release(). If a later array fails, the
        // list goes with its remaining slots still null, which a list allows.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), a.release());
    }
    return out.release();
}

const FuncDef nmnist_read_many_def = {
    .name = "nmnist_read_many",
    .qualname = "nmnist_read_many",
    .params =
        {
            {.name = "paths", .annotation = "list"},
            {.name = "threads", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "list",
    .body = nmnist_read_many,
    .doc =
        "The events of each N-MNIST-style file of `paths` (a list of file-system-encoded bytes),\n"
        "in their order: the files opened, read, closed and decoded on `threads` threads without\n"
        "the interpreter lock. The first file (in order) that fails raises OSError naming it.\n",
    .line = 80,
};

const char module_doc[] = "The decoders of AEDAT 3.x, AEDAT 2.0 and N-MNIST-style files, for their readers.\n";

// Adds the functions one after another and stops at the first that fails. A new FuncDef must be
// added to this chain to be seen from Python.
bool exec_jaer(ModuleBuilder& b) {
    return b.def(aedat2_decode_def) && b.def(nmnist_decode_def) && b.def(nmnist_fits_def) && b.def(aedat3_scan_def) &&
           b.def(aedat3_decode_def) && b.def(aedat2_read_def) && b.def(nmnist_read_def) && b.def(aedat3_read_def) &&
           b.def(nmnist_read_many_def);
}

const ModuleSpec spec = {
    .short_name = "_jaer",
    .full_name = "ombrix.io.files.aedat3._jaer",
    .source_unit = "src/ombrix/io/files/aedat3/_jaer",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = "ombrix.io.streaming", .names = {"EVENT_DTYPE"}},
        },
    .exec = exec_jaer,
};

}  // namespace

// The import system looks this function up by name: PyInit_ followed by the last part of the
// module's name, so it must change together with the names in spec.
PyMODINIT_FUNC PyInit__jaer(void) { return ombrix::frame::init_module(spec); }
