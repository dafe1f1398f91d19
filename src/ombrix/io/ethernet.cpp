// ombrix.io.ethernet: UDP transport of event arrays. The packer cuts an event array into
// packet payloads with a record-count header; the receiver is a generator that yields the
// records of each datagram it receives. The file reads top to bottom like the module's load:
// its functions, then the exec step that defines them in order.
#include "frame/host.hpp"
#include "frame/numpy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernels/record.hpp"

namespace {

using namespace ombrix::frame;  // the frame is the vocabulary of every module

constexpr auto record_size = static_cast<Py_ssize_t>(ombrix::kernels::record_size);

// A module global by name without the built-ins fallback and without raising: what identity
// checks against a value bound at load need (a missing name simply fails the check).
Ref peek_global(PyObject* globals, const char* name) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, name, &found) < 0) {
        PyErr_Clear();
        return {};
    }
    return Ref::steal(found);
}

// True when `obj.name` is `expected` (a function bound at load). A missing attribute or a
// failing lookup is simply "not the same".
bool attr_is(PyObject* obj, const char* name, PyObject* expected) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(obj, name, &found) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = found == expected;
    Py_XDECREF(found);
    return same;
}

// ---------------------------------------------------------------------------------------------
// pack_events_udp

// The step of `range(0, len(events), max_per_packet)` (an exact int): its value, or its sign
// in `overflow` beyond 64 bits; ValueError, as range() raises it, for a zero step.
bool range_step(PyObject* max_per_packet, long long& m, int& overflow) {
    m = PyLong_AsLongLongAndOverflow(max_per_packet, &overflow);
    if (m == -1 && !overflow && PyErr_Occurred()) {
        return false;
    }
    if (m == 0 && !overflow) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        return false;
    }
    return true;
}

// The packer's native road for a one-dimensional event array: the packets of the generic
// steps, each made as one byte string of 4 + 13·count bytes, the header written in place and
// the records copied once in array order (strided arrays record by record). `m` is the
// positive packet size clipped to the array length. Returns nullptr with an error set only
// for exhausted memory.
PyObject* pack_records(PyArrayObject* events, std::int64_t m) {
    const Py_ssize_t n = PyArray_DIM(events, 0);
    const Py_ssize_t npackets = n == 0 ? 0 : (n - 1) / static_cast<Py_ssize_t>(m) + 1;
    Ref packets = Ref::steal(PyList_New(npackets));
    if (!packets) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < npackets; ++k) {
        const Py_ssize_t count = std::min<Py_ssize_t>(static_cast<Py_ssize_t>(m), n - k * static_cast<Py_ssize_t>(m));
        PyObject* packet = PyBytes_FromStringAndSize(nullptr, 4 + record_size * count);
        if (!packet) {
            return nullptr;
        }
        PyList_SET_ITEM(packets.get(), k, packet);
    }
    // Fill the packets.
    const char* src = PyArray_BYTES(events);
    const npy_intp stride = PyArray_STRIDE(events, 0);
    PyObject* const* items = PySequence_Fast_ITEMS(packets.get());
    Py_ssize_t i = 0;
    for (Py_ssize_t k = 0; k < npackets; ++k) {
        char* out = PyBytes_AS_STRING(items[k]);
        const Py_ssize_t count = (PyBytes_GET_SIZE(items[k]) - 4) / record_size;
        ombrix::kernels::store_le32(reinterpret_cast<std::byte*>(out), static_cast<std::uint32_t>(count));
        out += 4;
        if (stride == record_size) {
            std::memcpy(out, src + i * record_size, static_cast<size_t>(count * record_size));
        } else {
            for (Py_ssize_t r = 0; r < count; ++r) {
                std::memcpy(out + r * record_size, src + (i + r) * stride, record_size);
            }
        }
        i += count;
    }
    return packets.release();
}

// The packer's steps with the names of the module: len, range, slicing, struct.pack of the
// count, tobytes, concatenation.
PyObject* pack_generic(Call& c, PyObject* events, PyObject* max_per_packet) {
    Ref packets = Ref::steal(PyList_New(0));
    if (!packets) {
        return nullptr;
    }
    const Py_ssize_t n = PyObject_Size(events);
    if (n < 0) {
        return nullptr;
    }
    int overflow = 0;
    long long m = 0;
    if (!range_step(max_per_packet, m, overflow)) {
        return nullptr;
    }
    if (overflow < 0 || (overflow == 0 && m < 0)) {
        return packets.release();
    }
    // A step beyond any length gives one chunk, from 0.
    const long long step = overflow > 0 ? static_cast<long long>(n) + 1 : m;
    Ref format = Ref::steal(PyUnicode_FromString("<I"));
    if (!format) {
        return nullptr;
    }
    for (long long i = 0; i < n; i += step) {
        Ref start = Ref::steal(PyLong_FromLongLong(i));
        Ref stop = start ? Ref::steal(PyNumber_Add(start.get(), max_per_packet)) : Ref();
        Ref range = stop ? Ref::steal(PySlice_New(start.get(), stop.get(), nullptr)) : Ref();
        if (!range) {
            return nullptr;
        }
        PyMappingMethods* mapping = Py_TYPE(events)->tp_as_mapping;
        if (!mapping || !mapping->mp_subscript) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(events)->tp_name);
            return nullptr;
        }
        Ref chunk = Ref::steal(mapping->mp_subscript(events, range.get()));
        if (!chunk) {
            return nullptr;
        }
        const Py_ssize_t count = PyObject_Size(chunk.get());
        if (count < 0) {
            return nullptr;
        }
        Ref count_obj = Ref::steal(PyLong_FromSsize_t(count));
        Ref struct_mod = count_obj ? c.global("struct") : Ref();
        Ref pack = struct_mod ? getattr(struct_mod.get(), "pack") : Ref();
        Ref header = pack ? call(pack.get(), {format.get(), count_obj.get()}) : Ref();
        Ref tobytes = header ? getattr(chunk.get(), "tobytes") : Ref();
        Ref body = tobytes ? call(tobytes.get(), {}) : Ref();
        Ref packet = body ? Ref::steal(PyNumber_Add(header.get(), body.get())) : Ref();
        if (!packet || PyList_Append(packets.get(), packet.get()) < 0) {
            return nullptr;
        }
        if (i > PY_SSIZE_T_MAX - step) {
            break;
        }
    }
    return packets.release();
}

// The closure holds what the native road stands in for: the `struct` module bound at load
// and its `pack` function at that time.
PyObject* pack_events_udp(Call& c) {
    PyObject* events = c.arg(0);
    PyObject* max_per_packet = c.arg(1);
    if (PyArray_CheckExact(events)) {
        auto* array = reinterpret_cast<PyArrayObject*>(events);
        PyObject* struct_at_load = PyTuple_GET_ITEM(c.closure, 0);
        PyObject* pack_at_load = PyTuple_GET_ITEM(c.closure, 1);
        Ref struct_now = peek_global(c.globals, "struct");
        if (PyArray_NDIM(array) == 1 && native_record(PyArray_DESCR(array)) && struct_now.get() == struct_at_load &&
            attr_is(struct_now.get(), "pack", pack_at_load)) {
            int overflow = 0;
            long long m = 0;
            if (!range_step(max_per_packet, m, overflow)) {
                return nullptr;
            }
            if (overflow < 0 || (overflow == 0 && m < 0)) {
                return PyList_New(0);
            }
            const Py_ssize_t n = PyArray_DIM(array, 0);
            if (overflow > 0 || m > n) {
                m = n;
            }
            // A count the 4-byte header cannot hold is left to struct.pack to refuse.
            if (m <= 0xFFFFFFFFLL) {
                return pack_records(array, m == 0 ? 1 : m);
            }
        }
    }
    return pack_generic(c, events, max_per_packet);
}

const FuncDef pack_events_udp_def = {
    .name = "pack_events_udp",
    .qualname = "pack_events_udp",
    .params =
        {
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "max_per_packet", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000)},
        },
    .returns = "List[bytes]",
    .body = pack_events_udp,
    .doc =
        "Pack events into UDP-sized byte packets for network transmission.\n"
        "\n"
        "Each packet holds a header with the event count (unsigned 32-bit, little-endian)\n"
        "followed by the packed event fields in the native EVENT_DTYPE layout, in array order.\n"
        "\n"
        "Args:\n"
        "    events: Event array to pack\n"
        "    max_per_packet: Maximum number of events per packet (typically tuned to keep\n"
        "        packets under the link MTU of 1500 bytes)\n"
        "\n"
        "Returns:\n"
        "    List of bytes objects, each one UDP packet\n",
    .line = 80,
};

// ---------------------------------------------------------------------------------------------
// udp_event_receiver

// The receiver's body. The socket is made at the first request through the module's current
// `socket` global and closed on every end of the receive loop: a KeyboardInterrupt or
// StopIteration ends the stream quietly, any other error (raised while receiving, or thrown in
// at the yield, GeneratorExit included) goes on once the socket is closed.
class Receiver final : public GenBody {
public:
    explicit Receiver(const Call& c)
        : host_(Ref::borrow(c.arg(0))),
          port_(Ref::borrow(c.arg(1))),
          buffer_size_(Ref::borrow(c.arg(2))),
          timeout_(Ref::borrow(c.arg(3))),
          np_at_load_(Ref::borrow(PyTuple_GET_ITEM(c.closure, 0))),
          frombuffer_at_load_(Ref::borrow(PyTuple_GET_ITEM(c.closure, 1))),
          globals_(c.globals) {}

    PyObject* resume() override {
        if (!sock_) {
            if (!start()) {
                return nullptr;
            }
        }
        PyObject* events = receive();
        return events ? events : end();
    }

    PyObject* thrown() override { return end(); }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(host_.get());
        Py_VISIT(port_.get());
        Py_VISIT(buffer_size_.get());
        Py_VISIT(timeout_.get());
        Py_VISIT(np_at_load_.get());
        Py_VISIT(frombuffer_at_load_.get());
        Py_VISIT(sock_.get());
        Py_VISIT(event_size_.get());
        return 0;
    }

private:
    Ref global(const char* name) const { return lookup_global(globals_, name); }
    Ref socket_attr(const char* name) const {
        Ref mod = global("socket");
        return mod ? getattr(mod.get(), name) : Ref();
    }

    // socket.socket(AF_INET, SOCK_DGRAM), bind((host, port)), settimeout(timeout) when a
    // timeout is given, then the record size. A socket made before a failing step is closed
    // at once, so the port is free again when the error reaches the consumer.
    bool start() {
        Ref factory = socket_attr("socket");
        Ref family = factory ? socket_attr("AF_INET") : Ref();
        Ref kind = family ? socket_attr("SOCK_DGRAM") : Ref();
        Ref sock = kind ? call(factory.get(), {family.get(), kind.get()}) : Ref();
        if (!sock) {
            return false;
        }
        Ref address = Ref::steal(PyTuple_Pack(2, host_.get(), port_.get()));
        bool ok = address && ask_for_receive_buffer(sock.get()) && call_method(sock.get(), "bind", {address.get()});
        if (ok && timeout_.get() != Py_None) {
            ok = bool(call_method(sock.get(), "settimeout", {timeout_.get()}));
        }
        if (ok) {
            Ref dtype = global("EVENT_DTYPE");
            event_size_ = dtype ? getattr(dtype.get(), "itemsize") : Ref();
            ok = bool(event_size_);
        }
        if (!ok) {
            PyObject* in_flight = PyErr_GetRaisedException();
            if (!call_method(sock.get(), "close")) {
                raise_over(in_flight);
            } else {
                PyErr_SetRaisedException(in_flight);
            }
            return false;
        }
        // The record size as a native count when it is a positive int, the usual case.
        fixed_size_ = 0;
        if (PyLong_CheckExact(event_size_.get())) {
            const Py_ssize_t e = PyLong_AsSsize_t(event_size_.get());
            if (e > 0) {
                fixed_size_ = e;
            } else {
                PyErr_Clear();
            }
        }
        sock_ = std::move(sock);
        return true;
    }

    // sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 MiB) before the bind: the default
    // receive queue (about 200 KB) overflows within milliseconds at camera rates, and every
    // datagram that arrives while it is full is lost. It is best effort: the system caps the
    // size, an OSError is ignored, and a socket object without setsockopt (or a socket module
    // without the two constants) is left as it is. Returns false with another error set.
    bool ask_for_receive_buffer(PyObject* sock) const {
        PyObject* setsockopt = nullptr;
        if (PyObject_GetOptionalAttrString(sock, "setsockopt", &setsockopt) < 0) {
            return false;
        }
        Ref fn = Ref::steal(setsockopt);
        Ref mod = fn ? global("socket") : Ref();
        if (!mod) {
            return !fn;
        }
        PyObject* level = nullptr;
        PyObject* option = nullptr;
        if (PyObject_GetOptionalAttrString(mod.get(), "SOL_SOCKET", &level) < 0) {
            return false;
        }
        Ref level_ref = Ref::steal(level);
        if (level && PyObject_GetOptionalAttrString(mod.get(), "SO_RCVBUF", &option) < 0) {
            return false;
        }
        Ref option_ref = Ref::steal(option);
        if (!level || !option) {
            return true;
        }
        Ref size = Ref::steal(PyLong_FromLong(receive_buffer_bytes));
        if (!size) {
            return false;
        }
        if (!call(fn.get(), {level, option, size.get()})) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                return false;
            }
            PyErr_Clear();
        }
        return true;
    }

    static constexpr long receive_buffer_bytes = 8L << 20;

    // True when the current exception is the module's `socket.timeout`. An error while
    // looking that class up replaces the exception, as it would in an except clause.
    int is_timeout() const {
        PyObject* exc = PyErr_GetRaisedException();
        Ref cls = socket_attr("timeout");
        if (!cls) {
            raise_over(exc);
            return -1;
        }
        return except_clause(exc, cls.get());
    }

    // One pass of the receive loop: the next datagram of at least one record, as a new array.
    PyObject* receive() {
        for (;;) {
            // Signal handlers run here as they would at a loop of the interpreter: a Ctrl-C
            // that arrives between two receives (during a timeout round, say) ends the loop.
            if (PyErr_CheckSignals() < 0) {
                return nullptr;
            }
            Ref received = call_method(sock_.get(), "recvfrom", {buffer_size_.get()});
            if (!received) {
                const int timed_out = is_timeout();
                if (timed_out == 1) {
                    continue;
                }
                return nullptr;
            }
            Ref pair[2];  // data, addr = received
            if (!unpack(received.get(), pair, 2)) {
                return nullptr;
            }
            Ref& data = pair[0];
            const Py_ssize_t len = PyObject_Size(data.get());
            if (len < 0) {
                return nullptr;
            }
            if (fixed_size_ > 0) {
                if (len < fixed_size_) {
                    continue;
                }
                const Py_ssize_t n_events = len / fixed_size_;
                return records(data.get(), n_events, n_events * fixed_size_);
            }
            Ref length = Ref::steal(PyLong_FromSsize_t(len));
            const int short_one = length ? PyObject_RichCompareBool(length.get(), event_size_.get(), Py_LT) : -1;
            if (short_one < 0) {
                return nullptr;
            }
            if (short_one) {
                continue;
            }
            Ref n_events = Ref::steal(PyNumber_FloorDivide(length.get(), event_size_.get()));
            Ref nbytes = n_events ? Ref::steal(PyNumber_Multiply(n_events.get(), event_size_.get())) : Ref();
            return nbytes ? copied_view(data.get(), nbytes.get()) : nullptr;
        }
    }

    // The first `nbytes` bytes of `data` as `n_events` records, in a new array that owns its
    // memory: made and filled natively while `np` and its `frombuffer` are the ones bound at
    // load and the record type holds no object references, otherwise through np.frombuffer.
    PyObject* records(PyObject* data, Py_ssize_t n_events, Py_ssize_t nbytes) {
        Ref np = global("np");
        Ref dtype = np ? global("EVENT_DTYPE") : Ref();
        if (!dtype) {
            return nullptr;
        }
        if (np.get() == np_at_load_.get() && PyBytes_CheckExact(data) && PyArray_DescrCheck(dtype.get()) &&
            attr_is(np.get(), "frombuffer", frombuffer_at_load_.get())) {
            auto* descr = reinterpret_cast<PyArray_Descr*>(dtype.get());
            if (PyDataType_ELSIZE(descr) == fixed_size_ && !PyDataType_REFCHK(descr) &&
                !PyDataType_HASSUBARRAY(descr)) {
                npy_intp dims[1] = {n_events};
                Py_INCREF(descr);  // stolen by the constructor
                PyObject* out = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
                if (out) {
                    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), PyBytes_AS_STRING(data),
                                static_cast<size_t>(nbytes));
                }
                return out;
            }
        }
        Ref count = Ref::steal(PyLong_FromSsize_t(nbytes));
        return count ? copied_view(data, count.get()) : nullptr;
    }

    // np.frombuffer(data[:nbytes], dtype=EVENT_DTYPE).copy()
    PyObject* copied_view(PyObject* data, PyObject* nbytes) const {
        Ref frombuffer = np_function(globals_, "frombuffer");
        Ref range = frombuffer ? Ref::steal(PySlice_New(nullptr, nbytes, nullptr)) : Ref();
        Ref head = range ? Ref::steal(PyObject_GetItem(data, range.get())) : Ref();
        Ref dtype = head ? global("EVENT_DTYPE") : Ref();
        Ref view = dtype ? call(frombuffer.get(), {head.get()}, {{"dtype", dtype.get()}}) : Ref();
        return view ? call_method(view.get(), "copy").release() : nullptr;
    }

    // An end of the receive loop, with the exception that ends it set: the socket is closed;
    // a KeyboardInterrupt or StopIteration is swallowed (the generator finishes normally),
    // any other exception goes on. An error from closing replaces the one in flight.
    PyObject* end() {
        Ref sock = std::move(sock_);
        if (!sock) {
            return nullptr;
        }
        PyObject* in_flight = nullptr;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
        } else {
            in_flight = PyErr_GetRaisedException();
        }
        if (!call_method(sock.get(), "close")) {
            raise_over(in_flight);
            return nullptr;
        }
        if (in_flight) {
            PyErr_SetRaisedException(in_flight);
        }
        return nullptr;
    }

    Ref host_;
    Ref port_;
    Ref buffer_size_;
    Ref timeout_;
    Ref np_at_load_;
    Ref frombuffer_at_load_;
    PyObject* globals_;  // borrowed: the module namespace lives as long as the module
    Ref sock_;
    Ref event_size_;
    Py_ssize_t fixed_size_ = 0;
};

PyObject* udp_event_receiver(Call& c) { return make_generator(c, std::make_unique<Receiver>(c)); }

const FuncDef udp_event_receiver_def = {
    .name = "udp_event_receiver",
    .qualname = "udp_event_receiver",
    .params =
        {
            {.name = "host", .kind = Kind::Str, .annotation = "str", .value = Default::str("0.0.0.0")},
            {.name = "port", .kind = Kind::Int, .annotation = "int", .value = Default::integer(5000)},
            {.name = "buffer_size", .kind = Kind::Int, .annotation = "int", .value = Default::integer(65536)},
            {.name = "timeout", .kind = Kind::FloatOrNone, .annotation = "Optional[float]", .value = Default::none()},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = udp_event_receiver,
    .doc =
        "Receive events via UDP.\n"
        "\n"
        "Each UDP packet contains packed events in the OMBRIX binary format: records of the\n"
        "EVENT_DTYPE layout back to back from the first byte of the datagram. Datagrams are read\n"
        "with recvfrom; one shorter than a record is dropped, and trailing bytes that do not make a\n"
        "whole record are ignored. The socket is closed when the generator ends, fails or is\n"
        "closed; a KeyboardInterrupt ends the stream quietly.\n"
        "\n"
        "The receiver accepts datagrams from any sender. It binds all IPv4 interfaces by default;\n"
        "on an untrusted network, pass as host the address of the one interface the source uses.\n"
        "Before binding it asks for an 8 MiB socket receive buffer (SO_RCVBUF), so that bursts at\n"
        "camera rates are not dropped while the consumer works; the system caps the size (on Linux\n"
        "at net.core.rmem_max, which an operator may raise), and a refusal is ignored.\n"
        "The timeout only bounds each wait for a datagram: a wait that times out is retried, so\n"
        "the stream never ends by itself, and a consumer stops it (a time budget or a count, then\n"
        "break or close()).\n"
        "\n"
        "Args:\n"
        "    host: Bind address\n"
        "    port: UDP port\n"
        "    buffer_size: Maximum packet size in bytes\n"
        "    timeout: Socket timeout in seconds, or None for blocking\n"
        "\n"
        "Yields:\n"
        "    NumPy structured arrays of events, one per packet\n",
    .line = 20,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "UDP event receiver for OMBRIX neuromorphic systems.\n"
    "\n"
    "Network event streaming for real-time inference from hardware event sources over UDP.\n"
    "\n"
    "Note on copies: the socket layer copies each datagram from the kernel into user memory\n"
    "when it is received, which cannot be avoided. The array the receiver yields is one further\n"
    "copy, so callers may hold on to it across iterations without aliasing.\n";

bool exec_ethernet(ModuleBuilder& b) {
    // The receiver makes its arrays natively while `np` and `np.frombuffer` are these.
    b.statement(udp_event_receiver_def.line);
    Ref receiver_closure = b.bound_now("np", "frombuffer");
    if (!receiver_closure || !b.def(udp_event_receiver_def, std::move(receiver_closure))) {
        return false;
    }
    // The packer builds packets natively while `struct` and `struct.pack` are these.
    b.statement(pack_events_udp_def.line);
    Ref packer_closure = b.bound_now("struct", "pack");
    return packer_closure && b.def(pack_events_udp_def, std::move(packer_closure));
}

const ModuleSpec spec = {
    .short_name = "ethernet",
    .full_name = "ombrix.io.ethernet",
    .source_unit = "src/ombrix/io/ethernet",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "socket", .as = "socket"},
            {.line = 2, .module = "struct", .as = "struct"},
            {.line = 3, .module = "typing", .names = {"Generator", "List", "Optional"}},
            {.line = 4, .module = "numpy", .as = "np"},
            {.line = 5, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_ethernet,
};

}  // namespace

PyMODINIT_FUNC PyInit_ethernet(void) { return ombrix::frame::init_module(spec); }
