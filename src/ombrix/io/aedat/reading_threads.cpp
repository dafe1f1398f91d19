// ombrix.io.aedat: the rest of a file with a data table, read on several threads. The table
// gives every events packet's place and element count, so each packet decodes into its own
// place of one result, on a worker of its own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "aedat/reading.hpp"
#include "filelayer/workers.hpp"

namespace ombrix::aedat {

namespace {

// One events packet of a parallel read: where its records go and what became of it.
struct Slot {
    ae::PacketRef ref;
    std::uint64_t number = 0;  // the packet's number in file order
    std::size_t at = 0;        // its first record in the result
    std::size_t cap = 0;       // its records at most (the table's element count)
    std::size_t got = 0;
    ae::Counts counts;              // what its decoding dropped
    const char* problem = nullptr;  // a damaged packet's message
    int err = 0;                    // a read's errno, ENOMEM
    bool overflow = false;          // more elements than the table said
    bool done = false;              // decoded whole
};

// A worker: takes slots in turn, reads each packet with its own reads, decompresses it (the
// interpreter lock taken only around the library's call, which releases it while it works)
// and decodes its events into the slot's place of the result. After a failure no more slots
// are taken (`stop`); an interruption (`halt`) also ends the decoding of a large packet
// between its pieces.
struct Parallel {
    Parallel(ReaderState& state, std::vector<Slot>& work, std::byte* result, PyInterpreterState* in)
        : s(state), slots(work), out(result), interp(in) {}
    ReaderState& s;
    std::vector<Slot>& slots;
    std::byte* out;
    PyInterpreterState* interp;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};  // a packet failed: no more are taken
    std::atomic<bool> halt{false};  // interrupted: the packets being decoded stop too

    // Elements decoded between two looks at `halt`.
    static constexpr std::size_t piece = std::size_t{1} << 20;

    void work() noexcept {
        const bool compressed = s.head.compression != ae::Compression::none;
        // Through the system library a worker needs no interpreter at all.
        const bool python = compressed && !s.native;
        SystemDecoder sysdec;
        ByteBuffer plain;
        fl::WorkerThreadState py;
        Decompressor dec;
        if (python) {
            if (!py.begin(interp)) {
                stop = true;
                return;
            }
            dec.kind = s.dec.kind;
            dec.lz4_decompress = s.dec.lz4_decompress.dup();
            // A Zstandard decompressor serves one thread at a time: one per worker.
            if (s.dec.zstd_class) {
                Ref d = call(s.dec.zstd_class.get(), {});
                dec.zstd_decompress = d ? getattr(d.get(), "decompress") : Ref();
                dec.zstd_stream = dec.zstd_decompress ? getattr(d.get(), "decompressobj") : Ref();
                if (!dec.zstd_stream) {
                    PyErr_Clear();
                    stop = true;
                }
            }
            py.unlock();
        }
        std::unique_ptr<std::byte[]> buf;
        std::size_t buf_cap = 0;
        while (!stop && !halt) {
            const std::size_t i = next.fetch_add(1);
            if (i >= slots.size()) {
                break;
            }
            Slot& sl = slots[i];
            const std::size_t whole = ae::packet_header_size + sl.ref.size;
            if (whole > buf_cap) {
                buf.reset(new (std::nothrow) std::byte[whole]);
                buf_cap = buf ? whole : 0;
                if (!buf) {
                    sl.err = ENOMEM;
                    stop = true;
                    break;
                }
            }
            if ((sl.err = s.src.read_at(sl.ref.offset - ae::packet_header_size, buf.get(), whole)) != 0) {
                stop = true;
                break;
            }
            std::int32_t id;
            std::uint32_t size;
            if (!ae::packet_header(buf.get(), id, size) || id != sl.ref.stream || size != sl.ref.size) {
                sl.problem = "the packet header does not match the file's data table";
                stop = true;
                break;
            }
            const std::byte* p = buf.get() + ae::packet_header_size;
            std::size_t n = sl.ref.size;
            PyObject* hold = nullptr;
            if (compressed && !python) {
                // Room for the content the table implies, and a little: a writer that lays
                // the FlatBuffer out more loosely is read again by the packet-by-packet path.
                const SystemDecoder::Result r = sysdec.run(s.head.compression, p, n,
                                                           ae::events_content_size(sl.cap) + 4096, plain);
                if (r == SystemDecoder::done) {
                    p = plain.p.get();
                    n = plain.len;
                } else if (r == SystemDecoder::damaged) {
                    sl.problem = "the compressed frame is damaged";
                } else if (r == SystemDecoder::no_memory) {
                    sl.err = ENOMEM;
                } else {
                    sl.overflow = true;
                }
            } else if (python) {
                py.lock();
                {  // the references made here go before the lock does
                    bool damaged = false;
                    Ref r = dec.run(p, n, damaged);
                    if (r) {
                        p = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(r.get()));
                        n = static_cast<std::size_t>(PyBytes_GET_SIZE(r.get()));
                        hold = r.release();
                    } else if (damaged) {
                        sl.problem = "the compressed frame is damaged";
                    } else {
                        PyErr_Clear();
                        sl.err = ENOMEM;
                    }
                }
                py.unlock();
            }
            if (!sl.problem && !sl.err && !sl.overflow) {
                const std::byte* el = nullptr;
                std::size_t count = 0;
                const ae::Root root = ae::event_elements(p, n, el, count);
                if (root != ae::Root::ok) {
                    sl.problem = root == ae::Root::other_type ? "an event stream's packet is not an events FlatBuffer"
                                                              : "the events FlatBuffer is damaged";
                } else if (count > sl.cap) {
                    sl.overflow = true;
                } else {
                    std::size_t from = 0;
                    while (from < count && !halt) {
                        const std::size_t len = std::min(piece, count - from);
                        sl.got += ae::decode_events(el + from * ae::event_element_size, len, s.width, s.height, s.from,
                                                    s.until, out + (sl.at + sl.got) * k::record_size, sl.counts);
                        from += len;
                    }
                    sl.done = from == count;
                }
            }
            if (hold) {
                py.lock();
                Py_DECREF(hold);
                py.unlock();
            }
            if (sl.problem || sl.err || sl.overflow) {
                stop = true;
            }
        }
        if (python) {
            py.end([&dec] { dec = Decompressor(); });
        }
    }
};

}  // namespace

// Decodes the trigger packets and counts the other ones of the index from the cursor up to
// `end` (events packets of the stream read are the caller's), in file order; the cursor ends
// at `end`, or at a trigger packet that failed.
static bool pass_to(ReaderState& s, std::size_t end) {
    for (; s.cursor < end; ++s.cursor) {
        const ae::PacketRef& r = s.index[s.cursor];
        switch (s.kind_of(r.stream)) {
            case StreamKind::frames: ++s.frame_packets; break;
            case StreamKind::imu: ++s.imu_packets; break;
            case StreamKind::other: ++s.other_packets; break;
            case StreamKind::triggers:
                if (!s.outside(r) && !decode_trigger_packet(s, r, s.cursor)) {
                    return false;
                }
                break;
            case StreamKind::events: break;
        }
    }
    return true;
}

// The threads to decode `bytes` of data on, at most `cap`; 0 with an error set.
static unsigned reading_threads(std::uint64_t bytes, std::size_t cap) {
    Ref mod = Ref::steal(PyImport_ImportModule("ombrix.io._threads"));
    Ref n = mod ? Ref::steal(PyObject_CallMethod(mod.get(), "_native_count", "KK",
                                                 static_cast<unsigned long long>(bytes),
                                                 static_cast<unsigned long long>(cap)))
                : Ref();
    const unsigned long v = n ? PyLong_AsUnsignedLong(n.get()) : 0;
    return v == static_cast<unsigned long>(-1) && PyErr_Occurred() ? 0 : static_cast<unsigned>(std::min(v, 1024UL));
}

// The events of the rest of a file with a data table, decoded by several threads into one
// result, while this thread runs the signal handlers every few milliseconds (Ctrl-C stops
// the workers). The packets decoded whole up to the first that failed or was not reached
// stand: their events are in `out`, and the reading moves past them (a failed packet is
// tried again by the next read). False with an error set on failure; `fallback` when the
// table's element counts do not hold: the packet-by-packet path then goes on from the
// reading's place, after the records in `out`.
static bool parallel_rest(ReaderState& s, Records& out, bool& fallback) {
    fallback = false;
    std::vector<Slot> slots;
    std::uint64_t total = 0;
    for (std::size_t i = s.cursor; i < s.index.size(); ++i) {
        const ae::PacketRef& r = s.index[i];
        if (r.stream != s.stream_id || s.outside(r)) {
            continue;
        }
        if (r.elements < 0 || r.elements > static_cast<std::int64_t>(ae::flatbuffer_limit / ae::event_element_size)) {
            fallback = true;
            return true;
        }
        Slot sl;
        sl.ref = r;
        sl.number = i;
        sl.at = static_cast<std::size_t>(total);
        sl.cap = static_cast<std::size_t>(r.elements);
        total += static_cast<std::uint64_t>(r.elements);
        slots.push_back(sl);
    }
    // Elements a file of this size can hold at most (Zstandard's best ratio is well below
    // 1000:1 on event data); beyond it the table is not believed.
    // A few packets (a short time range) are read here, without threads.
    if (slots.size() < 8 || total > s.src.size * 64 + 1024 || !out.reserve(static_cast<std::size_t>(total))) {
        fallback = true;
        return true;
    }
    // The count from the package's one rule (ombrix.io._threads), at most a thread for every
    // two packets; the data's size counts decompressed.
    unsigned workers = reading_threads(std::max<std::uint64_t>(s.src.size, total * ae::event_element_size),
                                       slots.size() / 2 + 1);
    if (workers == 0) {
        return false;
    }
    Parallel par(s, slots, reinterpret_cast<std::byte*>(out.data), PyThreadState_GetInterpreter(PyThreadState_Get()));
    const bool python = s.head.compression != ae::Compression::none && !s.native;
    fl::Workers pool;
    bool started;
    {
        fl::WithoutLock unlocked;
        started = pool.start(workers, [&par] { par.work(); }) > 0;
        if (!started && !python) {
            par.work();  // no thread at all: this one decodes (the signals are seen afterwards)
        }
    }
    const bool interrupted = !pool.wait([&par] { par.halt = true; });
    // The packets that stand: those decoded whole, in file order, up to the first that was
    // not, and the trigger and other packets before it (an interruption's error is set aside
    // while they are read; a trigger packet that fails ends the packets that stand there).
    std::size_t f = 0;
    while (f < slots.size() && slots[f].done) {
        ++f;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (interrupted) {
        PyErr_Fetch(&type, &value, &tb);
    }
    const bool passed = pass_to(s, f < slots.size() ? slots[f].number : s.index.size());
    if (interrupted) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < f && slots[i].number < s.cursor; ++i) {
        const Slot& sl = slots[i];
        if (sl.at != n && sl.got) {
            std::memmove(out.data + n * k::record_size, out.data + sl.at * k::record_size, sl.got * k::record_size);
        }
        n += sl.got;
        s.counts.negative_time += sl.counts.negative_time;
        s.counts.out_of_bounds += sl.counts.out_of_bounds;
    }
    out.n = n;
    if (!passed || interrupted) {
        return false;  // the caller gives `out` back
    }
    if (f == slots.size()) {
        s.done = true;
        return true;
    }
    const Slot& sl = slots[f];
    if (sl.err) {
        raise_read(s, sl.err);
        return false;
    }
    if (sl.problem) {
        raise_packet(s, sl.number, sl.ref.offset - ae::packet_header_size, sl.problem);
        return false;
    }
    if (sl.overflow) {
        fallback = true;  // the packet-by-packet path reads the rest, from this packet on
        return true;
    }
    // No failure, yet packets left: the workers' thread states could not be made.
    if (python && !started) {
        PyErr_SetString(PyExc_RuntimeError, "the reading threads could not be started");
    } else {
        PyErr_NoMemory();
    }
    return false;
}

// The rest of the reading as one buffer: on several threads where the file has a data
// table, else packet by packet.
bool read_rest(ReaderState& s, Records& out) {
    if (s.table_in_file && s.pending_pos == s.pending.n && !s.done && out.n == 0) {
        bool fallback = false;
        if (!parallel_rest(s, out, fallback)) {
            return false;
        }
        if (!fallback) {
            return true;
        }
    }
    return pull(s, out, std::numeric_limits<std::size_t>::max());
}

}  // namespace ombrix::aedat
