// ombrix.io.dat: the vendor's older DAT event files (a `% key value` header, two bytes of event
// type and size, then 8-byte records), read and written natively. The reader is the file
// layer's (filelayer/) over the DAT decoder of kernels/dat.hpp; the writer is the layer's
// temporary-name writer over the DAT encoder. The file reads top to bottom like the module's
// load: the reader's decoder and state, `read_dat` and `DatReader`, the writer, `write_dat`
// and `DatWriter`, and the exec step.
//
// Reads, decodes, encodes and writes run with the interpreter lock released; each reader and
// writer refuses a second thread while one is using it.
#include "frame/numpy.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "filelayer/guard.hpp"
#include "filelayer/input.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/dat.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace kd = ombrix::kernels::dat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// ---------------------------------------------------------------------------------------------
// The reader's decoder and state

constexpr fl::ReaderKind dat_reader = {"DatReader", "DAT"};

// The event types of CD (change detection) records: 0x00 (the type byte of the files that say
// "Data file containing CD events" or "Event2D events") and 0x0c (seen in files without that
// line). Every record type of this layout is 8 bytes.
constexpr std::uint8_t cd_types[] = {0x00, 0x0c};

// The DAT decoder as the layer's RecordDecoder: whole 8-byte records in, events out; at the
// end of the file a partial record is counted and taken.
class DatRecords final : public fl::RecordDecoder {
public:
    kd::Decoder dec;

    std::size_t unit_bytes() const noexcept override { return kd::dat_record_size; }
    std::size_t max_per_unit() const noexcept override { return 1; }
    std::size_t expected_records(std::size_t bytes) const noexcept override { return bytes / kd::dat_record_size; }
    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) override {
        std::size_t records = n / kd::dat_record_size;
        if (records == 0) {
            consumed = 0;
            if (at_end && n > 0) {
                dec.counts.partial_record += 1;
                consumed = n;
            }
            return 0;
        }
        if (records > cap) {
            records = cap;
        }
        consumed = records * kd::dat_record_size;
        return dec.decode(p, records, out);
    }
};

struct DatState final : fl::ReaderCore {
    DatRecords dat;
    // The time access's pass over the records (see sample_times), and the file state it was
    // made of.
    struct FileKey {
        std::uint64_t size;
        std::int64_t mtime_ns;
        std::uint64_t ino, dev;
        bool operator==(const FileKey&) const = default;
    };
    bool sampled = false;
    FileKey sample_key = {};
    std::uint64_t records = 0;
    std::vector<std::uint64_t> sample;

    DatState() { decoder = &dat; }
    Ref counts() override {
        const kd::Counts& c = dat.dec.counts;
        return Ref::steal(Py_BuildValue("{sKsKsK}", "wraps", static_cast<unsigned long long>(c.wraps),
                                        "dropped_polarity", static_cast<unsigned long long>(c.dropped_polarity),
                                        "partial_record", static_cast<unsigned long long>(c.partial_record)));
    }
    Ref triggers(PyObject* globals) override {
        struct NoTrigger {  // a DAT file of CD events holds no triggers
            std::uint64_t t;
            std::uint8_t id, p;
        };
        return fl::triggers_array(globals, std::vector<NoTrigger>());
    }
};

// Opens the file, reads its header and the event type and size bytes.
std::unique_ptr<fl::ReaderCore> open_dat(PyObject* path, PyObject* size_arg) {
    Ref size;
    if (!fl::sensor_size_argument(size_arg, size)) {
        return {};
    }
    auto s = std::make_unique<DatState>();
    if (!fl::open_source(*s, path) || !fl::read_percent_header(s->src, s->path.get(), s->header.get(), "DAT")) {
        return {};
    }
    PyObject* shown = s->path.get();
    // The type and size bytes (a pipe may give them later than the header).
    while (s->src.held() < 2 && !s->src.eof) {
        if (!fl::refill_checked(s->src, shown)) {
            return {};
        }
    }
    if (s->src.held() == 1) {
        PyErr_Format(PyExc_ValueError, "%R: the DAT file ends inside its event type and size bytes", shown);
        return {};
    }
    if (s->src.held() >= 2) {
        const std::uint8_t type = s->src.buf[s->src.pos];
        const std::uint8_t item = s->src.buf[s->src.pos + 1];
        if (type != cd_types[0] && type != cd_types[1]) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT event type 0x%02x is not one of CD events (0x00 or 0x0c)", shown,
                         static_cast<unsigned>(type));
            return {};
        }
        if (item != kd::dat_record_size) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT event size is %u bytes, not 8", shown, static_cast<unsigned>(item));
            return {};
        }
        s->src.pos += 2;
    }
    s->data_start = s->src.offset - s->src.held();
    // `% Version`: 2 (or none) is the layout of sensors up to 16384 pixels wide, 1 that of
    // sensors below 512x256 (kernels/dat.hpp).
    if (PyObject* version = PyDict_GetItemString(s->header.get(), "Version")) {
        std::string_view v = fl::header_value(s->header.get(), "Version");
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
            v.remove_suffix(1);
        }
        if (v == "1") {
            s->dat.dec = kd::Decoder(kd::version1);
        } else if (v != "2") {
            PyErr_Format(PyExc_ValueError, "%R: the DAT version %R is not read (versions 1 and 2 are)", shown, version);
            return {};
        }
    }
    long long width = 0, height = 0;
    if (size.get() == Py_None && fl::parse_size(fl::header_value(s->header.get(), "Width"), width) &&
        fl::parse_size(fl::header_value(s->header.get(), "Height"), height)) {
        size = Ref::steal(Py_BuildValue("(LL)", width, height));
        if (!size) {
            return {};
        }
    }
    // `% T0 T`: the times count from T (a writer that starts times from 0 writes where they
    // started); T is added to every time.
    if (PyObject* t0 = PyDict_GetItemString(s->header.get(), "T0")) {
        if (!fl::parse_time(fl::header_value(s->header.get(), "T0"), s->time_offset)) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT header's T0 %R is not a time in microseconds", shown, t0);
            return {};
        }
    }
    s->format = fl::str("dat");
    s->sensor_size = std::move(size);
    if (!s->format) {
        return {};
    }
    return s;
}

std::unique_ptr<fl::ReaderCore> open_reader(PyObject* const* args) { return open_dat(args[0], args[1]); }

PyObject* read_dat(Call& c);

#define DAT_RULES_DOC                                                                             \
    "Decoding rules: t is a monotonic 64-bit microsecond count: the records' 32-bit time wraps\n" \
    "every 2^32 us, and a time that falls by more than half that range from the one before is\n"  \
    "a wrap-around (a smaller fall is an event out of order, kept in the same epoch). The\n"      \
    "header's T0, where present, is added to every time. Records whose polarity field is\n"       \
    "neither 0 nor 1 are dropped and counted; a file that ends inside a record gives the\n"       \
    "events of its whole records and counts the partial one.\n"

const FuncDef read_dat_def = {
    .name = "read_dat",
    .qualname = "read_dat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_dat,
    .doc =
        "Read all events of a DAT file.\n"
        "\n"
        "The header ('% key value' lines) gives the layout (Version 2, or 1 for sensors below\n"
        "512x256), the sensor size (Width, Height) and the time offset (T0); then two bytes give\n"
        "the event type (CD events: 0x00 or 0x0c) and size (8).\n"
        "\n" DAT_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    sensor_size: (width, height); overrides the header's Width and Height\n"
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the event type or size is not of CD events, the version is not 1 or 2,\n"
        "        the header's T0 is not a time, or the header has no data start within its first\n"
        "        MiB\n",
    .line = 10,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// DatReader

// ---------------------------------------------------------------------------------------------
// Time access: bisection over the records' times
//
// A DAT file's times come from one pass over its records' 32-bit time words (sample_times),
// which finds every wrap as the decoder counts them (a fall of more than half the 32-bit range)
// and keeps the exact time of one record every `time_stride`; a time inside a stride is
// unwrapped from its first record's by the same rule over the stride's records. So a seek or
// a range is exact whenever the times do not go back but by wraps, however sparse the file (a
// gap of any length may hold any number of wraps). The pass is made once per reader and file
// state (size, modification time, inode); a probe then reads one stride (32 KiB of records).

constexpr std::uint64_t time_stride = 4096;
// Times and their differences beyond the 64-bit range (a bound past 2^64, a time before T0).
__extension__ typedef __int128 wide;
constexpr std::uint64_t no_end = ~std::uint64_t{0};

// The exact times (before the header's T0) of records 0, stride, 2*stride, ... and of the
// last of the `n` records after `data_start` in `fd`, into `times`. Blocks are read and scanned
// with the interpreter lock released; the signal handlers run between them. False with an
// error set (a read error, the file became shorter, a signal handler's exception).
bool sample_times(int fd, PyObject* path, std::uint64_t data_start, std::uint64_t n, std::uint64_t stride,
                  std::vector<std::uint64_t>& times) {
    const std::uint64_t points = n == 0 ? 0 : (n - 1) / stride + 1 + ((n - 1) % stride != 0);
    std::vector<std::uint8_t> block;
    try {
        times.assign(points, 0);
        block.resize(std::size_t{1} << 22);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    const std::uint64_t per_block = block.size() / kd::dat_record_size;
    std::uint64_t wraps = 0;
    std::uint32_t prev = 0;
    std::uint64_t next = 0;  // the next record whose time is sampled
    std::size_t point = 0;
    for (std::uint64_t b = 0; b < n;) {
        const std::uint64_t m = std::min(per_block, n - b);
        int err = 0;
        bool shrunk = false;
        {
            fl::WithoutLock unlocked;
            const std::size_t want = static_cast<std::size_t>(m * kd::dat_record_size);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t k = ::pread(fd, block.data() + got, want - got,
                                          static_cast<off_t>(data_start + b * kd::dat_record_size + got));
                if (k < 0 && errno == EINTR) {
                    continue;
                }
                if (k <= 0) {
                    err = k < 0 ? errno : 0;
                    shrunk = k == 0;
                    break;
                }
                got += static_cast<std::size_t>(k);
            }
            if (!err && !shrunk) {
                const std::uint8_t* p = block.data();
                if (b == 0) {
                    prev = kd::load32(p);
                }
                // The wraps up to each sampled record, that record included.
                for (std::uint64_t j = b; j < b + m;) {
                    const std::uint64_t upto = std::min(next, b + m - 1);
                    wraps += kd::count_wraps(p + (j - b) * kd::dat_record_size,
                                             static_cast<std::size_t>(upto - j + 1), prev);
                    prev = kd::load32(p + (upto - b) * kd::dat_record_size);
                    if (upto == next) {
                        times[point++] = (wraps << 32) + prev;
                        next = next + stride < n - 1 ? next + stride : n - 1;
                        if (point == points) {
                            next = ~std::uint64_t{0};
                        }
                    }
                    j = upto + 1;
                }
            }
        }
        if (err) {
            fl::raise_os_error(err, path);
            return false;
        }
        if (shrunk) {
            PyErr_Format(PyExc_ValueError, "%R: the file became shorter while its times were read", path);
            return false;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
        b += m;
    }
    return true;
}

// The record count and the sampled times of the reader's file, made again when the file
// changed since the last (a writer appending to it).
bool ensure_sample(DatState& r) {
    struct stat st;
    if (::fstat(r.src.fd, &st) != 0) {
        fl::raise_os_error(errno, r.path.get());
        return false;
    }
    const DatState::FileKey key = {static_cast<std::uint64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
    if (r.sampled && r.sample_key == key) {
        return true;
    }
    r.sampled = false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    r.records = size > r.data_start ? (size - r.data_start) / kd::dat_record_size : 0;
    if (!sample_times(r.src.fd, r.path.get(), r.data_start, r.records, time_stride, r.sample)) {
        return false;
    }
    r.sample_key = key;
    r.sampled = true;
    return true;
}

// The first record whose time (before T0) is at least `tau`, and its time (that of the record
// before it when there is none); `beyond`: tau lies past every 64-bit time.
bool first_at(DatState& r, wide tau, std::uint64_t& record, std::uint64_t& time) {
    const std::vector<std::uint64_t>& times = r.sample;
    const std::size_t points = times.size();
    std::size_t k = 0;
    if (tau > static_cast<wide>(no_end)) {
        k = points;
    } else if (tau > 0) {
        k = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), static_cast<std::uint64_t>(tau)) -
                                     times.begin());
    }
    auto at = [&](std::size_t i) { return i + 1 == points ? r.records - 1 : i * time_stride; };
    if (k == 0) {
        record = 0;
        time = times[0];
        return true;
    }
    if (k == points) {
        record = r.records;
        time = times[points - 1];
        return true;
    }
    const std::uint64_t b = at(k - 1), e = at(k);
    const std::uint64_t tb = times[k - 1];
    // How far the times of records b..e lie above record b's, unwrapped as the decoder does.
    std::vector<std::uint8_t> data;
    try {
        data.resize(static_cast<std::size_t>((e - b + 1) * kd::dat_record_size));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    std::size_t got = 0;
    int err = 0;
    {
        fl::WithoutLock unlocked;
        while (got < data.size()) {
            const ssize_t n = ::pread(r.src.fd, data.data() + got, data.size() - got,
                                      static_cast<off_t>(r.data_start + b * kd::dat_record_size + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    if (err) {
        fl::raise_os_error(err, r.path.get());
        return false;
    }
    if (got / kd::dat_record_size != e - b + 1) {  // the file became shorter: the sampled record
        record = e;
        time = times[k];
        return true;
    }
    // The first record after b at or above tau; the bracket is exact at both ends (record b
    // below tau, record e at or above it), so the answer lies in (b, e].
    std::vector<std::int64_t> rise;  // record b + i is at tb + rise[i]
    try {
        rise.resize(static_cast<std::size_t>(e - b + 1));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (std::size_t i = 1; i < rise.size(); ++i) {
        std::int64_t step = static_cast<std::int64_t>(kd::load32(data.data() + i * kd::dat_record_size)) -
                            static_cast<std::int64_t>(kd::load32(data.data() + (i - 1) * kd::dat_record_size));
        if (step < -(std::int64_t{1} << 31)) {
            step += std::int64_t{1} << 32;
        }
        rise[i] = rise[i - 1] + step;
    }
    // (a bisection, as over sorted times: exact when the stride's times do not go back)
    const wide above = tau - static_cast<wide>(tb);
    const auto first = std::lower_bound(rise.begin() + 1, rise.end(), above,
                                        [](std::int64_t v, wide key) { return static_cast<wide>(v) < key; });
    const std::uint64_t j = std::min<std::uint64_t>(static_cast<std::uint64_t>(first - rise.begin()), e - b);
    const wide found = static_cast<wide>(tb) + rise[j];  // (below 0 only for times that went back)
    time = found < 0 ? 0 : static_cast<std::uint64_t>(found);
    record = b + j;
    return true;
}

// A time argument of the layer (an int >= 0, or None) as a signed 128-bit value, with
// `none` for None; a value past 2^64 is held as 2^64.
bool time_value(PyObject* v, wide& out, bool& none) {
    none = v == Py_None;
    if (none) {
        return true;
    }
    std::uint64_t t = 0;
    bool beyond = false;
    if (!fl::time_bound(v, t, beyond)) {
        return false;
    }
    out = beyond ? static_cast<wide>(no_end) + 1 : static_cast<wide>(t);
    return true;
}

// Moves the reader to the first record at or after `start` (None: the first), dropping the
// events before it from then on, and ends the reading before the first record at or after
// `stop`. The reader's own file is read (a pipe cannot seek).
bool dat_move(PyObject* self, PyObject* start, PyObject* stop) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(self, dat_reader, true, keep), keep, dat_reader.cls);
    if (!held) {
        return false;
    }
    auto& r = static_cast<DatState&>(*held);
    wide floor = 0, until = 0;
    bool no_floor = false, no_stop = false;
    if (!time_value(start, floor, no_floor) || !time_value(stop, until, no_stop)) {
        return false;
    }
    if (no_floor) {
        floor = 0;
    }
    if (!r.src.positioned) {
        PyErr_Format(PyExc_ValueError, "%R: seeking needs a regular file", r.path.get());
        return false;
    }
    // The kept range [from, to) as move_to takes it (a bound past 2^64-1 is none).
    const bool floor_beyond = floor > static_cast<wide>(no_end);
    const bool stop_beyond = no_stop || until > static_cast<wide>(no_end);
    std::uint64_t from = floor_beyond ? no_end : static_cast<std::uint64_t>(floor);
    std::uint64_t to = stop_beyond ? no_end : static_cast<std::uint64_t>(until);
    bool top = stop_beyond;
    if (floor_beyond) {
        top = false;
        to = from;
    }
    if (!ensure_sample(r)) {
        return false;
    }
    std::uint64_t record = 0, t = 0, end = no_end;
    if (r.records) {
        const auto t0 = static_cast<wide>(r.time_offset);
        std::uint64_t end_time = 0;
        if (!first_at(r, floor - t0, record, t) || (!no_stop && !first_at(r, until - t0, end, end_time))) {
            return false;
        }
    }
    // A record index beyond any file is the end of the file (no limit).
    constexpr std::uint64_t most = (~std::uint64_t{0} - (std::uint64_t{1} << 32)) / kd::dat_record_size;
    const std::uint64_t at = r.data_start + std::min(record, most) * kd::dat_record_size;
    const std::uint64_t limit = end >= most ? no_end : r.data_start + end * kd::dat_record_size;
    if (!r.move_to(at, from, to, limit, top)) {
        return false;
    }
    r.dat.dec.resume_at(t);
    return true;
}

// _sample(fd, stride) -> (records, times): the records of the DAT file open at `fd`, and the
// times, as the decoder gives them (before the header's T0), of records 0, stride, 2*stride,
// ... and of the last record, as little-endian uint64 bytes: the pass behind the time access.
PyObject* reader_sample(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), dat_reader, true, keep), keep, dat_reader.cls);
    if (!held) {
        return nullptr;
    }
    auto& r = static_cast<DatState&>(*held);
    const int fd = static_cast<int>(PyLong_AsLong(c.arg(1)));
    const long long stride_arg = PyLong_AsLongLong(c.arg(2));
    if (PyErr_Occurred()) {
        return nullptr;
    }
    if (stride_arg < 1) {
        PyErr_SetString(PyExc_ValueError, "the stride must be >= 1");
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        fl::raise_os_error(errno, r.path.get());
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t n = size > r.data_start ? (size - r.data_start) / kd::dat_record_size : 0;
    std::vector<std::uint64_t> times;
    if (!sample_times(fd, r.path.get(), r.data_start, n, static_cast<std::uint64_t>(stride_arg), times)) {
        return nullptr;
    }
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(times.size() * 8)));
    if (!bytes) {
        return nullptr;
    }
    auto* out = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
    for (std::size_t i = 0; i < times.size(); ++i) {
        ombrix::kernels::store_le64(out + 8 * i, times[i]);
    }
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(n), bytes.get());
}

const FuncDef reader_sample_def = {
    .name = "_sample",
    .qualname = "DatReader._sample",
    .params =
        {
            {.name = "self"},
            {.name = "fd", .annotation = "int"},
            {.name = "stride", .annotation = "int"},
        },
    .returns = "Tuple[int, bytes]",
    .body = reader_sample,
    .doc = "The exact times of every stride-th record and of the last (the pass behind seek()).\n",
    .line = 69,
};

const char reader_doc[] =
    "DatReader(path, *, sensor_size=None)\n"
    "\n"
    "A DAT file, read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped; seek(t) and the start/stop of chunks(),\n"
    "windows() and read_all() move it in time, by bisection over the records' times (which\n"
    "relies on times that do not go back, as these files' writers make them). The reader is\n"
    "a context manager and closes the file on close(), on leaving the block, or when it is\n"
    "dropped. One thread at a time may use a reader.\n";

#define DAT_SIZE_DOC "    sensor_size: (width, height); overrides the header's Width and Height\n"

const fl::ReaderClass dat_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .positional = 2,
    .open = open_reader,
    .time =
        {
            .move = dat_move,
            .range_doc =
                "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
                "file (None: its start, its end) and gives the events of a full read with start <= t <\n"
                "stop, in file order; it ends at stop (a seek() moves it again). Both ends are found by\n"
                "bisection over the records' times, exact whenever the times do not go back but for the\n"
                "wraps of the 32-bit time, as these files' writers make them: the first one of a reader\n"
                "reads the time of every record once (for its wraps), then a probe reads 32 KiB.\n",
            .seek_doc = "The record is found by bisection over the records' times, as for the ranges of\n"
                        "read_all(). Counts go on from the records read from there.\n",
        },
    .docs =
        {
            .cls = reader_doc,
            .init =
                "Open a DAT file and read its header.\n"
                "\n"
                "Args:\n"
                "    path: the file\n" DAT_SIZE_DOC,
            .format = "The file format: 'dat'.\n",
            .triggers = "External triggers: a DAT file of CD events has none (an empty TRIGGER_DTYPE array).\n",
            .counts =
                "What was counted so far: wraps (of the 32-bit time), dropped_polarity (records whose\n"
                "polarity is neither 0 nor 1), partial_record.\n",
        },
    .methods = {&reader_sample_def},
};

PyObject* read_dat(Call& c) { return fl::read_whole(c.globals, dat_class, open_dat(c.arg(0), c.arg(1))); }

// ---------------------------------------------------------------------------------------------
// The writer

const char writer_capsule[] = "ombrix.io.dat.DatWriter._state";
const char writer_name[] = "DatWriter";

struct DatFile {
    enum class Phase : std::uint8_t { open, closed, failed };

    Ref path;  // as the caller gave it (for error messages)
    std::string target;
    std::uint32_t width = kd::coordinate_limit, height = kd::coordinate_limit;  // the bounds of x and y
    bool has_size = false;
    bool durable = true;
    bool started = false;  // the header is written (at the first events, for its T0)
    kd::Encoder encoder;
    fl::TempFile file;
    std::unique_ptr<fl::FileSink<>> sink;
    Phase phase = Phase::open;
    fl::BusyFlag busy{false};

    ~DatFile() { discard(); }
    void discard() noexcept {
        sink.reset();
        file.discard();
    }
};

// `sensor_size=` of a writer: None, or (width, height) each from 1 to 2^14.
bool writer_size(PyObject* arg, DatFile& w) {
    if (arg == Py_None) {
        return true;
    }
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_TypeError, "sensor_size must be a (width, height) tuple or None, got %R", arg);
        return false;
    }
    long v[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two integers, got %R", arg);
            return false;
        }
        int overflow = 0;
        v[i] = PyLong_AsLongAndOverflow(item, &overflow);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (overflow || v[i] < 1 || v[i] > static_cast<long>(kd::coordinate_limit)) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) with each from 1 to 16384, got %R", arg);
            return false;
        }
    }
    w.width = static_cast<std::uint32_t>(v[0]);
    w.height = static_cast<std::uint32_t>(v[1]);
    w.has_size = true;
    return true;
}

// The header, then the type and size bytes: what both independent writers' files hold, with
// the recording's date, the sensor size when known, and T0 when the times do not start
// within the first 2^32 us.
std::string header_text(const DatFile& w) {
    char date[32] = "1970-01-01 00:00:00";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    }
    std::string text = "% Data file containing CD events\n% Version 2\n% Date ";
    text += date;
    text += "\n";
    if (w.has_size) {
        text += "% Width " + std::to_string(w.width) + "\n% Height " + std::to_string(w.height) + "\n";
    }
    if (w.encoder.t0()) {
        text += "% T0 " + std::to_string(w.encoder.t0()) + "\n";
    }
    text += '\x0c';
    text += '\x08';
    return text;
}

void raise_problem(const kd::Problem& pr, const DatFile& w) {
    const auto v = static_cast<unsigned long long>(pr.value);
    const auto b = static_cast<unsigned long long>(pr.bound);
    switch (pr.fault) {
        case kd::Fault::time_back:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, less than the time %llu before it (times must not decrease)",
                         pr.index, v, b);
            break;
        case kd::Fault::time_gap:
            PyErr_Format(PyExc_ValueError,
                         "t of event %zu is %llu, 2^31 us or more after the time %llu before it: a DAT file's "
                         "32-bit time cannot tell such a gap from a wrap-around",
                         pr.index, v, b);
            break;
        case kd::Fault::x_range:
            PyErr_Format(PyExc_ValueError, "x of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the DAT range ", b - 1);
            break;
        case kd::Fault::y_range:
            PyErr_Format(PyExc_ValueError, "y of event %zu is %llu, outside %s0..%llu", pr.index, v,
                         w.has_size ? "the sensor's " : "the DAT range ", b - 1);
            break;
        case kd::Fault::p_range: PyErr_Format(PyExc_ValueError, "p of event %zu is %llu, not 0 or 1", pr.index, v); break;
        case kd::Fault::none: break;
    }
}

// Opens the temporary file beside `path`.
bool open_writer(DatFile& w, PyObject* path, PyObject* size, PyObject* fsync) {
    if (!writer_size(size, w)) {
        return false;
    }
    const int durable = PyObject_IsTrue(fsync);
    if (durable < 0) {
        return false;
    }
    w.durable = durable != 0;
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    if (!fspath || !PyUnicode_FSConverter(fspath.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    w.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    w.path = Ref::borrow(path);
    const int err = fl::without_lock([&] { return w.file.open(w.target); });
    if (err) {
        fl::raise_target_error(err, w.file.refusal(), path);
        return false;
    }
    w.file.flush_early(w.durable);
    try {
        w.sink = std::make_unique<fl::FileSink<>>(w.file);
    } catch (const std::bad_alloc&) {
        w.discard();
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// What a run without the interpreter lock ended with.
enum class Outcome : std::uint8_t { ok, refused, io_error, no_memory };

// Puts the header into the sink, once, with the T0 of the first time (if any).
bool start(DatFile& w, const std::uint8_t* first) {
    if (w.started) {
        return true;
    }
    if (first) {
        w.encoder = kd::Encoder(kd::Encoder::t0_for(ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(first))));
    }
    const std::string head = header_text(w);
    if (!w.sink->reserve(head.size())) {
        return false;
    }
    std::memcpy(w.sink->cur, head.data(), head.size());
    w.sink->cur += head.size();
    w.started = true;
    return true;
}

// Checks and encodes a batch of packed events. With `whole` the batch is checked first and a
// refused batch writes nothing; otherwise (write_dat, whose file is dropped on any error) each
// piece is checked just before it is encoded, so the records are read from memory once.
Outcome run_batch(DatFile& w, const std::uint8_t* ev, std::size_t n, bool whole, kd::Problem& pr) noexcept {
    constexpr std::size_t piece = std::size_t{1} << 15;
    try {
        if (n && !w.started) {
            // The first time sets T0: check against an encoder of it before anything is written.
            kd::Encoder first(kd::Encoder::t0_for(ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev))));
            pr = first.check(ev, whole ? n : std::min(n, piece), w.width, w.height);
            if (pr.fault != kd::Fault::none) {
                return Outcome::refused;
            }
        } else if (whole) {
            pr = w.encoder.check(ev, n, w.width, w.height);
            if (pr.fault != kd::Fault::none) {
                return Outcome::refused;
            }
        }
        if (n && !start(w, ev)) {
            return Outcome::io_error;
        }
        for (std::size_t c0 = 0; c0 < n; c0 += piece) {
            const std::size_t m = std::min(n - c0, piece);
            const std::uint8_t* chunk = ev + c0 * ombrix::kernels::record_size;
            if (!w.sink->reserve(m * kd::dat_record_size)) {
                return Outcome::io_error;
            }
            auto* to = reinterpret_cast<std::uint8_t*>(w.sink->cur);
            if (whole) {
                w.encoder.encode(chunk, m, to);
            } else if (!w.encoder.encode_checked(chunk, m, w.width, w.height, to)) {
                pr = w.encoder.check(chunk, m, w.width, w.height);
                pr.index += c0;
                return Outcome::refused;
            }
            w.sink->cur += m * kd::dat_record_size;
        }
        return Outcome::ok;
    } catch (const std::bad_alloc&) {
        return Outcome::no_memory;
    }
}

// The fault of a writer copied into a child process by fork(): it writes nothing there.
bool owned_here(DatFile& w) {
    if (w.file.owned()) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "this DatWriter was opened in another process; a copy made by fork() writes nothing");
    return false;
}

// The batches (in events) that write behind their encoding: a few mebibytes of records.
constexpr std::size_t behind_events = std::size_t{1} << 19;

// Writes a batch; a refused one changes nothing, a failed file write fails the writer.
bool write_batch(DatFile& w, PyObject* events, PyObject* triggers, bool whole) {
    fl::InputRecords ev, tr;
    const fl::InputRecords* trp = nullptr;
    if (!fl::records_of(events, false, ev) || !fl::triggers_of(triggers, tr, trp)) {
        return false;
    }
    if (trp && trp->n) {
        PyErr_SetString(PyExc_ValueError, "a DAT file holds no triggers; pass triggers=None");
        return false;
    }
    if (w.phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed DatWriter");
        return false;
    }
    kd::Problem pr;
    const Outcome outcome = fl::without_lock([&] {
        // A large batch has its full buffers written on a second thread while it encodes the
        // next ones; they are all written (or failed) before the call returns.
        w.sink->write_behind(ev.n >= behind_events);
        Outcome o = run_batch(w, reinterpret_cast<const std::uint8_t*>(ev.data), ev.n, whole, pr);
        if (!w.sink->settle() && o == Outcome::ok) {
            o = Outcome::io_error;
        }
        return o;
    });
    switch (outcome) {
        case Outcome::ok: return true;
        case Outcome::refused:
            raise_problem(pr, w);
            if (whole) {
                return false;
            }
            break;
        case Outcome::no_memory: PyErr_NoMemory(); break;
        case Outcome::io_error:
            errno = w.sink->error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
            break;
    }
    w.phase = DatFile::Phase::failed;
    w.discard();
    return false;
}

// Writes what waits, closes the file and renames it onto its target.
bool commit(DatFile& w) {
    int err = 0;
    {
        fl::WithoutLock unlocked;
        if (!start(w, nullptr) || !w.sink->drain()) {
            err = w.sink->error ? w.sink->error : EIO;
        } else {
            err = w.file.commit(w.durable);
        }
    }
    w.sink.reset();
    if (!err) {
        w.phase = DatFile::Phase::closed;
        return true;
    }
    w.phase = DatFile::Phase::failed;
    w.discard();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
    return false;
}

PyObject* write_dat(Call& c) {
    DatFile w;
    if (!open_writer(w, c.arg(0), c.arg(2), c.arg(4)) || !write_batch(w, c.arg(1), c.arg(3), false) || !commit(w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef write_dat_def = {
    .name = "write_dat",
    .qualname = "write_dat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_dat,
    .doc =
        "Write events as a DAT file: the header, the event type and size bytes (0x0c, 8), then\n"
        "one 8-byte record per event.\n"
        "\n"
        "The file is written beside `path` under a temporary name and renamed to `path` when it\n"
        "is complete; on any error nothing is left at `path` (a file already there stays).\n"
        "\n"
        "Times are written modulo 2^32 (the readers unwrap them); when the first time is 2^32 us\n"
        "or more, the header's T0 gives the multiple of 2^32 they count from.\n"
        "\n"
        "Args:\n"
        "    path: The file to write (replaced if it exists; a symlink is followed)\n"
        "    events: Structured array with the EVENT_DTYPE fields, time non-decreasing\n"
        "    sensor_size: (width, height), each from 1 to 16384, written as Width and Height;\n"
        "        None writes neither (x and y must then be below 16384)\n"
        "    triggers: None (a DAT file holds no triggers; an empty array is accepted)\n"
        "    fsync: flush the file and its folder entry to stable storage before returning\n"
        "\n"
        "Raises:\n"
        "    ValueError: time going back, two consecutive times 2^31 us or more apart (which\n"
        "        the 32-bit time cannot tell from a wrap), coordinates outside the sensor,\n"
        "        polarity not 0/1, or triggers given (the message names the index)\n"
        "    OSError: the file could not be written\n",
    .line = 100,
    .positional = 3,
};

// ---------------------------------------------------------------------------------------------
// DatWriter

void writer_capsule_free(PyObject* capsule) {
    delete static_cast<DatFile*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

// The writer of `self`, or nullptr with an error set. `hold` keeps the capsule for the call.
DatFile* writer_state(PyObject* self, Ref& hold) {
    hold = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!hold || !PyCapsule_IsValid(hold.get(), writer_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the DatWriter was not initialised");
        return nullptr;
    }
    return static_cast<DatFile*>(PyCapsule_GetPointer(hold.get(), writer_capsule));
}

PyObject* writer_init(Call& c) {
    auto* w = new (std::nothrow) DatFile;
    if (!w) {
        return PyErr_NoMemory();
    }
    if (!open_writer(*w, c.arg(1), c.arg(2), c.arg(3))) {
        delete w;
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(w, writer_capsule, writer_capsule_free));
    if (!cap) {
        delete w;
        return nullptr;
    }
    if (PyObject* old = PyObject_GetAttrString(c.arg(0), "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            fl::BusyGuard busy(static_cast<DatFile*>(PyCapsule_GetPointer(old, writer_capsule))->busy, writer_name);
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        PyErr_Clear();
    }
    if (PyObject_SetAttrString(c.arg(0), "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "DatWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open a DAT file for writing (a temporary file beside `path`).\n",
    .line = 140,
    .positional = 3,
};

PyObject* writer_write(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy || !owned_here(*w)) {
        return nullptr;
    }
    if (w->phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == DatFile::Phase::closed
                                              ? "write to a closed DatWriter"
                                              : "write to a DatWriter whose file failed; nothing was kept");
        return nullptr;
    }
    if (!write_batch(*w, c.arg(1), c.arg(2), true)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "DatWriter.write",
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

PyObject* writer_close(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    if (w->phase == DatFile::Phase::closed) {
        Py_RETURN_NONE;
    }
    if (!owned_here(*w)) {
        return nullptr;
    }
    if (w->phase == DatFile::Phase::failed) {
        w->phase = DatFile::Phase::closed;
        errno = EIO;
        PyErr_Format(PyExc_OSError, "the file %R was not written: an earlier write failed", w->path.get());
        return nullptr;
    }
    if (!commit(*w)) {
        w->phase = DatFile::Phase::closed;
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "DatWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write what waits, close the file and move it to its path. Closing again does nothing.\n",
    .line = 160,
};

PyObject* writer_enter(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    if (!w) {
        return nullptr;
    }
    if (w->phase != DatFile::Phase::open) {
        PyErr_SetString(PyExc_ValueError, "write to a closed DatWriter");
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "DatWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "DatWriter",
    .body = writer_enter,
    .line = 170,
};

PyObject* writer_exit(Call& c) {
    PyObject* self = c.arg(0);
    if (c.arg(1) == Py_None) {
        Ref done = call_method(self, "close");
        if (!done) {
            return nullptr;
        }
        Py_RETURN_FALSE;
    }
    // An exception left the block: the file is dropped, nothing is left at its path.
    Ref hold;
    DatFile* w = writer_state(self, hold);
    if (!w) {
        return nullptr;
    }
    fl::BusyGuard busy(w->busy, writer_name);
    if (!busy) {
        return nullptr;
    }
    w->discard();
    w->phase = DatFile::Phase::closed;
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "DatWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Close the writer; after an exception the file is removed instead.\n",
    .line = 180,
};

PyObject* writer_closed(Call& c) {
    Ref hold;
    DatFile* w = writer_state(c.arg(0), hold);
    return w ? PyBool_FromLong(w->phase != DatFile::Phase::open) : nullptr;
}

const FuncDef writer_closed_def = {
    .name = "closed",
    .qualname = "DatWriter.closed",
    .params = {{.name = "self"}},
    .returns = "bool",
    .body = writer_closed,
    .doc = "Whether the writer was closed (or its file failed).\n",
    .line = 190,
};

const char writer_doc[] =
    "DatWriter(path, sensor_size=None, *, fsync=True)\n"
    "\n"
    "Write a DAT file batch by batch: a context manager whose write() may be called many times;\n"
    "memory stays in proportion to one batch.\n"
    "\n"
    "The file is written beside `path` under a temporary name and renamed to `path` by a\n"
    "successful close() (after flushing it and its folder entry to stable storage, unless\n"
    "fsync=False). An exception inside the `with` block, or a failed write, removes it, so no\n"
    "partial file is ever left at `path`. A writer that is never closed is dropped the same\n"
    "way; a copy in a child process after fork() writes nothing.\n";

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "The vendor's older DAT event files: a '% key value' header, then 8-byte records.\n"
    "\n"
    "    read_dat: all events of a file\n"
    "    DatReader: a file in chunks or time windows, with its header and counters\n"
    "    write_dat, DatWriter: write events as a DAT file\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n"
    "\n" DAT_RULES_DOC;

bool exec_dat(ModuleBuilder& b) {
    b.statement(5);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_dat_def)) {
        return false;
    }
    if (!fl::define_reader<dat_reader>(b, dat_class)) {
        return false;
    }
    if (!b.def(write_dat_def)) {
        return false;
    }
    b.statement(writer_init_def.line);
    Ref closed = b.property(writer_closed_def);
    Ref init = b.function(writer_init_def);
    Ref write = b.function(writer_write_def);
    Ref close = b.function(writer_close_def);
    Ref enter = b.function(writer_enter_def);
    Ref exit = b.function(writer_exit_def);
    Ref cls = b.make_class(writer_name, writer_doc,
                           {{"__init__", init.get()},
                            {"write", write.get()},
                            {"close", close.get()},
                            {"__enter__", enter.get()},
                            {"__exit__", exit.get()},
                            {"closed", closed.get()}});
    return b.bind(writer_name, std::move(cls));
}

const ModuleSpec spec = {
    .short_name = "dat",
    .full_name = "ombrix.io.dat",
    .source_unit = "src/ombrix/io/dat",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_dat,
};

}  // namespace

PyMODINIT_FUNC PyInit_dat(void) { return ombrix::frame::init_module(spec); }
