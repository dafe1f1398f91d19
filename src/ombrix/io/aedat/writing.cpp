// ombrix.io.aedat: the writer's steps: the packets of a batch (cut by a number of events or by
// time, built and compressed on several threads), the data table and the header.
#include "aedat/writing.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "filelayer/input.hpp"
#include "filelayer/workers.hpp"

namespace ombrix::aedat {

const char writer_capsule[] = "ombrix.io.aedat.AedatWriter._state";

namespace {

void destroy_writer(PyObject* capsule) {
    delete static_cast<WriterState*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

}  // namespace

WriterState* writer_state(PyObject* self, bool need_open, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), writer_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the AedatWriter was not initialised");
        return nullptr;
    }
    auto* s = static_cast<WriterState*>(PyCapsule_GetPointer(cap.get(), writer_capsule));
    if (need_open && (s->closed || s->failed)) {
        PyErr_SetString(PyExc_ValueError, s->failed ? "the AedatWriter failed; its file was removed"
                                                    : "I/O operation on a closed AedatWriter");
        return nullptr;
    }
    keep = std::move(cap);
    return s;
}

bool fail_writer(WriterState& w, int err) {
    w.failed = true;
    w.discard();
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
    }
    return false;
}

// Writes the bytes waiting to the file (lock released); OSError and the writer failed on error.
static bool flush(WriterState& w) {
    const int err = fl::without_lock([&] { return w.file.write_all(w.out.data(), w.out.size()); });
    if (err) {
        return fail_writer(w, err);
    }
    w.out.clear();
    return true;
}

// The table entry of the packet of `size` stored bytes that the file gets next.
static void add_entry(WriterState& w, std::int32_t stream, std::size_t size, std::int64_t elements, std::int64_t first,
                      std::int64_t last) {
    ae::PacketRef r;
    r.offset = w.at + ae::packet_header_size;
    r.stream = stream;
    r.size = static_cast<std::uint32_t>(size);
    r.elements = elements;
    r.first = first;
    r.last = last;
    w.table.push_back(r);
    w.at += ae::packet_header_size + size;
}

// Appends a packet of the `len` stored bytes at `data` to the output, with its table entry.
static void append_packet(WriterState& w, std::int32_t stream, const char* data, std::size_t len, std::int64_t elements,
                          std::int64_t first, std::int64_t last) {
    std::byte h[ae::packet_header_size];
    k::store_le32(h, static_cast<std::uint32_t>(stream));
    k::store_le32(h + 4, static_cast<std::uint32_t>(len));
    w.out.append(reinterpret_cast<const char*>(h), sizeof h);
    w.out.append(data, len);
    add_entry(w, stream, len, elements, first, last);
}

// The content as the file stores it: compressed when the file is.
static bool stored_form(WriterState& w, const std::byte* p, std::size_t n, Ref& hold, const char*& data,
                        std::size_t& len) {
    if (w.compression == ae::Compression::none) {
        data = reinterpret_cast<const char*>(p);
        len = n;
        return true;
    }
    if (w.native) {
        bool ok;
        Py_BEGIN_ALLOW_THREADS ok = system_compress(w.compression, p, n, w.scratch);
        Py_END_ALLOW_THREADS if (!ok) {
            PyErr_NoMemory();
            return false;
        }
        data = reinterpret_cast<const char*>(w.scratch.p.get());
        len = w.scratch.len;
        return true;
    }
    Ref view = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::byte*>(p)),
                                                  static_cast<Py_ssize_t>(n), PyBUF_READ));
    hold = view ? call(w.compress.get(), {view.get()}) : Ref();
    if (!hold) {
        return false;
    }
    if (!PyBytes_Check(hold.get())) {
        Ref b = Ref::steal(PyBytes_FromObject(hold.get()));
        hold = std::move(b);
        if (!hold) {
            return false;
        }
    }
    data = PyBytes_AS_STRING(hold.get());
    len = static_cast<std::size_t>(PyBytes_GET_SIZE(hold.get()));
    return true;
}

// Appends one packet of `content` for `stream` to the output, with its table entry.
bool put_packet(WriterState& w, std::int32_t stream, const std::byte* content, std::size_t n, std::int64_t elements,
                std::int64_t first, std::int64_t last) {
    Ref hold;
    const char* data;
    std::size_t len;
    if (!stored_form(w, content, n, hold, data, len)) {
        return false;
    }
    if (len > ae::flatbuffer_limit) {
        PyErr_SetString(PyExc_ValueError,
                        "a packet would exceed the format's 2 GiB limit; write fewer events a packet");
        return false;
    }
    append_packet(w, stream, data, len, elements, first, last);
    return w.out.size() < (std::size_t{8} << 20) || flush(w);
}

namespace {

// The events packets of a run, built (and compressed) by several threads, then written in
// order. Each worker builds a packet's content into its own buffer; with compression it
// calls the library (its own Zstandard compressor; the library releases the lock while it
// works) and keeps the result; without, it builds straight into the run's output.
struct PacketJob {
    std::size_t first = 0, count = 0;  // records of the run
    std::size_t at = 0;                // uncompressed: the packet's place in its group's buffer
    PyObject* stored = nullptr;        // compressed by the package: the bytes (a new reference)
    ByteBuffer packed;                 // compressed by the system library
    bool failed = false;

    // The job's first and last time, from the records at `rec`.
    std::int64_t first_t(const std::byte* rec) const noexcept {
        return static_cast<std::int64_t>(k::load_le64(rec + first * k::record_size));
    }
    std::int64_t last_t(const std::byte* rec) const noexcept {
        return static_cast<std::int64_t>(k::load_le64(rec + (first + count - 1) * k::record_size));
    }
};

struct ParallelEncode {
    ParallelEncode(WriterState& state, const std::byte* records, std::vector<PacketJob>& work, PyInterpreterState* in)
        : w(state), rec(records), jobs(work), interp(in) {}
    WriterState& w;
    const std::byte* rec;
    std::vector<PacketJob>& jobs;
    PyInterpreterState* interp;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    void work() noexcept {
        const bool compressed = w.compression != ae::Compression::none;
        const bool python = compressed && !w.native;
        fl::WorkerThreadState py;
        Ref compress;
        if (python) {
            if (!py.begin(interp)) {
                stop = true;
                return;
            }
            if (w.zstd_class) {
                Ref c = call(w.zstd_class.get(), {});
                compress = c ? getattr(c.get(), "compress") : Ref();
            } else {
                compress = w.compress.dup();
            }
            if (!compress) {
                PyErr_Clear();
                stop = true;
            }
            py.unlock();
        }
        std::vector<std::byte> buf;
        while (!stop) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size()) {
                break;
            }
            PacketJob& job = jobs[i];
            const std::byte* r = rec + job.first * k::record_size;
            try {
                buf.resize(ae::events_content_size(job.count));
            } catch (...) {
                job.failed = true;
                stop = true;
                break;
            }
            ae::build_events(r, job.count, buf.data());
            if (!python) {
                if (!system_compress(w.compression, buf.data(), buf.size(), job.packed) ||
                    job.packed.len > ae::flatbuffer_limit) {
                    job.failed = true;
                    stop = true;
                }
                continue;
            }
            py.lock();
            {  // the references made here go before the lock does
                Ref view = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(buf.data()),
                                                              static_cast<Py_ssize_t>(buf.size()), PyBUF_READ));
                Ref got = view ? call(compress.get(), {view.get()}) : Ref();
                if (got && !PyBytes_Check(got.get())) {
                    Ref bytes = Ref::steal(PyBytes_FromObject(got.get()));
                    got = std::move(bytes);
                }
                if (got && PyBytes_GET_SIZE(got.get()) <= static_cast<Py_ssize_t>(ae::flatbuffer_limit)) {
                    job.stored = got.release();
                } else {
                    PyErr_Clear();
                    job.failed = true;
                    stop = true;
                }
            }
            py.unlock();
        }
        if (python) {
            py.end([&compress] { compress.reset(); });
        }
    }
};

}  // namespace

// Uncompressed events packets: built by several threads into a buffer of a few MiB while
// this thread writes the one built before (the file takes one writer at a time; parallel
// writes would only contend for it), two buffers in turn.
static bool put_plain_packets(WriterState& w, const std::byte* rec, std::vector<PacketJob>& jobs) {
    constexpr std::size_t group_bytes = std::size_t{8} << 20;
    struct Group {
        std::size_t first, end, bytes;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < jobs.size();) {
        Group g{i, i, 0};
        while (g.end < jobs.size() && (g.end == g.first || g.bytes < group_bytes)) {
            jobs[g.end].at = g.bytes;
            g.bytes += ae::packet_header_size + ae::events_content_size(jobs[g.end].count);
            ++g.end;
        }
        groups.push_back(g);
        i = g.end;
    }
    if (!flush(w)) {
        return false;
    }
    std::size_t largest = 0;
    for (const Group& g : groups) {
        largest = std::max(largest, g.bytes);
    }
    ByteBuffer bufs[2];
    if (!bufs[0].reserve(largest) || (groups.size() > 1 && !bufs[1].reserve(largest))) {
        PyErr_NoMemory();
        return false;
    }
    unsigned workers = std::thread::hardware_concurrency();
    workers = workers == 0 ? 1 : workers > 8 ? 8 : workers;
    // Builds group `g` into `b` on `n` threads (this one among them when `join_in`).
    auto build = [&](const Group& g, ByteBuffer& b, std::vector<std::thread>& threads, std::atomic<std::size_t>& next) {
        auto work = [&rec, &jobs, &g, &b, &next] {
            for (std::size_t i; (i = next.fetch_add(1)) < g.end;) {
                const PacketJob& job = jobs[i];
                std::byte* q = b.p.get() + job.at;
                k::store_le32(q, 0);
                k::store_le32(q + 4, static_cast<std::uint32_t>(ae::events_content_size(job.count)));
                ae::build_events(rec + job.first * k::record_size, job.count, q + ae::packet_header_size);
            }
        };
        next = g.first;
        if (fl::start_threads(threads, workers, work) == 0) {
            work();
        }
    };
    int err = 0;
    bool interrupted = false;
    Py_BEGIN_ALLOW_THREADS std::atomic<std::size_t> next[2];
    std::vector<std::thread> threads;
    build(groups[0], bufs[0], threads, next[0]);
    for (std::thread& t : threads) {
        t.join();
    }
    for (std::size_t gi = 0; gi < groups.size() && !err && !interrupted; ++gi) {
        threads.clear();
        if (gi + 1 < groups.size()) {
            build(groups[gi + 1], bufs[(gi + 1) % 2], threads, next[(gi + 1) % 2]);
        }
        err = w.file.write_all(bufs[gi % 2].p.get(), groups[gi].bytes);
        for (std::thread& t : threads) {
            t.join();
        }
        Py_BLOCK_THREADS interrupted = PyErr_CheckSignals() < 0;  // between groups of a few MiB
        Py_UNBLOCK_THREADS
    }
    Py_END_ALLOW_THREADS if (interrupted || err) {
        return fail_writer(w, interrupted ? 0 : err);  // part of the batch is in the file
    }
    for (const PacketJob& job : jobs) {
        add_entry(w, 0, ae::events_content_size(job.count), static_cast<std::int64_t>(job.count), job.first_t(rec),
                  job.last_t(rec));
    }
    return true;
}

// Writes the events packets `jobs` of the records at `rec`: built on several threads where
// there are several, then appended in order with their table entries.
static bool put_event_packets(WriterState& w, const std::byte* rec, std::vector<PacketJob>& jobs) {
    if (jobs.empty()) {
        return true;
    }
    const bool compressed = w.compression != ae::Compression::none;
    if (!compressed) {
        return put_plain_packets(w, rec, jobs);
    }
    unsigned workers = std::thread::hardware_concurrency();
    workers = workers == 0 ? 1 : workers > 8 ? 8 : workers;
    if (jobs.size() < std::size_t{workers}) {
        workers = static_cast<unsigned>(jobs.size());
    }
    ParallelEncode par(w, rec, jobs, PyThreadState_GetInterpreter(PyThreadState_Get()));
    const bool python = compressed && !w.native;
    // The workers encode while this thread runs the signal handlers every few milliseconds
    // (Ctrl-C stops the workers and fails the writer). One packet of a small batch is encoded
    // here, without a thread.
    const bool here = !python && jobs.size() == 1 && jobs[0].count <= (std::size_t{1} << 20);
    fl::Workers pool;
    bool started;
    {
        fl::WithoutLock unlocked;
        started = !here && pool.start(workers, [&par] { par.work(); }) > 0;
        if (!started && !python) {
            par.work();
        }
    }
    const bool interrupted = !pool.wait([&par] { par.stop = true; }, std::chrono::milliseconds(5));
    // In file order: the bytes and the table entries.
    bool ok = !interrupted && !(python && !started);
    for (const PacketJob& job : jobs) {
        ok = ok && !job.failed && (!python || job.stored);
    }
    for (PacketJob& job : jobs) {
        if (ok) {
            const std::size_t len = python ? static_cast<std::size_t>(PyBytes_GET_SIZE(job.stored)) : job.packed.len;
            append_packet(w, 0,
                          python ? PyBytes_AS_STRING(job.stored) : reinterpret_cast<const char*>(job.packed.p.get()),
                          len, static_cast<std::int64_t>(job.count), job.first_t(rec), job.last_t(rec));
            if (w.out.size() >= (std::size_t{8} << 20)) {
                ok = flush(w);
            }
        }
        job.packed = ByteBuffer();
        Py_CLEAR(job.stored);
    }
    if (!ok && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_MemoryError, "compressing the packets failed");
    }
    return ok;
}

// Cuts the records at `rec` into packets: by count (packet_events), or by time (a packet
// ends before the first event at or after its first event plus packet_duration); the last,
// unfinished packet is kept in `held` unless `final`.
static bool put_event_run(WriterState& w, const std::byte* rec, std::size_t n, bool final) {
    std::vector<PacketJob> jobs;
    // A time window of more events than a packet holds is cut into several packets.
    const std::size_t cap = w.packet_duration > 0 ? ae::max_packet_events : w.packet_events;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t j = ae::packet_end(rec, i, n, static_cast<std::uint64_t>(w.packet_duration), cap, final);
        if (j == i) {
            break;
        }
        PacketJob job;
        job.first = i;
        job.count = j - i;
        jobs.push_back(std::move(job));
        i = j;
    }
    if (!put_event_packets(w, rec, jobs)) {
        return false;
    }
    std::vector<std::byte> rest(rec + i * k::record_size, rec + n * k::record_size);
    w.held = std::move(rest);
    return true;
}

// Checks and writes one batch; a refused batch changes nothing.
bool write_batch(WriterState& w, PyObject* events, PyObject* triggers) {
    // The input conversion of the file layer: the records viewed in place, or converted.
    fl::InputRecords ev, tr_records;
    const fl::InputRecords* tr = nullptr;
    if (!fl::records_of(events, false, ev) || !fl::triggers_of(triggers, tr_records, tr)) {
        return false;
    }
    const std::byte* rec = ev.data;
    const std::size_t n = ev.n;
    // The checks: time below 2^63 and non-decreasing (from the last event written), x and y
    // inside the sensor when it is known.
    std::int64_t prev = w.last_t;
    std::int64_t mw = w.seen_w, mh = w.seen_h;
    const char* problem = nullptr;
    std::size_t where = 0;
    // In pieces, the signal handlers run between them (an interrupted check writes nothing).
    constexpr std::size_t piece = std::size_t{1} << 22;
    for (std::size_t from = 0; from < n && !problem; from += piece) {
        const std::size_t to = std::min(n, from + piece);
        if (from && PyErr_CheckSignals() < 0) {
            return false;
        }
        Py_BEGIN_ALLOW_THREADS for (std::size_t i = from; i < to; ++i) {
            const std::byte* r = rec + i * k::record_size;
            const std::uint64_t t = k::load_le64(r);
            const std::uint32_t x = k::load_le16(r + 8), y = k::load_le16(r + 10);
            if (t > static_cast<std::uint64_t>(no_time_limit)) {
                problem = "a timestamp is 2^63 or more";
            } else if (static_cast<std::int64_t>(t) < prev) {
                problem = "timestamps decrease";
            } else if (w.width > 0 && (x >= w.width || y >= w.height)) {
                problem = "an event lies outside the sensor size";
            } else if (std::to_integer<unsigned>(r[12]) > 1) {
                problem = "a polarity is neither 0 nor 1";
            }
            if (problem) {
                where = i;
                break;
            }
            prev = static_cast<std::int64_t>(t);
            mw = std::max<std::int64_t>(mw, x + 1);
            mh = std::max<std::int64_t>(mh, y + 1);
        }
        Py_END_ALLOW_THREADS
    }
    if (problem) {
        PyErr_Format(PyExc_ValueError, "events refused: %s (at index %zu); nothing of the batch was written", problem,
                     where);
        return false;
    }
    const std::size_t nt = tr ? tr->n : 0;
    std::vector<ae::Trigger> trig(nt);
    std::int64_t tprev = w.last_trigger_t;
    if (nt) {
        const std::byte* tp = tr->data;
        for (std::size_t i = 0; i < nt; ++i) {
            const std::uint64_t t = k::load_le64(tp + 10 * i);
            const auto id = std::to_integer<std::uint8_t>(tp[10 * i + 8]);
            if (t > static_cast<std::uint64_t>(no_time_limit) || static_cast<std::int64_t>(t) < tprev || id > 127) {
                PyErr_Format(PyExc_ValueError, "triggers refused: %s (at index %zu); nothing of the batch was written",
                             id > 127 ? "a trigger id above 127 (the type is an int8)"
                             : t > static_cast<std::uint64_t>(no_time_limit) ? "a timestamp is 2^63 or more"
                                                                             : "timestamps decrease",
                             i);
                return false;
            }
            tprev = static_cast<std::int64_t>(t);
            trig[i] = ae::Trigger{t, id, 0};
        }
    }
    w.last_t = prev;
    w.seen_w = mw;
    w.seen_h = mh;
    w.last_trigger_t = tprev;
    // The held events of the packet being filled, then this batch.
    bool ok;
    if (w.held.empty()) {
        ok = put_event_run(w, rec, n, false);
    } else {
        std::vector<std::byte> joined(std::move(w.held));
        joined.insert(joined.end(), rec, rec + n * k::record_size);
        ok = put_event_run(w, joined.data(), joined.size() / k::record_size, false);
    }
    if (ok && nt) {
        const std::string content = ae::build_triggers(trig.data(), nt);
        ok = put_packet(w, 1, reinterpret_cast<const std::byte*>(content.data()), content.size(),
                        static_cast<std::int64_t>(nt), static_cast<std::int64_t>(trig.front().t),
                        static_cast<std::int64_t>(trig.back().t));
    }
    if (!ok) {
        return fail_writer(w);  // part of the batch may be in the file: the recording is void
    }
    return true;
}

static std::string header_bytes(const WriterState& w, std::int64_t table_position) {
    const std::int64_t width = w.width > 0 ? w.width : std::max<std::int64_t>(w.seen_w, 1);
    const std::int64_t height = w.height > 0 ? w.height : std::max<std::int64_t>(w.seen_h, 1);
    std::string info = ae::build_info(w.compression, width, height, w.source, w.frame_w, w.frame_h, w.any_imu);
    // Padded with spaces after the document to the same length at open and at close (room
    // for the frame and IMU streams, declared at close where written).
    const std::size_t room = ae::build_info(w.compression, 99999, 99999, w.source, 99999, 99999, true).size() +
                             info_room;
    info.append(room - info.size(), ' ');
    std::string h(ae::version_line, ae::version_size);
    h += ae::build_header(w.compression, table_position, info);
    return h;
}

// Writes the rest, the data table and the final header, closes and renames the file.
bool commit(WriterState& w) {
    const std::vector<std::byte> rest = std::move(w.held);
    w.held.clear();
    bool ok = rest.empty() || put_event_run(w, rest.data(), rest.size() / k::record_size, true);
    std::string table;
    Ref hold;
    const char* data = nullptr;
    std::size_t len = 0;
    const std::uint64_t table_at = w.at;
    if (ok) {
        table = ae::build_table(w.table);
        ok = stored_form(w, reinterpret_cast<const std::byte*>(table.data()), table.size(), hold, data, len);
    }
    if (ok) {
        w.out.append(data, len);
        ok = flush(w);
    }
    if (!ok) {
        return fail_writer(w);
    }
    const std::string head = header_bytes(w, static_cast<std::int64_t>(table_at));
    // The final header over the provisional one (the same length), then the rename.
    const int err = fl::without_lock([&] {
        if (head.size() != w.header_len ||
            ::pwrite(w.file.fd(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
            return errno ? errno : EIO;
        }
        return w.file.commit(w.durable);
    });
    if (err) {
        return fail_writer(w, err);
    }
    w.closed = true;
    return true;
}

static bool compression_argument(PyObject* arg, ae::Compression& out) {
    if (!PyUnicode_Check(arg)) {
        raise_arg_type("compression", "str", arg);
        return false;
    }
    const char* s = PyUnicode_AsUTF8(arg);
    if (!s) {
        return false;
    }
    std::string low;
    for (const char* p = s; *p; ++p) {
        low.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
    }
    if (low == "none") {
        out = ae::Compression::none;
    } else if (low == "lz4") {
        out = ae::Compression::lz4;
    } else if (low == "zstd") {
        out = ae::Compression::zstd;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown compression %R; the supported ones are 'none', 'lz4' and 'zstd'", arg);
        return false;
    }
    return true;
}

// Opens the temporary file beside `path` and writes the provisional header.
Ref open_writer(PyObject* path, PyObject* size, PyObject* compression, PyObject* packet_events,
                PyObject* packet_duration, PyObject* source, PyObject* fsync) {
    auto* raw = new (std::nothrow) WriterState();
    if (!raw) {
        PyErr_NoMemory();
        return {};
    }
    Ref cap = Ref::steal(PyCapsule_New(raw, writer_capsule, destroy_writer));
    if (!cap) {
        delete raw;
        return {};
    }
    WriterState& w = *raw;
    if (size != Py_None) {
        long long v[2] = {0, 0};
        if (!PyTuple_Check(size) || PyTuple_GET_SIZE(size) != 2) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be a (width, height) pair, got %R", size);
            return {};
        }
        for (int i = 0; i < 2; ++i) {
            v[i] = PyLong_AsLongLong(PyTuple_GET_ITEM(size, i));
            if (v[i] == -1 && PyErr_Occurred()) {
                return {};
            }
            if (v[i] < 1 || v[i] > 32768) {
                PyErr_Format(PyExc_ValueError, "sensor_size must be two sizes from 1 to 32768, got %R", size);
                return {};
            }
        }
        w.width = v[0];
        w.height = v[1];
    }
    if (!compression_argument(compression, w.compression)) {
        return {};
    }
    std::int64_t pe = 0, pd = 0;
    if (!to_int64(packet_events, pe) || !at_least(packet_events, 1, "packet_events")) {
        return {};
    }
    if (pe > static_cast<std::int64_t>(ae::max_packet_events)) {
        PyErr_Format(PyExc_ValueError, "packet_events must be at most 2**26 (a packet is one FlatBuffer), got %S",
                     packet_events);
        return {};
    }
    if (packet_duration != Py_None &&
        (!to_int64(packet_duration, pd) || !at_least(packet_duration, 1, "packet_duration"))) {
        return {};
    }
    w.packet_events = static_cast<std::size_t>(pe);
    w.packet_duration = pd;
    if (!PyUnicode_Check(source)) {
        raise_arg_type("source", "str", source);
        return {};
    }
    const char* src = PyUnicode_AsUTF8(source);
    if (!src) {
        return {};
    }
    w.source = src;
    w.native = SystemCodecs::serves(w.compression);
    if (w.compression != ae::Compression::none && !w.native) {
        const bool lz4 = w.compression == ae::Compression::lz4;
        Ref mod = Ref::steal(PyImport_ImportModule(lz4 ? "lz4.frame" : "zstandard"));
        if (!mod) {
            if (PyErr_ExceptionMatches(PyExc_ImportError)) {
                PyErr_Format(PyExc_ImportError,
                             "writing %s-compressed AEDAT 4.0 needs the %s package (pip install %s, or the extra "
                             "ombrix-io[aedat])",
                             lz4 ? "LZ4" : "Zstandard", lz4 ? "lz4" : "zstandard", lz4 ? "lz4" : "zstandard");
            }
            return {};
        }
        if (lz4) {
            w.compress = getattr(mod.get(), "compress");
        } else {
            Ref cls = getattr(mod.get(), "ZstdCompressor");
            Ref c = cls ? call(cls.get(), {}) : Ref();
            w.compress = c ? getattr(c.get(), "compress") : Ref();
            w.zstd_class = std::move(cls);
        }
        if (!w.compress) {
            return {};
        }
    }
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return {};
    }
    Ref name = Ref::steal(encoded);
    w.path = Ref::steal(PyOS_FSPath(path));
    if (!w.path) {
        return {};
    }
    w.durable = PyObject_IsTrue(fsync) == 1;
    const std::string target = PyBytes_AS_STRING(name.get());
    // The header is written again at the end: a device or FIFO gets a copy of the whole file.
    if (const int err = fl::without_lock([&] { return w.file.open(target, true); })) {
        fl::raise_target_error(err, w.file.refusal(), w.path.get());
        return {};
    }
    w.out = header_bytes(w, -1);
    w.header_len = w.out.size();
    w.at = w.out.size();
    if (!flush(w)) {
        return {};
    }
    return cap;
}

}  // namespace ombrix::aedat
