// ombrix.io.files.rosbag._rosmsg: ROS event messages to event records and back, and the
// message records of a ROS 1 bag chunk walked natively. The bag's container (its records, its
// index, the ROS 2 storage) is read in Python; the payloads, which hold the events, are here.
#include "files/rosbag/rosmsg.hpp"
#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace ombrix::frame;
namespace rm = ombrix::rosmsg;

// A read-only view of a bytes-like argument, given back when it goes.
struct View {
    Py_buffer b{};
    // Set once the buffer has been acquired, so that a View which never got one releases nothing.
    bool held = false;
    // Call it once per View: a second call would overwrite b and lose the first buffer. The
    // original error is replaced by a TypeError naming the argument, and a buffer that is not
    // contiguous is refused the same way.
    bool take(PyObject* o, const char* what) {
        if (PyObject_GetBuffer(o, &b, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, got %s", what, Py_TYPE(o)->tp_name);
            return false;
        }
        held = true;
        return true;
    }
    // Valid as long as the View lives: the exporter must keep the memory in place until the buffer
    // is released, so it can be read without the interpreter lock.
    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(b.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(b.len); }
    // Releasing a buffer needs the interpreter lock, so a View must not end inside an unlocked
    // section. A copied View would release the same buffer twice; pass it by reference.
    ~View() {
        if (held)
            PyBuffer_Release(&b);
    }
};

// Returns nullptr so that callers can write return fault(f). The lock must be held.
PyObject* fault(rm::Fault f) {
    PyErr_SetString(PyExc_ValueError, rm::fault_text(f));
    return nullptr;
}

// (events, rounded, width, height): width and height of the last message that gives them.
PyObject* result(Ref events, std::uint64_t rounded, std::uint32_t width, std::uint32_t height) {
    // N hands the reference over to the tuple without adding one, which is why events is released
    // here; O would leak the array.
    return Py_BuildValue("(NKII)", events.release(), static_cast<unsigned long long>(rounded),
                         static_cast<unsigned int>(width), static_cast<unsigned int>(height));
}

// The address of the first record, for writing without the lock. The array must be kept alive by
// its Ref for as long as the pointer is used.
std::uint8_t* records_of(const Ref& a) { return static_cast<std::uint8_t*>(PyArray_DATA(as_array(a))); }

// --- a ROS 1 bag chunk

PyObject* decode_chunk(Call& c) {
    // Walks the chunk twice: once to validate it and count the events, once to decode them into an
    // array of exactly that size. wanted is indexed by connection id and picks the messages.
    View chunk, wanted;
    if (!chunk.take(c.arg(0), "chunk") || !wanted.take(c.arg(1), "wanted"))
        return nullptr;
    const bool count_only = PyObject_IsTrue(c.arg(2)) == 1;
    // First the events' count (the records' headers and the arrays' lengths), then the events.
    std::uint64_t total = 0;
    // Both stay 0 unless some message gives a non-zero width together with a non-zero height; a
    // later message without a size does not erase an earlier one.
    std::uint32_t width = 0, height = 0;
    rm::Fault f;
    // The macro opens a block that its partner closes, so f is declared outside. The callback runs
    // without the lock and must touch plain memory only.
    Py_BEGIN_ALLOW_THREADS f = rm::walk_chunk(chunk.data(), chunk.size(), wanted.data(), wanted.size(),
                                              [&](std::uint32_t, const std::uint8_t* d, std::size_t n) {
                                                  rm::ArrayInfo a;
                                                  const rm::Fault g = rm::ros1_array(d, n, a);
                                                  if (g == rm::Fault::none) {
                                                      total += a.count;
                                                      if (a.width && a.height)
                                                          width = a.width, height = a.height;
                                                  }
                                                  return g;
                                              });
    // The fault is raised only after the lock is back. A return between the two macros would leave
    // the thread without it.
    Py_END_ALLOW_THREADS if (f != rm::Fault::none) return fault(f);
    // The chunk has been validated by now, but no array is made. A caller can add up the counts of
    // several chunks, allocate once and pass a slice to each later call as out.
    if (count_only) {
        return Py_BuildValue("(KKII)", static_cast<unsigned long long>(total), 0ULL, width, height);
    }
    Ref events;
    if (c.arg(3) != Py_None) {
        // Straight into the caller's array, which must be of the chunk's events exactly.
        if (!takes_records(c.arg(3), static_cast<std::size_t>(total))) {
            PyErr_Format(PyExc_ValueError, "out must be a writeable contiguous event array of %llu events",
                         static_cast<unsigned long long>(total));
            return nullptr;
        }
        // The caller's own array is also what comes back as the first item of the result.
        events = Ref::borrow(c.arg(3));
    } else {
        events = empty_events(c.globals, total);
    }
    if (!events)
        return nullptr;
    std::uint8_t* out = records_of(events);
    std::uint64_t rounded = 0;
    // The bytes may be a file's mapping, which another process can change between the passes:
    // the second pass writes no more events than the first counted.
    std::uint64_t room = total;
    // Headers are parsed afresh, so they are also checked afresh. A fault here is reported as
    // changed, because the same bytes passed the first time.
    Py_BEGIN_ALLOW_THREADS f = rm::walk_chunk(chunk.data(), chunk.size(), wanted.data(), wanted.size(),
                                              [&](std::uint32_t, const std::uint8_t* d, std::size_t n) {
                                                  rm::ArrayInfo a;
                                                  // The count is tested before anything of the message
                                                  // is written. If 500 events were counted and a
                                                  // message now claims 600, the pass stops with the
                                                  // array's end intact.
                                                  if (rm::ros1_array(d, n, a) != rm::Fault::none || a.count > room) {
                                                      return rm::Fault::changed;
                                                  }
                                                  // events_at is where the message's event array
                                                  // begins. out and room move together below, so out
                                                  // always has space for room more records.
                                                  rm::ros1_events(d + a.events_at, a.count, out, rounded);
                                                  out += a.count * rm::record_size;
                                                  room -= a.count;
                                                  return rm::Fault::none;
                                              });
    // Fewer events than counted would leave the end of the array unfilled, so that is an error
    // too. With a caller's out, the events decoded before a fault stay in it.
    if (f == rm::Fault::none && room != 0)
        f = rm::Fault::changed;
    Py_END_ALLOW_THREADS if (f != rm::Fault::none) return fault(f);
    return result(std::move(events), rounded, width, height);
}

const FuncDef decode_chunk_def = {
    .name = "decode_chunk",
    .qualname = "decode_chunk",
    .params =
        {
            {.name = "chunk", .annotation = "bytes | memoryview"},
            {.name = "wanted", .annotation = "bytes"},
            {.name = "count_only", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
            {.name = "out", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "Tuple[np.ndarray, int, int, int]",
    .body = decode_chunk,
    .doc =
        "The events of the ROS 1 event-array messages in the (uncompressed) records of a bag\n"
        "chunk whose connection id c has wanted[c] != 0, in record order, as\n"
        "(events, rounded, width, height): rounded counts the times whose nanoseconds were\n"
        "rounded to the nearest microsecond (ties to even), width and height are those of the\n"
        "last message that gives them (0 when none does). With count_only, events is the count\n"
        "of the events and nothing is decoded; with out (an event array of exactly the chunk's\n"
        "events), the events are decoded into it. ValueError for a record or a message that\n"
        "does not fit.\n",
    .line = 10,
};

// --- messages one by one (a ROS 2 bag's, or a ROS 1 bag's read through another path)

PyObject* decode_messages(Call& c) {
    // Like decode_chunk, a counting pass and a decoding pass, but over separate Python objects.
    // The first pass needs the lock to acquire the buffers; the second runs without it on the
    // stored views.
    PyObject* list = c.arg(0);
    if (!PyList_CheckExact(list)) {
        PyErr_Format(PyExc_TypeError, "messages must be a list, got %s", Py_TYPE(list)->tp_name);
        return nullptr;
    }
    const bool cdr = PyObject_IsTrue(c.arg(1)) == 1;
    const bool count_only = PyObject_IsTrue(c.arg(2)) == 1;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // The vectors are sized once and never grow, so no View is copied. The views hold every
    // payload until the function returns, even if the list is changed during the unlocked pass.
    std::vector<View> views(static_cast<std::size_t>(n));
    std::vector<rm::ArrayInfo> infos(static_cast<std::size_t>(n));
    // Whether a payload's byte order has to be swapped, kept for the second pass. CDR data states
    // its order message by message; for ROS 1 data it stays false.
    std::vector<char> swaps(static_cast<std::size_t>(n));
    std::uint64_t total = 0;
    std::uint32_t width = 0, height = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        View& v = views[static_cast<std::size_t>(k)];
        // Returning here is enough to clean up: the views already taken release their buffers as
        // the vector goes.
        if (!v.take(PyList_GET_ITEM(list, k), "a message"))
            return nullptr;
        rm::ArrayInfo& a = infos[static_cast<std::size_t>(k)];
        bool swap = false;
        const rm::Fault f = cdr ? rm::cdr_array(v.data(), v.size(), a, swap) : rm::ros1_array(v.data(), v.size(), a);
        if (f != rm::Fault::none)
            return fault(f);
        swaps[static_cast<std::size_t>(k)] = swap;
        total += a.count;
        if (a.width && a.height)
            width = a.width, height = a.height;
    }
    if (count_only) {
        return Py_BuildValue("(KKII)", static_cast<unsigned long long>(total), 0ULL, width, height);
    }
    Ref events = empty_events(c.globals, total);
    if (!events)
        return nullptr;
    std::uint8_t* out = records_of(events);
    std::uint64_t rounded = 0;
    rm::Fault f = rm::Fault::none;
    // Stops at the first fault. The counts are those stored in infos, not read again, so the steps
    // of out add up to the total the array was made for.
    Py_BEGIN_ALLOW_THREADS for (std::size_t k = 0; k < views.size() && f == rm::Fault::none; ++k) {
        const rm::ArrayInfo& a = infos[k];
        if (cdr) {
            // Gets the payload's size and can still report a fault, unlike ros1_events, which
            // relies on the length check already made by ros1_array.
            f = rm::cdr_events(views[k].data(), views[k].size(), a, swaps[k] != 0, out, rounded);
        } else {
            rm::ros1_events(views[k].data() + a.events_at, a.count, out, rounded);
        }
        out += a.count * rm::record_size;
    }
    Py_END_ALLOW_THREADS if (f != rm::Fault::none) return fault(f);
    return result(std::move(events), rounded, width, height);
}

const FuncDef decode_messages_def = {
    .name = "decode_messages",
    .qualname = "decode_messages",
    .params =
        {
            {.name = "messages", .annotation = "List[bytes | memoryview]"},
            {.name = "cdr", .kind = Kind::Bool, .annotation = "bool"},
            {.name = "count_only", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
        },
    .returns = "Tuple[np.ndarray, int, int, int]",
    .body = decode_messages,
    .doc =
        "The events of a list of event-array messages (ROS 1 serialisation, or CDR with cdr),\n"
        "as decode_chunk gives them.\n",
    .line = 20,
};

// --- messages from events

// Appends v little-endian (ROS 1) or aligned in CDR order to `out`.
struct Out {
    // The message being built. encode_messages clears it for each message but keeps its capacity,
    // so later messages seldom need to allocate.
    std::vector<std::uint8_t> b;
    std::size_t origin = 0;  // where CDR alignment counts from
    // p must not point into b, since growing the vector can move its storage.
    void raw(const void* p, std::size_t n) {
        const auto* q = static_cast<const std::uint8_t*>(p);
        b.insert(b.end(), q, q + n);
    }
    // Adds zeros until the distance from origin is a multiple of k. With origin 4 and 7 bytes
    // present the distance is 3, so aligning to 4 adds one zero.
    void pad(std::size_t k) {
        while ((b.size() - origin) % k)
            b.push_back(0);
    }
    // CDR aligns a number to its own size; ROS 1 packs its fields without gaps. The bytes are
    // copied in the host's order, which is the wanted one on a little-endian machine.
    template <class T>
    void put(T v, bool aligned) {
        if (aligned)
            pad(sizeof(T));
        raw(&v, sizeof v);
    }
};

// Builds one bytes object per entry of starts. Both serialisations share the code from the height
// on and differ in the header before it and in the padding between fields.
PyObject* encode_messages(Call& c) {
    PyObject* events = c.arg(0);
    // The array's own size is passed as the expected count, so this tests the type and layout
    // rather than the length. The check for an array comes first because the cast is valid only
    // for one.
    if (!PyArray_Check(events) || !takes_records(events, static_cast<std::size_t>(PyArray_SIZE(as_array(events))))) {
        PyErr_SetString(PyExc_TypeError, "events must be a contiguous one-dimensional array of EVENT_DTYPE");
        return nullptr;
    }
    PyObject* starts = c.arg(1);
    // The values are read below through a plain int64 pointer, so another integer type or a
    // strided array would be misread.
    if (!PyArray_Check(starts) || PyArray_TYPE(as_array(starts)) != NPY_INT64 || PyArray_NDIM(as_array(starts)) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(as_array(starts))) {
        PyErr_SetString(PyExc_TypeError, "starts must be a contiguous one-dimensional int64 array");
        return nullptr;
    }
    const bool cdr = PyObject_IsTrue(c.arg(2)) == 1;
    View frame;
    if (!frame.take(c.arg(3), "frame_id"))
        return nullptr;
    unsigned long width = PyLong_AsUnsignedLong(c.arg(4));
    unsigned long height = PyLong_AsUnsignedLong(c.arg(5));
    unsigned long long seq = PyLong_AsUnsignedLongLong(c.arg(6));
    // One test serves the three conversions. Their error value is the largest unsigned number,
    // which could also be real input, so only the pending exception tells the two apart.
    if (PyErr_Occurred())
        return nullptr;
    const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(as_array(events)));
    const auto* ev = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(events)));
    const auto* st = static_cast<const std::int64_t*>(PyArray_DATA(as_array(starts)));
    const std::size_t m = static_cast<std::size_t>(PyArray_SIZE(as_array(starts)));
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m)));
    if (!list)
        return nullptr;
    Out o;
    for (std::size_t k = 0; k < m; ++k) {
        // Message k covers events a up to but not including e: with starts 0 and 100 and 250
        // events, these are 0..99 and 100..249. Events before the first start go into no message.
        // A negative start becomes a huge unsigned number and is caught by the range test.
        const std::size_t a = static_cast<std::size_t>(st[k]);
        const std::size_t e = k + 1 < m ? static_cast<std::size_t>(st[k + 1]) : n;
        // An empty range is allowed only when there are no events at all, so that an empty stream
        // can still be given as a message.
        if (a > e || e > n || (a == e && n)) {
            PyErr_SetString(PyExc_ValueError, "starts must rise within the events");
            return nullptr;
        }
        o.b.clear();
        // Reset for every message, as the CDR branch moves it.
        o.origin = 0;
        // Splits a time in microseconds into seconds and nanoseconds: 2,500,003 becomes 2 and
        // 500,003,000. The nanoseconds reach at most 999,999,000 and fit in 32 bits; the seconds
        // fit only for times below 2^32 s.
        auto time_of = [&](std::size_t i, std::uint32_t& sec, std::uint32_t& nsec) {
            std::uint64_t t;
            std::memcpy(&t, ev + i * rm::record_size, 8);
            sec = static_cast<std::uint32_t>(t / 1000000);
            nsec = static_cast<std::uint32_t>(t % 1000000 * 1000);
        };
        std::uint32_t sec = 0, nsec = 0;
        // An empty message has no first event to read, so its stamp stays 0.
        if (a < e)
            time_of(a, sec, nsec);
        const auto frame_len = static_cast<std::uint32_t>(frame.size());
        if (cdr) {
            const std::uint8_t head[4] = {0, 1, 0, 0};
            o.raw(head, 4);
            // Alignment is counted from after the four leading bytes, not from the start of the
            // buffer.
            o.origin = 4;
            o.put(sec, true);
            o.put(nsec, true);
            // A CDR string's length includes its terminating null, added below; ROS 1 stores the
            // bare length and no null. For the frame id camera the length is 7 and the text ends
            // at offset 19, so the height that follows is padded to 20.
            o.put(frame_len + 1, true);
            o.raw(frame.data(), frame.size());
            o.b.push_back(0);
        } else {
            // The sequence number is in the ROS 1 header alone. It counts up by message and wraps
            // at 32 bits.
            o.put(static_cast<std::uint32_t>(seq + k), false);
            o.put(sec, false);
            o.put(nsec, false);
            o.put(frame_len, false);
            o.raw(frame.data(), frame.size());
        }
        // The height comes before the width; the event count follows, and then the events.
        o.put(static_cast<std::uint32_t>(height), cdr);
        o.put(static_cast<std::uint32_t>(width), cdr);
        o.put(static_cast<std::uint32_t>(e - a), cdr);
        // An event has 13 bytes of fields, which is its full size in ROS 1. In CDR the padding
        // depends on the position: the first event's x is at offset 0 of the array, the second's
        // at 14 and the third's at 30. That is why each field is aligned as it is written, without
        // a fixed stride.
        for (std::size_t i = a; i < e; ++i) {
            const std::uint8_t* r = ev + i * rm::record_size;
            std::uint16_t x, y;
            // Copied rather than read through a cast pointer, since a record's address need not
            // suit a 16-bit load.
            std::memcpy(&x, r + 8, 2);
            std::memcpy(&y, r + 10, 2);
            time_of(i, sec, nsec);
            o.put(x, cdr);
            o.put(y, cdr);
            o.put(sec, cdr);
            o.put(nsec, cdr);
            // The message holds a boolean, so a non-zero polarity byte is written as 1.
            o.b.push_back(r[12] ? 1 : 0);
        }
        PyObject* item = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(o.b.data()),
                                                   static_cast<Py_ssize_t>(o.b.size()));
        if (item == nullptr)
            return nullptr;
        // Takes over the reference to item, so it is not released here. If a later message fails,
        // the partly filled list frees the items it has and skips the empty slots.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
}

// The order of params is the numbering used by c.arg, from 0 for events to 6 for seq. None has a
// default, so a caller gives all seven.
const FuncDef encode_messages_def = {
    .name = "encode_messages",
    .qualname = "encode_messages",
    .params =
        {
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "starts", .annotation = "np.ndarray"},
            {.name = "cdr", .kind = Kind::Bool, .annotation = "bool"},
            {.name = "frame_id", .annotation = "bytes"},
            {.name = "width", .kind = Kind::Int, .annotation = "int"},
            {.name = "height", .kind = Kind::Int, .annotation = "int"},
            {.name = "seq", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "List[bytes]",
    .body = encode_messages,
    .doc =
        "dvs_msgs/EventArray messages of the events (EVENT_DTYPE, times below 2^32 s), one\n"
        "from each start index to the next (the last to the end), in the ROS 1 serialisation\n"
        "(header seq from `seq` on) or in CDR; each header's stamp is its first event's time.\n",
    .line = 30,
};

const char module_doc[] = "ROS event messages to event records and back, and ROS 1 bag chunks walked natively.\n";

// Registers the three functions; the chain stops at the first that fails and passes the failure on
// to the module's import.
bool exec_rosmsg(ModuleBuilder& b) {
    return b.def(decode_chunk_def) && b.def(decode_messages_def) && b.def(encode_messages_def);
}

const ModuleSpec spec = {
    .short_name = "_rosmsg",
    .full_name = "ombrix.io.files.rosbag._rosmsg",
    .source_unit = "src/ombrix/io/files/rosbag/_rosmsg",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"List", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = "ombrix.io.streaming", .names = {"EVENT_DTYPE"}},
        },
    .exec = exec_rosmsg,
};

}  // namespace

// Python finds this function by name: PyInit_ followed by the last part of the module's dotted
// name, so it must be renamed together with short_name.
PyMODINIT_FUNC PyInit__rosmsg(void) { return ombrix::frame::init_module(spec); }
