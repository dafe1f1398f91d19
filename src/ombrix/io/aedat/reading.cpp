// ombrix.io.aedat: the reader's steps. A reading takes the packets in file order, from the
// data table (or the index a walk of the packet headers rebuilt) or by scanning the headers,
// decodes those of the event stream read and of the first trigger stream, and counts the others.
#include "aedat/reading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace ombrix::aedat {

const char reader_capsule[] = "ombrix.io.aedat.AedatReader._state";

bool time_argument(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out, int* beyond) {
    if (arg == Py_None) {
        out = fallback;
        return true;
    }
    if (!PyLong_Check(arg) || PyBool_Check(arg)) {
        raise_arg_type(name, "int", arg);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    out = overflow > 0 ? no_time_limit : overflow < 0 ? no_time : v;
    if (beyond) {
        *beyond = overflow;
    }
    return true;
}

bool start_argument(PyObject* arg, const char* name, std::int64_t& from, std::int64_t& until) {
    int beyond = 0;
    if (!time_argument(arg, name, no_time, from, &beyond)) {
        return false;
    }
    if (beyond > 0) {
        until = no_time;  // a start past every int64 time: nothing is read
    }
    return true;
}

bool stop_argument(PyObject* arg, std::int64_t& until) {
    int beyond = 0;
    if (!time_argument(arg, "stop", no_time_limit, until, &beyond)) {
        return false;
    }
    // The last time before the stop; a stop past every int64 time keeps them all, one at or
    // before the earliest keeps none (no time read is negative).
    if (arg != Py_None && beyond == 0 && until != no_time) {
        --until;
    }
    return true;
}

bool time_range(PyObject* start, PyObject* stop, std::int64_t& from, std::int64_t& until) {
    return stop_argument(stop, until) && start_argument(start, "start", from, until);
}

bool open_packet_file(PyObject* path, PacketFile& f) {
    fl::Source opened;
    if (!fl::open_file(path, opened)) {
        return false;
    }
    f.fd = std::exchange(opened.fd, -1);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) {
        const int err = errno;
        f.close();
        Ref shown = Ref::steal(PyOS_FSPath(path));
        fl::raise_os_error(err, shown ? shown.get() : path);
        return false;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

namespace {

void destroy_reader(PyObject* capsule) {
    delete static_cast<ReaderState*>(PyCapsule_GetPointer(capsule, reader_capsule));
}

}  // namespace

ReaderState* reader_state(PyObject* self, bool need_open, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), reader_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "AedatReader object is not initialised");
        return nullptr;
    }
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    if (need_open && s->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed AedatReader");
        return nullptr;
    }
    keep = std::move(cap);
    return s;
}

// ValueError "<path>: <what>".
void raise_bad(const ReaderState& s, const char* what) { PyErr_Format(PyExc_ValueError, "%S: %s", s.path.get(), what); }
void raise_packet(const ReaderState& s, std::uint64_t number, std::uint64_t at, const char* what) {
    PyErr_Format(PyExc_ValueError, "%S: packet %llu at byte %llu: %s", s.path.get(),
                 static_cast<unsigned long long>(number), static_cast<unsigned long long>(at), what);
}
void raise_read(const ReaderState& s, int err) {
    if (err == ENOMEM) {
        PyErr_NoMemory();
        return;
    }
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, s.path.get());
}

// Reads `n` bytes at `at` (inside the file) through the block, the lock released.
static const std::byte* fetch(ReaderState& s, std::uint64_t at, std::size_t n, bool ahead = true) {
    int err = 0;
    const std::byte* p;
    Py_BEGIN_ALLOW_THREADS p = s.src.get(at, n, err, ahead);
    Py_END_ALLOW_THREADS if (!p) { raise_read(s, err); }
    return p;
}

// The next packet in file order: from the index, or from the header at the scan position.
// False at the end (`s.done` set) or on error (an exception set). A packet cut short by the
// end of the data ends the reading; its bytes are counted as truncated.
static bool next_packet(ReaderState& s, ae::PacketRef& r, bool& ok) {
    ok = true;
    if (s.done) {
        return false;
    }
    if (s.indexed) {
        if (s.cursor >= s.index.size()) {
            s.done = true;
            return false;
        }
        r = s.index[s.cursor++];
        s.packet_no = s.cursor - 1;
        return true;
    }
    const std::uint64_t at = s.scan_at;
    if (s.data_end - at < ae::packet_header_size) {
        s.truncated_bytes += s.data_end - at;
        s.done = true;
        return false;
    }
    const std::byte* h = fetch(s, at, ae::packet_header_size);
    if (!h) {
        ok = false;
        return false;
    }
    if (!ae::packet_header(h, r.stream, r.size)) {
        raise_packet(s, s.packet_no, at, "the packet size is absurd");
        ok = false;
        return false;
    }
    if (s.data_end - at - ae::packet_header_size < r.size) {
        s.truncated_bytes += s.data_end - at;
        s.done = true;
        return false;
    }
    r.offset = at + ae::packet_header_size;
    r.timed = false;
    s.scan_at = r.offset + r.size;
    ++s.packet_no;
    return true;
}

// Decompresses a frame (a packet's content, the data table) through the system library
// where it serves, else the package: on success `p`, `n` point at the content (in the
// state's scratch buffer or in `hold`). False: `damaged`, or with a Python error set.
static bool decompress_frame(ReaderState& s, const std::byte*& p, std::size_t& n, Ref& hold, bool& damaged) {
    damaged = false;
    if (s.native) {
        SystemDecoder::Result r;
        Py_BEGIN_ALLOW_THREADS r = s.sysdec.run(s.head.compression, p, n, 0, s.scratch);
        Py_END_ALLOW_THREADS if (r == SystemDecoder::done) {
            p = s.scratch.p.get();
            n = s.scratch.len;
            return true;
        }
        if (r == SystemDecoder::no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (r != SystemDecoder::unable) {
            damaged = true;
            return false;
        }
    }
    if (!s.packages) {
        if (!s.dec.ready(s.head.compression)) {
            return false;
        }
        s.packages = true;
    }
    hold = s.dec.run(p, n, damaged);
    if (!hold) {
        return false;
    }
    p = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(hold.get()));
    n = static_cast<std::size_t>(PyBytes_GET_SIZE(hold.get()));
    return true;
}

// A packet's content, decompressed: its bytes in `p`, `n` (`hold` keeps a decompressed one
// alive). The header read with it must match the index entry.
bool packet_content(ReaderState& s, const ae::PacketRef& r, std::uint64_t number, Ref& hold, const std::byte*& p,
                    std::size_t& n) {
    const std::uint64_t at = r.offset - ae::packet_header_size;
    // Packets found through the index are read one by one; a scan reads blocks ahead.
    const std::byte* raw = fetch(s, at, ae::packet_header_size + r.size, !s.indexed);
    if (!raw) {
        return false;
    }
    std::int32_t id;
    std::uint32_t size;
    if (!ae::packet_header(raw, id, size) || id != r.stream || size != r.size) {
        raise_packet(s, number, at, "the packet header does not match the file's data table");
        return false;
    }
    p = raw + ae::packet_header_size;
    n = r.size;
    if (s.head.compression == ae::Compression::none) {
        return true;
    }
    bool damaged = false;
    if (!decompress_frame(s, p, n, hold, damaged)) {
        if (damaged) {
            raise_packet(s, number, at, "the compressed frame is damaged");
        }
        return false;
    }
    return true;
}

// Decodes one events packet into `out` (grown for its elements). `first`/`last` get its
// first and last timestamp (any, before dropping), `any` whether it has an element.
static bool decode_event_packet(ReaderState& s, const ae::PacketRef& r, std::uint64_t number, Records& out, bool& any,
                                std::int64_t& first, std::int64_t& last) {
    Ref hold;
    const std::byte* p;
    std::size_t n;
    if (!packet_content(s, r, number, hold, p, n)) {
        return false;
    }
    const std::byte* el = nullptr;
    std::size_t count = 0;
    const ae::Root root = ae::event_elements(p, n, el, count);
    if (root != ae::Root::ok) {
        raise_packet(s, number, r.offset - ae::packet_header_size,
                     root == ae::Root::other_type ? "an event stream's packet is not an events FlatBuffer"
                                                  : "the events FlatBuffer is damaged");
        return false;
    }
    any = ae::event_time_span(el, count, first, last);
    if (!out.grow_for(count)) {
        PyErr_NoMemory();
        return false;
    }
    std::size_t got;
    if (count > 4096) {
        Py_BEGIN_ALLOW_THREADS got = ae::decode_events(el, count, s.width, s.height, s.from, s.until, bytes_at(out),
                                                       s.counts);
        Py_END_ALLOW_THREADS
    } else {
        got = ae::decode_events(el, count, s.width, s.height, s.from, s.until, bytes_at(out), s.counts);
    }
    out.n += got;
    return true;
}

bool decode_trigger_packet(ReaderState& s, const ae::PacketRef& r, std::uint64_t number) {
    Ref hold;
    const std::byte* p;
    std::size_t n;
    if (!packet_content(s, r, number, hold, p, n)) {
        return false;
    }
    const std::size_t before = s.triggers.size();
    const ae::Root root = ae::decode_triggers(p, n, s.triggers, s.counts);
    if (root != ae::Root::ok) {
        raise_packet(s, number, r.offset - ae::packet_header_size,
                     root == ae::Root::other_type ? "a trigger stream's packet is not a triggers FlatBuffer"
                                                  : "the triggers FlatBuffer is damaged");
        return false;
    }
    // Only the triggers of the time range read.
    auto end = std::remove_if(
        s.triggers.begin() + static_cast<std::ptrdiff_t>(before), s.triggers.end(), [&](const ae::Trigger& t) {
            return static_cast<std::int64_t>(t.t) < s.from || static_cast<std::int64_t>(t.t) > s.until;
        });
    s.triggers.erase(end, s.triggers.end());
    return true;
}

// One packet step: decodes the next packet of the events or trigger stream into `out` (events
// of the time range only), counts and skips any other. False at the end or on error (`ok`).
static bool step_once(ReaderState& s, Records& out, bool& ok) {
    ae::PacketRef r;
    if (!next_packet(s, r, ok)) {
        return false;
    }
    // The packet's number in file order: the index's position, or the count of the scan.
    const std::uint64_t number = s.indexed ? s.packet_no : s.packet_no - 1;
    switch (s.kind_of(r.stream)) {
        case StreamKind::frames: ++s.frame_packets; return true;
        case StreamKind::imu: ++s.imu_packets; return true;
        case StreamKind::other: ++s.other_packets; return true;
        case StreamKind::triggers:
            if (s.outside(r)) {
                return true;
            }
            ok = decode_trigger_packet(s, r, number);
            return ok;
        case StreamKind::events: break;
    }
    if (s.outside(r)) {
        return true;
    }
    bool any = false;
    std::int64_t first = 0, last = 0;
    ok = decode_event_packet(s, r, number, out, any, first, last);
    // Without the table's times, the stream's order ends the range: a packet that starts
    // after its end is the last one looked at.
    if (ok && !r.timed && any && first > s.until) {
        s.done = true;
    }
    return ok;
}

// A step that fails (a damaged packet, a read error) leaves the reading before the packet it
// failed on, so the next read tries that packet again: a damaged one raises again, and no
// good event around it is lost or skipped.
bool step(ReaderState& s, Records& out, bool& ok) {
    const std::size_t cursor = s.cursor, triggers = s.triggers.size(), records = out.n;
    const std::uint64_t scan_at = s.scan_at, packet_no = s.packet_no;
    const bool done = s.done;
    const bool more = step_once(s, out, ok);
    if (!ok) {
        s.cursor = cursor;
        s.scan_at = scan_at;
        s.packet_no = packet_no;
        s.done = done;
        s.triggers.resize(triggers);
        out.n = records;
    }
    return more;
}

// Puts the records of `out` back before the pending ones, so that the next read gives them
// first: a read that failed or was interrupted loses nothing. False when memory is exhausted
// (they are lost then).
bool give_back(ReaderState& s, Records& out) noexcept {
    if (out.n == 0) {
        return true;
    }
    const std::size_t left = s.pending.n - s.pending_pos;
    if (left && !out.append(s.pending.data + s.pending_pos * k::record_size, left)) {
        return false;
    }
    s.pending = std::move(out);
    s.pending_pos = 0;
    out = Records();
    return true;
}

// Fills `out` towards `want` records (pending ones first); fewer only at the end. Signal
// handlers run after every packet (Ctrl-C stops a long read). On failure `out` holds the
// records read before it, which the caller gives back (see give_back).
bool pull(ReaderState& s, Records& out, std::size_t want) {
    if (want == std::numeric_limits<std::size_t>::max() && out.n == 0 && s.pending_pos == 0 && s.pending.n) {
        out = std::move(s.pending);  // records given back by an interrupted read: no copy
        s.pending = Records();
    }
    while (out.n < want) {
        if (s.pending_pos < s.pending.n) {
            const std::size_t take = std::min(want - out.n, s.pending.n - s.pending_pos);
            if (!out.grow_for(take)) {
                PyErr_NoMemory();
                return false;
            }
            std::memcpy(out.end(), s.pending.data + s.pending_pos * k::record_size, take * k::record_size);
            out.n += take;
            s.pending_pos += take;
            continue;
        }
        // A packet goes straight into `out` while the whole of it fits under `want`, so a
        // read of everything copies nothing; otherwise into the pending records.
        s.pending.n = s.pending_pos = 0;
        const bool direct = want == std::numeric_limits<std::size_t>::max();
        bool ok = true;
        if (!step(s, direct ? out : s.pending, ok)) {
            if (!ok) {
                return false;
            }
            if (s.done) {
                break;
            }
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
    return true;
}

// The events packets of the index, with their index positions.
static std::vector<std::size_t> stream_packets(const ReaderState& s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.index.size(); ++i) {
        if (s.index[i].stream == s.stream_id) {
            out.push_back(i);
        }
    }
    return out;
}

// The packet index rebuilt by walking the headers from the data start (8 bytes read a
// packet, no content), for a file without a data table; walk_index makes it the reading's.
bool walk_headers(ReaderState& s, std::vector<ae::PacketRef>& index) {
    std::uint64_t at = s.data_start;
    int err = 0;
    bool absurd = false, end = false;
    // Signal handlers run between pieces of the walk.
    constexpr std::size_t piece = 16384;
    while (!end) {
        Py_BEGIN_ALLOW_THREADS for (std::size_t i = 0; i < piece; ++i) {
            if (s.data_end - at < ae::packet_header_size) {
                end = true;
                break;
            }
            std::byte h[ae::packet_header_size];
            if ((err = s.src.read_at(at, h, sizeof h)) != 0) {
                break;
            }
            ae::PacketRef r;
            if (!ae::packet_header(h, r.stream, r.size)) {
                absurd = true;
                break;
            }
            if (s.data_end - at - ae::packet_header_size < r.size) {
                end = true;
                break;
            }
            r.offset = at + ae::packet_header_size;
            try {
                index.push_back(r);
            } catch (const std::bad_alloc&) {
                err = ENOMEM;
                break;
            }
            at = r.offset + r.size;
        }
        Py_END_ALLOW_THREADS if (err) {
            raise_read(s, err);
            return false;
        }
        if (absurd) {
            raise_packet(s, index.size(), at, "the packet size is absurd");
            return false;
        }
        if (!end && PyErr_CheckSignals() < 0) {
            return false;
        }
    }
    return true;
}

static bool walk_index(ReaderState& s) {
    std::vector<ae::PacketRef> index;
    if (!walk_headers(s, index)) {
        return false;
    }
    s.truncated_bytes = 0;  // counted again as the reading reaches it
    s.index = std::move(index);
    s.indexed = true;
    return true;
}

// Moves the reading to the first event at or after `t` (and its triggers).
bool seek_to(ReaderState& s, std::int64_t t) {
    s.from = t;
    s.done = false;
    s.pending.n = s.pending_pos = 0;
    if (!s.indexed && !walk_index(s)) {
        return false;
    }
    if (s.table_in_file) {
        s.cursor = 0;  // the table's times skip the packets before `t` without reading them
        return true;
    }
    // Without times: the first events packet whose last event is at or after `t`, found by
    // bisection (decoding a packet a probe); the reading starts after the events packet
    // before it, so the trigger packets between the two are read too.
    const std::vector<std::size_t> ev = stream_packets(s);
    std::size_t lo = 0, hi = ev.size();
    const std::int64_t keep_from = s.from, keep_until = s.until;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        Records scratch;
        bool any = false;
        std::int64_t first = 0, last = 0;
        s.from = no_time_limit;
        s.until = no_time;  // decode nothing, only look
        const ae::Counts before = s.counts;
        const bool ok = decode_event_packet(s, s.index[ev[mid]], ev[mid], scratch, any, first, last);
        s.counts = before;
        s.from = keep_from;
        s.until = keep_until;
        if (!ok) {
            return false;
        }
        if (any && last < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    s.cursor = lo == 0 ? 0 : ev[lo - 1] + 1;
    return true;
}

// The FileDataTable, read and checked: its entries must lie in the data, in file order,
// without overlap. False (and no error) when it is absent or does not hold together; the
// reader then scans the packets.
static bool load_table(ReaderState& s) {
    const std::int64_t pos = s.head.table_position;
    if (pos < 0 || static_cast<std::uint64_t>(pos) < s.data_start || static_cast<std::uint64_t>(pos) >= s.src.size) {
        return true;
    }
    const std::uint64_t len = s.src.size - static_cast<std::uint64_t>(pos);
    if (len > ae::flatbuffer_limit) {
        return true;
    }
    const std::byte* p = fetch(s, static_cast<std::uint64_t>(pos), static_cast<std::size_t>(len), false);
    if (!p) {
        return false;
    }
    std::size_t n = static_cast<std::size_t>(len);
    Ref hold;
    if (s.head.compression != ae::Compression::none) {
        bool damaged = false;
        if (!decompress_frame(s, p, n, hold, damaged)) {
            return damaged;  // a damaged table is passed over
        }
    }
    std::vector<ae::PacketRef> index;
    if (!ae::parse_table(p, n, index)) {
        return true;
    }
    std::uint64_t at = s.data_start;
    for (const ae::PacketRef& r : index) {
        if (r.offset < at + ae::packet_header_size || r.offset > static_cast<std::uint64_t>(pos) ||
            r.size > static_cast<std::uint64_t>(pos) - r.offset) {
            return true;
        }
        at = r.offset + r.size;
    }
    s.data_end = static_cast<std::uint64_t>(pos);
    s.index = std::move(index);
    s.indexed = true;
    s.table_in_file = true;
    return true;
}

static Ref stream_dict(const ae::Stream& st) {
    Ref size = st.width > 0 && st.height > 0 ? Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(st.width),
                                                                        static_cast<long long>(st.height)))
                                             : Ref::borrow(Py_None);
    Ref type = text(st.type), name = text(st.name), source = text(st.source);
    if (!size || !type || !name || !source) {
        return {};
    }
    return Ref::steal(Py_BuildValue("{s:L,s:O,s:O,s:O,s:O}", "id", static_cast<long long>(st.id), "type", type.get(),
                                    "name", name.get(), "source", source.get(), "sensor_size", size.get()));
}

// Opens the file, reads its header, info node and data table, and settles the stream read.
Ref open_reader(PyObject* path, PyObject* stream_arg) {
    auto* raw = new (std::nothrow) ReaderState();
    if (!raw) {
        PyErr_NoMemory();
        return {};
    }
    Ref cap = Ref::steal(PyCapsule_New(raw, reader_capsule, destroy_reader));
    if (!cap) {
        delete raw;
        return {};
    }
    ReaderState& s = *raw;
    if (stream_arg != Py_None && !PyUnicode_Check(stream_arg) &&
        !(PyLong_Check(stream_arg) && !PyBool_Check(stream_arg))) {
        raise_arg_type("stream", "int or str", stream_arg);
        return {};
    }
    if (!open_packet_file(path, s.src)) {
        return {};
    }
    s.path = Ref::steal(PyOS_FSPath(path));
    if (!s.path) {
        return {};
    }
    // The version line and the IOHeader.
    std::byte start[ae::version_size + 4];
    if (s.src.size < sizeof start || s.src.read_at(0, start, sizeof start) != 0 ||
        std::memcmp(start, ae::version_line, ae::version_size) != 0) {
        raise_bad(s, "not an AEDAT 4.0 file (it does not start with '#!AER-DAT4.0')");
        return {};
    }
    const std::uint64_t hsize = k::load_le32(start + ae::version_size);
    if (hsize > s.src.size - sizeof start) {
        raise_bad(s, "the file header is cut short or its size is absurd");
        return {};
    }
    const std::byte* hp = fetch(s, ae::version_size, static_cast<std::size_t>(hsize) + 4, false);
    if (!hp) {
        return {};
    }
    std::vector<std::byte> hbuf(hp, hp + hsize + 4);  // the block is reused; keep the header
    if (!ae::parse_header(hbuf.data(), hbuf.size(), s.head)) {
        raise_bad(s, "the file header (IOHeader) is damaged");
        return {};
    }
    s.info.assign(s.head.info);
    s.head.info = {};
    s.streams = ae::parse_streams(s.info);
    s.data_start = ae::version_size + 4 + hsize;
    s.data_end = s.src.size;
    s.scan_at = s.data_start;
    s.native = SystemCodecs::serves(s.head.compression);
    if (!s.native && s.head.compression != ae::Compression::none) {
        if (!s.dec.ready(s.head.compression)) {
            return {};
        }
        s.packages = true;
    }
    // The stream read: the first event stream, or the one named by id or name.
    const ae::Stream* chosen = nullptr;
    for (const ae::Stream& st : s.streams) {
        bool match;
        if (stream_arg == Py_None) {
            match = st.type == "EVTS";
        } else if (PyUnicode_Check(stream_arg)) {
            const char* want = PyUnicode_AsUTF8(stream_arg);
            if (!want) {
                return {};
            }
            match = st.name == want;
        } else {
            const long long want = PyLong_AsLongLong(stream_arg);
            if (want == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // an id beyond any stream's
                match = false;
            } else {
                match = st.id == want;
            }
        }
        if (match) {
            chosen = &st;
            break;
        }
    }
    if (stream_arg != Py_None && (!chosen || chosen->type != "EVTS")) {
        PyErr_Format(PyExc_ValueError,
                     chosen ? "%S: stream %R is not an event stream (its type is %s)" : "%S: the file has no stream %R",
                     s.path.get(), stream_arg, chosen ? chosen->type.c_str() : "");
        return {};
    }
    if (chosen) {
        s.stream_id = chosen->id;
        s.width = chosen->width;
        s.height = chosen->height;
    }
    for (const ae::Stream& st : s.streams) {
        if (st.type == "TRIG") {
            s.trigger_id = st.id;
            break;
        }
    }
    if (!load_table(s)) {
        return {};
    }
    // The header dict.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return {};
    }
    for (const ae::Stream& st : s.streams) {
        Ref d = stream_dict(st);
        if (!d || PyList_Append(list.get(), d.get()) < 0) {
            return {};
        }
    }
    Ref info = text(s.info);
    Ref comp = text(ae::compression_name(s.head.compression));
    Ref id = s.stream_id >= 0 ? Ref::steal(PyLong_FromLongLong(s.stream_id)) : Ref::borrow(Py_None);
    if (!info || !comp || !id) {
        return {};
    }
    s.header = Ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O,s:O,s:O}", "version", "4.0", "compression", comp.get(),
                                        "streams", list.get(), "stream", id.get(), "data_table",
                                        s.table_in_file ? Py_True : Py_False, "info", info.get()));
    s.sensor_size = s.width > 0 && s.height > 0 ? Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(s.width),
                                                                           static_cast<long long>(s.height)))
                                                : Ref::borrow(Py_None);
    if (!s.header || !s.sensor_size) {
        return {};
    }
    return cap;
}

// Applies `start`/`stop` of a call, as the RAW reader does: with either, the reading moves to
// the range [start, stop) of the file (a missing start is the file's start, a missing stop its
// end), and the stop bounds the reading until the next seek.
bool apply_range(ReaderState& s, PyObject* start, PyObject* stop) {
    std::int64_t a, b;
    if (!time_range(start, stop, a, b)) {
        return false;
    }
    if (start == Py_None && stop == Py_None) {
        return true;
    }
    s.until = b;
    return seek_to(s, a);
}

}  // namespace ombrix::aedat
