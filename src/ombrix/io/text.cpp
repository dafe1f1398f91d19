// ombrix.io.text: CSV and other text files of events, read and written natively. The file
// reads top to bottom like the module's load: record buffers and arrays, the file side (blocks
// of the file, the temporary file of a writer), the arguments, the reader's steps, then
// `read_csv` and `CsvReader`, `write_csv` and `CsvWriter`, and the exec step.
//
// The rows are parsed and formatted by the kernels in kernels/csv.hpp. Like the raw module,
// this one releases the interpreter lock around every read, parse, format and write loop (they
// touch no Python object), and each reader and writer carries a busy flag, so a second thread
// using the same object at the same time gets a RuntimeError instead of racing it.
#include "frame/numpy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/csv.hpp"

namespace {

namespace k = ombrix::kernels;
namespace kc = ombrix::kernels::csv;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

constexpr std::size_t block_bytes = std::size_t{1} << 20;  // one read of the file
// Rows formatted per write of the file: about a MiB of text.
constexpr std::size_t write_rows = 32768;

Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---------------------------------------------------------------------------------------------
// Record buffers and the arrays made from them

// A growable run of packed records from malloc (a large one is a mapping of its own that
// realloc grows and cuts in place).
struct Records {
    std::byte* data = nullptr;
    std::size_t n = 0;    // records held
    std::size_t cap = 0;  // records that fit

    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    Records(Records&& o) noexcept
        : data(std::exchange(o.data, nullptr)), n(std::exchange(o.n, 0)), cap(std::exchange(o.cap, 0)) {}
    Records& operator=(Records&& o) noexcept {
        if (this != &o) {
            std::free(data);
            data = std::exchange(o.data, nullptr);
            n = std::exchange(o.n, 0);
            cap = std::exchange(o.cap, 0);
        }
        return *this;
    }
    ~Records() { std::free(data); }

    std::byte* end() noexcept { return data + n * k::record_size; }
    std::size_t room() const noexcept { return cap - n; }

    // Room for `want` records in all; false when memory is exhausted.
    bool reserve(std::size_t want) noexcept {
        if (want <= cap && data) {
            return true;
        }
        if (want > std::numeric_limits<std::size_t>::max() / 2 / k::record_size) {
            return false;
        }
        void* p = std::realloc(data, want ? want * k::record_size : 1);
        if (!p) {
            return false;
        }
        data = static_cast<std::byte*>(p);
        cap = want;
        return true;
    }
    // Room for at least `more` records after the held ones, growing by half at least.
    bool grow_for(std::size_t more) noexcept {
        if (cap - n >= more && data) {
            return true;
        }
        std::size_t want = n + more;
        if (want < cap + cap / 2) {
            want = cap + cap / 2;
        }
        return reserve(want < 1024 ? 1024 : want);
    }
    // Gives back the memory past the held records.
    void trim() noexcept {
        if (data && n < cap) {
            if (void* p = std::realloc(data, n ? n * k::record_size : 1)) {
                data = static_cast<std::byte*>(p);
                cap = n;
            }
        }
    }
};

void free_records(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, "ombrix.io.text.memory")); }

// The records as an array of EVENT_DTYPE, which takes their memory over. The module's
// EVENT_DTYPE is the packed record; if it was rebound to another record type, the fields are
// assigned to it by name through NumPy.
Ref events_array(PyObject* globals, Records& r) {
    Ref dtype = lookup_global(globals, "EVENT_DTYPE");
    if (!dtype) {
        return {};
    }
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(dtype.get(), &descr)) {
        return {};
    }
    const bool native = native_record(descr);
    if (!native) {
        Py_DECREF(descr);
        Ref packed = record_dtype(globals, {{"t", "<u8"}, {"x", "<u2"}, {"y", "<u2"}, {"p", "u1"}});
        if (!packed || !PyArray_DescrConverter(packed.get(), &descr)) {
            return {};
        }
    }
    r.trim();
    if (!r.data && !r.reserve(0)) {
        Py_DECREF(descr);
        PyErr_NoMemory();
        return {};
    }
    Ref owner = Ref::steal(PyCapsule_New(r.data, "ombrix.io.text.memory", free_records));
    if (!owner) {
        Py_DECREF(descr);
        return {};
    }
    npy_intp dims[1] = {static_cast<npy_intp>(r.n)};
    std::byte* data = std::exchange(r.data, nullptr);
    r.n = r.cap = 0;
    Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));
    if (!array) {
        PyCapsule_SetDestructor(owner.get(), nullptr);
        owner.reset();
        std::free(data);
        return {};
    }
    if (PyArray_SetBaseObject(as_array(array), owner.release()) < 0) {
        return {};
    }
    if (native) {
        return array;
    }
    Ref out = empty_events(globals, static_cast<std::uint64_t>(dims[0]));
    if (!out) {
        return {};
    }
    for (const char* f : {"t", "x", "y", "p"}) {
        Ref key = Ref::steal(PyUnicode_FromString(f));
        Ref column = key ? Ref::steal(PyObject_GetItem(array.get(), key.get())) : Ref();
        if (!column || !set_item(out.get(), f, column.get())) {
            return {};
        }
    }
    return out;
}

// A zero-length array of the trigger record (t <u8, id u1, p u1): text files hold none.
Ref no_triggers(PyObject* globals) {
    Ref dtype = record_dtype(globals, {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}});
    Ref zero = dtype ? Ref::steal(PyLong_FromLong(0)) : Ref();
    return zero ? np_call(globals, "empty", zero.get(), dtype.get()) : Ref();
}

// ---------------------------------------------------------------------------------------------
// The busy flag

// One thread at a time works through a reader or a writer.
class Busy {
public:
    Busy(std::atomic<bool>& flag, const char* what) : flag_(flag) {
        bool expected = false;
        held_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
        if (!held_) {
            PyErr_Format(PyExc_RuntimeError, "%s object is already in use by another thread", what);
        }
    }
    ~Busy() {
        if (held_) {
            flag_.store(false, std::memory_order_release);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    std::atomic<bool>& flag_;
    bool held_;
};

// An object's state held against other threads for the length of a call: false (with the
// error set) when there is no state (its lookup failed) or another thread holds it. `keep` is
// the reference the lookup filled; it moves in here, so another thread that rebinds or deletes
// the attribute while this one runs without the lock cannot free the state.
template <class State>
class Held {
public:
    Held(State* s, Ref& keep, const char* what) : s_(s), keep_(std::move(keep)) {
        if (s_) {
            busy_.emplace(s_->busy, what);
        }
    }
    explicit operator bool() const noexcept { return s_ && *busy_; }
    State* operator->() const noexcept { return s_; }
    State& operator*() const noexcept { return *s_; }

private:
    State* s_;
    Ref keep_;
    std::optional<Busy> busy_;
};

// The native state of `self` (its `_state` capsule), or nullptr with an error set.
template <class State>
State* state_of(PyObject* self, const char* capsule, const char* cls, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), capsule)) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "%s object is not initialised", cls);
        return nullptr;
    }
    auto* s = static_cast<State*>(PyCapsule_GetPointer(cap.get(), capsule));
    keep = std::move(cap);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The file side: blocks of a file being read, the temporary file of one being written

void raise_os_error(int err, PyObject* path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// A file read in blocks, in sequence.
struct Source {
    int fd = -1;
    std::vector<std::byte> buf;
    std::size_t pos = 0;  // the next byte of buf to parse
    std::size_t len = 0;  // the bytes held in buf
    bool eof = false;
    std::uint64_t size = 0;  // of a regular file, else 0
    std::uint64_t offset = 0;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { close(); }

    void close() noexcept {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::vector<std::byte>().swap(buf);
        pos = len = 0;
        eof = true;
    }

    // The bytes not parsed yet: those held and, for a regular file, those still to read.
    std::uint64_t remaining() const noexcept { return (len - pos) + (size > offset ? size - offset : 0); }

    // Reads the next block into buf, after the bytes not parsed yet (moved to the front).
    // Runs without the interpreter lock; returns 0 or the errno of a failed read.
    int refill() noexcept {
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            len -= pos;
            pos = 0;
        }
        while (len < buf.size()) {
            const ssize_t r = ::read(fd, buf.data() + len, buf.size() - len);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (r == 0) {
                eof = true;
                break;
            }
            len += static_cast<std::size_t>(r);
            offset += static_cast<std::uint64_t>(r);
        }
        return 0;
    }
};

// Opens `path` (str, bytes or os.PathLike) for reading, with the interpreter lock released
// while the system opens it.
bool open_source(PyObject* path, PyObject* shown, Source& src) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return false;
    }
    Ref name = Ref::steal(encoded);
    const char* cpath = PyBytes_AS_STRING(name.get());
    int fd;
    int err = 0;
    std::uint64_t size = 0;
    Py_BEGIN_ALLOW_THREADS do { fd = ::open(cpath, O_RDONLY | O_CLOEXEC); }
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
    } else {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            fd = -1;
            err = EISDIR;
        } else if (S_ISREG(st.st_mode)) {
            size = static_cast<std::uint64_t>(st.st_size);
        }
    }
    Py_END_ALLOW_THREADS if (fd < 0) {
        raise_os_error(err, shown);
        return false;
    }
    src.fd = fd;
    src.size = size;
    try {
        src.buf.resize(block_bytes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// A file written under a temporary name beside its target and renamed onto it when complete.
struct TempFile {
    Ref path;            // the target as the caller gave it (for messages)
    std::string target;  // file-system encoded
    std::string temp;
    int fd = -1;

    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Closes and removes the temporary file, if one is open.
    void discard() noexcept {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ::unlink(temp.c_str());
        }
    }

    // Writes all `n` bytes; runs without the interpreter lock. Returns 0 or an errno.
    int write_all(const char* p, std::size_t n) noexcept {
        while (n) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }
};

// ".<name>.<16 hex digits>.tmp" in the target's folder.
std::string temp_name_for(const std::string& target, std::uint64_t nonce) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char tail[40];
    std::snprintf(tail, sizeof tail, ".%016llx.tmp", static_cast<unsigned long long>(nonce));
    return dir + "." + base + tail;
}

bool open_temp(PyObject* path, TempFile& f) {
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    if (!fspath || !PyUnicode_FSConverter(fspath.get(), &encoded)) {
        return false;
    }
    Ref bytes = Ref::steal(encoded);
    f.target.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    f.path = std::move(fspath);
    std::random_device rd;
    int fd = -1;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t nonce = (std::uint64_t{rd()} << 32) ^ rd();
        f.temp = temp_name_for(f.target, nonce);
        fd = ::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            break;
        }
    }
    err = errno;
    Py_END_ALLOW_THREADS if (fd < 0) {
        raise_os_error(err, f.path.get());
        return false;
    }
    f.fd = fd;
    return true;
}

// Closes the temporary file and renames it onto the target; on failure it is removed and
// OSError raised.
bool commit_temp(TempFile& f) {
    int err = 0;
    Py_BEGIN_ALLOW_THREADS const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        err = errno;
    } else if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
        err = errno;
    }
    if (err) {
        ::unlink(f.temp.c_str());
    }
    Py_END_ALLOW_THREADS if (err) {
        raise_os_error(err, f.path.get());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Arguments

// `separator=`: None (detected), ',', ' ' or '\t'; 0 for None.
bool separator_argument(PyObject* arg, char& out) {
    out = 0;
    if (arg == Py_None) {
        return true;
    }
    if (PyUnicode_Check(arg) && PyUnicode_GET_LENGTH(arg) == 1) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(arg, 0);
        if (c == ',' || c == ' ' || c == '\t') {
            out = static_cast<char>(c);
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "separator must be ',', ' ' or '\\t', got %R", arg);
    return false;
}

// `columns=`: None, or a sequence of column names in file order, joined with commas.
bool columns_argument(PyObject* arg, std::string& out) {
    out.clear();
    if (arg == Py_None) {
        return true;
    }
    if (PyUnicode_Check(arg) || PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "columns must be a sequence of column names, got %R", arg);
        return false;
    }
    Ref seq = Ref::steal(PySequence_Fast(arg, "columns must be a sequence of column names"));
    if (!seq) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n == 0 || n > static_cast<Py_ssize_t>(kc::max_columns)) {
        PyErr_Format(PyExc_ValueError, "columns must name from 1 to %d columns, got %zd",
                     static_cast<int>(kc::max_columns), n);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        Py_ssize_t len = 0;
        const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
        if (!s) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "columns must be a sequence of column names, got %R", arg);
            }
            return false;
        }
        const std::string_view v(s, static_cast<std::size_t>(len));
        if (v.find_first_of(",\r\n") != std::string_view::npos) {
            PyErr_Format(PyExc_ValueError, "a column name holds a comma or a line end: %R", name);
            return false;
        }
        if (i) {
            out.push_back(',');
        }
        out.append(v);
    }
    return true;
}

// `sensor_size=`: None, or (width, height) of ints from 1 to 65536; width and height 0 for
// None.
bool sensor_size_argument(PyObject* arg, std::uint32_t& width, std::uint32_t& height) {
    width = height = 0;
    if (arg == Py_None) {
        return true;
    }
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_TypeError, "sensor_size must be a tuple (width, height), got %R", arg);
        return false;
    }
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two integers, got %R", arg);
            return false;
        }
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (overflow || v[i] < 1 || v[i] > 65536) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) with each from 1 to 65536, got %R", arg);
            return false;
        }
    }
    width = static_cast<std::uint32_t>(v[0]);
    height = static_cast<std::uint32_t>(v[1]);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The reader's state and its steps

const char reader_capsule[] = "ombrix.io.text.CsvReader state";

struct ReaderState {
    std::atomic<bool> busy{false};
    bool closed = false;
    bool finished = false;  // the parser has had the end of the file
    Source src;
    kc::Parser parser;
    Ref path;         // as os.fspath gave it, for messages
    Ref header;       // dict
    Ref sensor_size;  // tuple or None
    // Records parsed and not handed out yet (windows() reads ahead of its window).
    Records pending;
    std::size_t pending_pos = 0;

    void close() noexcept {
        closed = true;
        src.close();
    }
};

void destroy_reader(PyObject* capsule) {
    delete static_cast<ReaderState*>(PyCapsule_GetPointer(capsule, reader_capsule));
}

ReaderState* reader_state(PyObject* self, bool need_open, Ref& keep) {
    ReaderState* s = state_of<ReaderState>(self, reader_capsule, "CsvReader", keep);
    if (s && need_open && s->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed CsvReader");
        keep.reset();
        return nullptr;
    }
    return s;
}

const char* fault_reason(const kc::Parser& p, char (&buf)[64]) {
    switch (p.fault()) {
        case kc::Fault::columns:
            std::snprintf(buf, sizeof buf, "expected %zu columns, found %zu", p.layout().ncols, p.fault_found());
            return buf;
        case kc::Fault::t_syntax: return "t is not an integer count of microseconds";
        case kc::Fault::t_range: return "t is beyond 2**64-1 microseconds";
        case kc::Fault::x_syntax: return "x is not an integer";
        case kc::Fault::x_range: return "x is beyond 65535";
        case kc::Fault::y_syntax: return "y is not an integer";
        case kc::Fault::y_range: return "y is beyond 65535";
        case kc::Fault::p_value: return "p is not 0, 1, -1, true or false";
        case kc::Fault::too_long: return "the line is longer than 65536 bytes";
        case kc::Fault::none: break;
    }
    return "no fault";
}

// The ValueError of the parser's bad row: "'x.csv', line 7: x is beyond 65535: '1,70000,2,1'".
void raise_bad_row(const ReaderState& s) {
    char buf[64];
    const char* reason = fault_reason(s.parser, buf);
    Ref text = str(s.parser.fault_text());
    if (!text) {
        return;
    }
    PyErr_Format(PyExc_ValueError, "%R, line %llu: %s: %R", s.path.get(),
                 static_cast<unsigned long long>(s.parser.fault_line()), reason, text.get());
}

// What a step without the interpreter lock reports: 0, no memory, or an errno.
constexpr int step_ok = 0;
constexpr int step_no_memory = -1;

// One step of filling `out` towards `want` records: the pending records first, then the bytes
// held, then a block read. With `grow` the buffer grows as needed; without, the step stops
// when it is full. Sets `done` when `out` holds `want` records, the file has ended or a row is
// bad. Runs without the interpreter lock.
int pull_step(ReaderState& s, Records& out, std::size_t want, bool grow, bool& done) noexcept {
    try {
        if (s.pending_pos < s.pending.n) {
            std::size_t take = s.pending.n - s.pending_pos;
            if (take > want - out.n) {
                take = want - out.n;
            }
            if (grow && !out.grow_for(take)) {
                return step_no_memory;
            }
            if (take > out.room()) {
                take = out.room();
            }
            std::memcpy(out.end(), s.pending.data + s.pending_pos * k::record_size, take * k::record_size);
            out.n += take;
            s.pending_pos += take;
            if (s.pending_pos == s.pending.n) {
                s.pending.n = s.pending_pos = 0;
            }
        }
        for (int rounds = 0; rounds < 2 && out.n < want && !s.finished; ++rounds) {
            if (s.src.pos == s.src.len) {
                if (s.src.eof) {
                    if (grow && !out.grow_for(1)) {
                        return step_no_memory;
                    }
                    if (out.room() == 0) {
                        break;
                    }
                    out.n += s.parser.finish(out.end(), 1);
                    s.finished = true;
                    break;
                }
                if (const int err = s.src.refill()) {
                    return err;
                }
                continue;
            }
            // Each record takes at least 8 bytes of text with its line end.
            std::size_t most = (s.src.len - s.src.pos) / 8 + 1;
            if (most > want - out.n) {
                most = want - out.n;
            }
            if (grow && !out.grow_for(most)) {
                return step_no_memory;
            }
            std::size_t cap = out.room();
            if (cap > want - out.n) {
                cap = want - out.n;
            }
            std::size_t consumed = 0;
            out.n += s.parser.feed(s.src.buf.data() + s.src.pos, s.src.len - s.src.pos, out.end(), cap, consumed);
            s.src.pos += consumed;
            if (s.parser.fault() != kc::Fault::none) {
                break;
            }
            if (out.room() == 0 && !grow) {
                break;
            }
        }
        done = out.n >= want || s.finished || s.parser.fault() != kc::Fault::none || (!grow && out.room() == 0);
        return step_ok;
    } catch (const std::bad_alloc&) {
        return step_no_memory;
    }
}

// Fills `out` towards `want` records, a block at a time with the interpreter lock released;
// between blocks, signal handlers run (Ctrl-C stops a long read). A bad row raises its
// ValueError.
bool pull(ReaderState& s, Records& out, std::size_t want, bool grow) {
    for (;;) {
        bool done = false;
        int rc;
        Py_BEGIN_ALLOW_THREADS rc = pull_step(s, out, want, grow, done);
        Py_END_ALLOW_THREADS if (rc == step_no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (rc != step_ok) {
            raise_os_error(rc, s.path.get());
            return false;
        }
        if (s.parser.fault() != kc::Fault::none) {
            raise_bad_row(s);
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

// The records the rest of the file can hold at most: a row takes at least 8 bytes with its
// line end (the last may lack it), and the pending ones.
std::size_t most_records(const ReaderState& s) {
    const std::uint64_t rows = s.src.remaining() / 8 + 1 + (s.pending.n - s.pending_pos);
    return rows > std::numeric_limits<std::size_t>::max() / 2 / k::record_size
               ? std::numeric_limits<std::size_t>::max() / 2 / k::record_size
               : static_cast<std::size_t>(rows);
}

// The rest of the file as one record buffer, reserved at once for the most records the file
// can hold (only the pages written are ever touched, and the rest is given back).
bool read_rest(ReaderState& s, Records& out) {
    if (!out.reserve(s.src.size ? most_records(s) : 65536)) {
        PyErr_NoMemory();
        return false;
    }
    return pull(s, out, std::numeric_limits<std::size_t>::max(), true);
}

// Reads the first line (up to its LF, at most max_line bytes and a CR) and the header it is or
// the first row; sets up the parser. Raises ValueError for an empty file or a bad header.
bool read_first_line(ReaderState& s, char sep, const std::string& names, kc::Header& head) {
    int err = 0;
    Py_BEGIN_ALLOW_THREADS err = s.src.refill();
    Py_END_ALLOW_THREADS if (err) {
        raise_os_error(err, s.path.get());
        return false;
    }
    const std::byte* b = s.src.buf.data();
    std::size_t start = 0;
    // A byte-order mark (as some spreadsheets write) is not part of the first name.
    if (s.src.len >= 3 && b[0] == std::byte{0xEF} && b[1] == std::byte{0xBB} && b[2] == std::byte{0xBF}) {
        start = 3;
    }
    if (s.src.len == start) {
        PyErr_Format(PyExc_ValueError, "%R: the file is empty (no header row and no event row)", s.path.get());
        return false;
    }
    const auto* text = reinterpret_cast<const char*>(b + start);
    const std::size_t held = s.src.len - start;
    const auto* lf = static_cast<const char*>(std::memchr(text, '\n', held));
    std::size_t line_len = lf ? static_cast<std::size_t>(lf - text) : held;
    if (!lf && !s.src.eof) {
        line_len = held;  // the block is full and the line is longer still
    }
    if (line_len && text[line_len - 1] == '\r') {
        --line_len;
    }
    if (line_len > kc::max_line) {
        PyErr_Format(PyExc_ValueError, "%R, line 1: the line is longer than 65536 bytes", s.path.get());
        return false;
    }
    const std::string_view line(text, line_len);
    head = kc::read_header(line, sep, names);
    switch (head.fault) {
        case kc::HeaderFault::none: break;
        case kc::HeaderFault::missing: {
            const char* forms = head.column == 't'   ? "t, timestamp or ts"
                                : head.column == 'p' ? "p, polarity or on"
                                : head.column == 'x' ? "x"
                                                     : "y";
            if (names.empty()) {
                PyErr_Format(PyExc_ValueError, "%R: the header row names no %c column (%s): %R", s.path.get(),
                             head.column, forms, str(line).get());
            } else {
                PyErr_Format(PyExc_ValueError, "columns names no %c column (%s)", head.column, forms);
            }
            return false;
        }
        case kc::HeaderFault::twice:
            PyErr_Format(PyExc_ValueError, "%R: the %s names the %c column twice", s.path.get(),
                         names.empty() ? "header row" : "columns argument", head.column);
            return false;
        case kc::HeaderFault::too_many:
            PyErr_Format(PyExc_ValueError, "%R: the first line has more than %d columns", s.path.get(),
                         static_cast<int>(kc::max_columns));
            return false;
        case kc::HeaderFault::bad_size:
            PyErr_Format(PyExc_ValueError, "%R: the header row gives %c a sensor size that is not from 1 to 65536: %R",
                         s.path.get(), head.column, str(line).get());
            return false;
        case kc::HeaderFault::not_a_row:
            PyErr_Format(PyExc_ValueError,
                         "%R: line 1 is neither a header row naming the columns t, x, y and p nor an event row: %R",
                         s.path.get(), str(line.substr(0, kc::fault_text_bytes)).get());
            return false;
    }
    s.src.pos = start;
    std::uint64_t first_line = 1;
    if (head.present) {
        s.src.pos = start + (lf ? static_cast<std::size_t>(lf - text) + 1 : held);
        first_line = 2;
        Ref value = str(line);
        if (!value || PyDict_SetItemString(s.header.get(), "columns", value.get()) < 0) {
            return false;
        }
    }
    s.parser = kc::Parser(head.layout, first_line);
    return true;
}

// Opens the file, reads its first line and settles the columns and the sensor size. Returns the
// state capsule.
Ref open_reader(PyObject* path, PyObject* sep_arg, PyObject* columns_arg, PyObject* size_arg) {
    char sep = 0;
    std::string names;
    std::uint32_t width = 0, height = 0;
    if (!separator_argument(sep_arg, sep) || !columns_argument(columns_arg, names) ||
        !sensor_size_argument(size_arg, width, height)) {
        return {};
    }
    Ref shown = Ref::steal(PyOS_FSPath(path));
    if (!shown) {
        return {};
    }
    auto* s = new (std::nothrow) ReaderState();
    if (!s) {
        PyErr_NoMemory();
        return {};
    }
    Ref cap = Ref::steal(PyCapsule_New(s, reader_capsule, destroy_reader));
    if (!cap) {
        delete s;
        return {};
    }
    s->path = std::move(shown);
    s->header = Ref::steal(PyDict_New());
    kc::Header head;
    if (!s->header || !open_source(path, s->path.get(), s->src) || !read_first_line(*s, sep, names, head)) {
        return {};
    }
    if (!width && head.width && head.height) {
        width = head.width;
        height = head.height;
    }
    s->sensor_size = width ? Ref::steal(Py_BuildValue("(II)", width, height)) : Ref::borrow(Py_None);
    if (!s->sensor_size) {
        return {};
    }
    return cap;
}

// ---------------------------------------------------------------------------------------------
// read_csv and CsvReader

#define CSV_OPTIONS_DOC                                                                          \
    "    separator: ',', ' ' or '\\t'; None detects it from the first line (a comma, else a\n"   \
    "        tab, else a space). Blanks around a comma-separated field are ignored; with a\n"     \
    "        space or a tab, any run of blanks separates fields.\n"                              \
    "    columns: the names of the file's columns in order, in place of a header row (a\n"     \
    "        first line that is not an event row is then skipped)\n"                             \
    "    sensor_size: (width, height); overrides the header's x@W and y@H\n"

#define CSV_RULES_DOC                                                                              \
    "The first line is a header row naming the columns (t, timestamp or ts; x; y; p,\n"            \
    "polarity or on; any case, quoted or not, in any order; other columns are ignored), or\n"      \
    "the first event row, and the columns are then t, x, y, p (any further ones ignored).\n"       \
    "A header of the form t,x@W,y@H,on gives the sensor size (W, H). Lines end with LF or\n"        \
    "CRLF; blank lines are skipped and counted. t is an integer count of microseconds (a\n"        \
    "row with a fractional or negative time is a bad row); x and y are integers from 0 to\n"       \
    "65535; p is 0 or 1, -1 or 1, or true or false in any case. A bad row raises a\n"              \
    "ValueError giving its line number and text.\n"

PyObject* read_csv(Call& c) {
    Ref cap = open_reader(c.arg(0), c.arg(1), c.arg(2), c.arg(3));
    if (!cap) {
        return nullptr;
    }
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    Records out;
    const bool ok = read_rest(*s, out);
    s->close();
    return ok ? events_array(c.globals, out).release() : nullptr;
}

const FuncDef read_csv_def = {
    .name = "read_csv",
    .qualname = "read_csv",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "separator", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "columns", .annotation = "Optional[Sequence[str]]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_csv,
    .doc =
        "Read all events of a CSV or other text file of events.\n"
        "\n"
        "The rows are parsed natively, the file read in blocks with the interpreter lock\n"
        "released. Nothing is returned when a row is bad.\n"
        "\n" CSV_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n" CSV_OPTIONS_DOC
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is empty, its header misses a column, or a row is bad\n",
    .line = 20,
    .positional = 1,
};

PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    // A second __init__ on an object in use waits for nobody: it is refused.
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, reader_capsule)) {
            auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(old, reader_capsule));
            Busy busy(s->busy, "CsvReader");
            if (!busy) {
                return nullptr;
            }
            s->close();
        }
    } else {
        PyErr_Clear();
    }
    Ref cap = open_reader(c.arg(1), c.arg(2), c.arg(3), c.arg(4));
    if (!cap || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_init_def = {
    .name = "__init__",
    .qualname = "CsvReader.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "separator", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "columns", .annotation = "Optional[Sequence[str]]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .body = reader_init,
    .doc =
        "Open a CSV or other text file of events and read its first line.\n"
        "\n"
        "Args:\n"
        "    path: the file\n" CSV_OPTIONS_DOC
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is empty or its header misses a column\n",
    .line = 60,
    .positional = 2,
};

PyObject* reader_close(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "CsvReader");
    if (!s) {
        return nullptr;
    }
    s->close();
    Py_RETURN_NONE;
}

const FuncDef reader_close_def = {
    .name = "close",
    .qualname = "CsvReader.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = reader_close,
    .doc = "Close the file. Closing a closed reader does nothing; the header and sensor size stay\nreadable.\n",
    .line = 80,
};

PyObject* reader_enter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef reader_enter_def = {
    .name = "__enter__",
    .qualname = "CsvReader.__enter__",
    .params = {{.name = "self"}},
    .returns = "CsvReader",
    .body = reader_enter,
    .doc = "The reader itself.\n",
    .line = 85,
};

PyObject* reader_exit(Call& c) {
    Ref done = Ref::steal(reader_close(c));
    if (!done) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_exit_def = {
    .name = "__exit__",
    .qualname = "CsvReader.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "None",
    .body = reader_exit,
    .doc = "Close the file.\n",
    .line = 90,
};

PyObject* reader_read_all(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "CsvReader");
    if (!s) {
        return nullptr;
    }
    Records out;
    if (!read_rest(*s, out)) {
        return nullptr;
    }
    return events_array(c.globals, out).release();
}

const FuncDef reader_read_all_def = {
    .name = "read_all",
    .qualname = "CsvReader.read_all",
    .params = {{.name = "self"}},
    .returns = "np.ndarray",
    .body = reader_read_all,
    .doc =
        "The events of the rest of the file, as one array; nothing is returned when a row is\n"
        "bad. Memory is the result and one read block.\n",
    .line = 100,
};

// The body of chunks(): arrays of exactly n events, the last one possibly shorter.
class Chunks final : public GenBody {
public:
    Chunks(const Call& c, std::size_t n) : self_(Ref::borrow(c.arg(0))), globals_(c.globals), n_(n) {}

    PyObject* resume() override {
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "CsvReader");
        if (!s) {
            return nullptr;
        }
        // Room for the records the rest of the file can hold, at most n: a large n on a short
        // file allocates what the file can give.
        std::size_t want = s->src.size ? most_records(*s) : 65536;
        if (want > n_) {
            want = n_;
        }
        Records out;
        if (!out.reserve(want)) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (!pull(*s, out, n_, true)) {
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

private:
    Ref self_;
    PyObject* globals_;  // borrowed: the generator holds its function, which holds them
    std::size_t n_;
};

PyObject* reader_chunks(Call& c) {
    std::int64_t n = 0;
    if (!to_int64(c.arg(1), n) || !at_least(c.arg(1), 1, "n_events")) {
        return nullptr;
    }
    if (static_cast<std::uint64_t>(n) > (std::numeric_limits<std::size_t>::max() / 2) / k::record_size) {
        PyErr_Format(PyExc_ValueError, "n_events is too large, got %S", c.arg(1));
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, static_cast<std::size_t>(n)));
}

const FuncDef reader_chunks_def = {
    .name = "chunks",
    .qualname = "CsvReader.chunks",
    .params =
        {
            {.name = "self"},
            {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_chunks,
    .doc =
        "Yield the events of the rest of the file in arrays of exactly n_events events; only the\n"
        "last may be shorter. A bad row raises its ValueError at the chunk that holds it. Memory\n"
        "is the chunk being filled and one read block.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If n_events is below 1, or a row is bad\n",
    .line = 110,
};

PyObject* reader_iter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, 1000000));
}

const FuncDef reader_iter_def = {
    .name = "__iter__",
    .qualname = "CsvReader.__iter__",
    .params = {{.name = "self"}},
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_iter,
    .doc = "Iterating the reader is chunks() with its default chunk size.\n",
    .line = 120,
};

// The body of windows(): one array per window [k*dt, (k+1)*dt) of absolute time, from the
// window of the first event to the window of the last, empty windows included. An event
// that comes out of order (earlier than its window) goes into the window being filled.
class Windows final : public GenBody {
public:
    Windows(const Call& c, std::uint64_t dt) : self_(Ref::borrow(c.arg(0))), globals_(c.globals), dt_(dt) {}

    PyObject* resume() override {
        if (done_) {
            return nullptr;
        }
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "CsvReader");
        if (!s) {
            return nullptr;
        }
        for (;;) {
            if (s->pending_pos == s->pending.n) {
                Records batch;
                if (!batch.reserve(batch_records)) {
                    PyErr_NoMemory();
                    return nullptr;
                }
                if (!pull(*s, batch, batch_records, false)) {
                    return nullptr;
                }
                if (batch.n == 0) {
                    done_ = true;
                    if (!started_) {
                        return nullptr;  // no event at all: no window
                    }
                    return events_array(globals_, window_).release();
                }
                s->pending = std::move(batch);
                s->pending_pos = 0;
            }
            const std::byte* recs = s->pending.data;
            std::size_t i = s->pending_pos;
            if (!started_) {
                started_ = true;
                k_ = k::load_le64(recs + i * k::record_size) / dt_;
            }
            std::uint64_t end = 0;  // the window's end; none when it is past the 64-bit range
            if (__builtin_mul_overflow(k_ + 1, dt_, &end)) {
                i = s->pending.n;
            }
            while (i < s->pending.n && k::load_le64(recs + i * k::record_size) < end) {
                ++i;
            }
            const std::size_t take = i - s->pending_pos;
            if (take) {
                if (!window_.grow_for(take)) {
                    PyErr_NoMemory();
                    return nullptr;
                }
                std::memcpy(window_.end(), recs + s->pending_pos * k::record_size, take * k::record_size);
                window_.n += take;
                s->pending_pos = i;
            }
            if (i < s->pending.n) {
                // The next event lies beyond this window: the window is complete.
                ++k_;
                Records out = std::move(window_);
                return events_array(globals_, out).release();
            }
            s->pending.n = s->pending_pos = 0;
        }
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        return 0;
    }

private:
    static constexpr std::size_t batch_records = 65536;
    Ref self_;
    PyObject* globals_;
    std::uint64_t dt_;
    std::uint64_t k_ = 0;
    bool started_ = false;
    bool done_ = false;
    Records window_;
};

PyObject* reader_windows(Call& c) {
    std::int64_t dt = 0;
    if (!to_int64(c.arg(1), dt) || !at_least(c.arg(1), 1, "delta_t")) {
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Windows>(c, static_cast<std::uint64_t>(dt)));
}

const FuncDef reader_windows_def = {
    .name = "windows",
    .qualname = "CsvReader.windows",
    .params =
        {
            {.name = "self"},
            {.name = "delta_t", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_windows,
    .doc =
        "Yield one array per time window [k*delta_t, (k+1)*delta_t) of absolute time (us), from\n"
        "the window of the first event to the window of the last, empty windows included. An\n"
        "event earlier than the window being filled (out of order in the file) goes into that\n"
        "window.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If delta_t is below 1, or a row is bad\n",
    .line = 130,
};

PyObject* reader_format(Call& c) {
    Ref keep;
    if (!reader_state(c.arg(0), false, keep)) {
        return nullptr;
    }
    return PyUnicode_FromString("csv");
}
PyObject* reader_sensor_size(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? Py_NewRef(s->sensor_size.get()) : nullptr;
}
PyObject* reader_header(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? PyDict_Copy(s->header.get()) : nullptr;
}
PyObject* reader_closed(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? Py_NewRef(s->closed ? Py_True : Py_False) : nullptr;
}
PyObject* reader_triggers(Call& c) {
    Ref keep;
    if (!reader_state(c.arg(0), false, keep)) {
        return nullptr;
    }
    return no_triggers(c.globals).release();
}
PyObject* reader_counts(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "CsvReader");
    if (!s) {
        return nullptr;
    }
    return Py_BuildValue("{sK}", "blank_lines", static_cast<unsigned long long>(s->parser.blank_lines()));
}

#define GETTER(var, name_, qual, doc_, ret, body_, line_) \
    const FuncDef var = {.name = name_,                   \
                         .qualname = qual,                \
                         .params = {{.name = "self"}},    \
                         .returns = ret,                  \
                         .body = body_,                   \
                         .doc = doc_,                     \
                         .line = line_};

GETTER(reader_format_def, "format", "CsvReader.format", "The file format: 'csv'.\n", "str", reader_format, 140)
GETTER(reader_sensor_size_def, "sensor_size", "CsvReader.sensor_size",
       "(width, height) of the sensor, or None when neither the header (x@W, y@H) nor the call\n"
       "gives it.\n",
       "Optional[Tuple[int, int]]", reader_sensor_size, 141)
GETTER(reader_header_def, "header", "CsvReader.header",
       "The header row as 'columns' (a new dict; empty for a file without one).\n", "Dict[str, str]", reader_header,
       142)
GETTER(reader_closed_def, "closed", "CsvReader.closed", "Whether the file is closed.\n", "bool", reader_closed, 143)
GETTER(reader_triggers_def, "triggers", "CsvReader.triggers",
       "External triggers (TRIGGER_DTYPE: t, id, p): text files hold none, so always empty.\n", "np.ndarray",
       reader_triggers, 144)
GETTER(reader_counts_def, "counts", "CsvReader.counts", "What was skipped so far: blank_lines.\n", "Dict[str, int]",
       reader_counts, 145)

const char reader_doc[] =
    "CsvReader(path, *, separator=None, columns=None, sensor_size=None)\n"
    "\n"
    "A CSV or other text file of events, read natively.\n"
    "\n"
    "The file is opened and its first line read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped. The reader is a context manager and closes\n"
    "the file on close(), on leaving the block, or when it is dropped. One thread at a time\n"
    "may use a reader; several readers parse in parallel threads.\n"
    "\n" CSV_RULES_DOC;

// ---------------------------------------------------------------------------------------------
// Writing: the events of a batch, checked

// The packed records of one batch, viewed in place or converted, checked against the sensor.
struct Batch {
    Ref array;                     // keeps the viewed memory alive
    std::vector<std::byte> owned;  // converted records, when the layout was another
    const std::byte* data = nullptr;
    std::size_t n = 0;
};

// Checks one batch and gives its packed records; false with ValueError or TypeError set.
bool batch_of(PyObject* globals, PyObject* obj, std::uint32_t width, std::uint32_t height, Batch& out) {
    if (!PyArray_Check(obj) || !PyDataType_HASFIELDS(PyArray_DESCR(as_array(obj)))) {
        PyErr_Format(PyExc_TypeError, "events must be a structured array with the fields t, x, y and p, got %s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyArrayObject* a = as_array(obj);
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "events must be one-dimensional, got %d dimensions", PyArray_NDIM(a));
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    out.n = n;
    if (native_record(PyArray_DESCR(a)) && (n < 2 || PyArray_STRIDE(a, 0) == 13)) {
        out.array = Ref::borrow(obj);
        out.data = static_cast<const std::byte*>(PyArray_DATA(a));
    } else {
        static const char* const names[4] = {"t", "x", "y", "p"};
        Ref cols[4];
        bool is_signed[4] = {};
        Ref contiguous = np_function(globals, "ascontiguousarray");
        if (!contiguous) {
            return false;
        }
        for (int f = 0; f < 4; ++f) {
            Ref key = Ref::steal(PyUnicode_FromString(names[f]));
            Ref field = key ? Ref::steal(PyObject_GetItem(obj, key.get())) : Ref();
            if (!field) {
                return false;
            }
            PyArray_Descr* d = PyArray_DESCR(as_array(field.get()));
            if (!PyDataType_ISINTEGER(d) && !PyDataType_ISBOOL(d)) {
                PyErr_Format(PyExc_TypeError, "field '%s' of events must hold integers, got %S", names[f],
                             reinterpret_cast<PyObject*>(d));
                return false;
            }
            is_signed[f] = !(f == 0 && PyDataType_ISUNSIGNED(d));
            Ref type = Ref::steal(PyUnicode_FromString(is_signed[f] ? "<i8" : "<u8"));
            cols[f] = type ? call(contiguous.get(), {field.get()}, {{"dtype", type.get()}}) : Ref();
            if (!cols[f]) {
                return false;
            }
        }
        try {
            out.owned.resize(n * k::record_size);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        const auto* t = static_cast<const std::int64_t*>(PyArray_DATA(as_array(cols[0])));
        for (std::size_t i = 0; i < n; ++i) {
            if (is_signed[0] && t[i] < 0) {
                PyErr_Format(PyExc_ValueError, "t of event %zu is %lld, which is negative", i,
                             static_cast<long long>(t[i]));
                return false;
            }
            std::int64_t v[4];
            for (int f = 1; f < 4; ++f) {
                v[f] = static_cast<const std::int64_t*>(PyArray_DATA(as_array(cols[f])))[i];
                if (v[f] < 0 || v[f] > (f == 3 ? 0xFF : 0xFFFF)) {
                    if (f == 3) {
                        PyErr_Format(PyExc_ValueError, "p of event %zu is %lld, not 0 or 1", i,
                                     static_cast<long long>(v[f]));
                    } else {
                        PyErr_Format(PyExc_ValueError, "%s of event %zu is %lld, which no sensor holds", names[f], i,
                                     static_cast<long long>(v[f]));
                    }
                    return false;
                }
            }
            k::store_record(out.owned.data() + i * k::record_size, static_cast<std::uint64_t>(t[i]),
                            static_cast<std::uint16_t>(v[1]), static_cast<std::uint16_t>(v[2]),
                            static_cast<std::uint8_t>(v[3]));
        }
        out.data = out.owned.data();
    }
    // The checks of the packed records: p is 0 or 1, x and y lie on the sensor.
    std::size_t bad = n;
    int what = 0;
    Py_BEGIN_ALLOW_THREADS for (std::size_t i = 0; i < n; ++i) {
        const std::byte* r = out.data + i * k::record_size;
        if (static_cast<std::uint8_t>(r[12]) > 1) {
            bad = i;
            what = 3;
            break;
        }
        if (width && (k::load_le16(r + 8) >= width || k::load_le16(r + 10) >= height)) {
            bad = i;
            what = k::load_le16(r + 8) >= width ? 1 : 2;
            break;
        }
    }
    Py_END_ALLOW_THREADS if (bad < n) {
        const std::byte* r = out.data + bad * k::record_size;
        if (what == 3) {
            PyErr_Format(PyExc_ValueError, "p of event %zu is %u, not 0 or 1", bad, static_cast<unsigned>(r[12]));
        } else {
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

const char writer_capsule[] = "ombrix.io.text.CsvWriter state";

struct WriterState {
    std::atomic<bool> busy{false};
    enum class Phase : std::uint8_t { open, closed, failed } phase = Phase::open;
    TempFile file;
    std::uint32_t width = 0, height = 0;
    std::vector<char> text;  // rows formatted, on their way to the file
};

void destroy_writer(PyObject* capsule) {
    delete static_cast<WriterState*>(PyCapsule_GetPointer(capsule, writer_capsule));
}

// Opens the temporary file and writes the header row.
bool open_writer(WriterState& w, PyObject* path, PyObject* size_arg) {
    if (!sensor_size_argument(size_arg, w.width, w.height)) {
        return false;
    }
    try {
        w.text.resize(write_rows * kc::max_row_bytes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    if (!open_temp(path, w.file)) {
        return false;
    }
    static const char head[] = "t,x,y,p\n";
    int err;
    Py_BEGIN_ALLOW_THREADS err = w.file.write_all(head, sizeof head - 1);
    Py_END_ALLOW_THREADS if (err) {
        raise_os_error(err, w.file.path.get());
        w.file.discard();
        w.phase = WriterState::Phase::failed;
        return false;
    }
    return true;
}

// Checks a batch (refused whole on a bad event), then formats and writes its rows.
bool write_batch(PyObject* globals, WriterState& w, PyObject* events, PyObject* triggers) {
    Batch b;
    if (!no_triggers_given(triggers) || !batch_of(globals, events, w.width, w.height, b)) {
        return false;
    }
    int err = 0;
    Py_BEGIN_ALLOW_THREADS for (std::size_t at = 0; at < b.n && !err;) {
        const std::size_t take = b.n - at < write_rows ? b.n - at : write_rows;
        const std::size_t bytes = kc::format_rows(b.data + at * k::record_size, take, w.text.data());
        err = w.file.write_all(w.text.data(), bytes);
        at += take;
    }
    Py_END_ALLOW_THREADS if (err) {
        raise_os_error(err, w.file.path.get());
        w.file.discard();
        w.phase = WriterState::Phase::failed;
        return false;
    }
    return true;
}

PyObject* write_csv(Call& c) {
    WriterState w;
    if (!open_writer(w, c.arg(0), c.arg(2)) || !write_batch(c.globals, w, c.arg(1), c.arg(3)) ||
        !commit_temp(w.file)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef write_csv_def = {
    .name = "write_csv",
    .qualname = "write_csv",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = write_csv,
    .doc =
        "Write events as a CSV file: a header row 't,x,y,p', then one row of integers per\n"
        "event (t in microseconds), lines ending with LF.\n"
        "\n"
        "The file is written beside `path` under a temporary name and renamed to `path` when it\n"
        "is complete; on any error nothing is left at `path`.\n"
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    events: a structured array with integer fields t, x, y and p (EVENT_DTYPE, or\n"
        "        any other that converts without loss)\n"
        "    sensor_size: (width, height); the events are checked to lie on it (the file does\n"
        "        not hold it)\n"
        "    triggers: None or an empty array (text files hold no triggers)\n"
        "\n"
        "Raises:\n"
        "    ValueError: p not 0 or 1, coordinates outside the sensor, negative times, or\n"
        "        triggers given\n"
        "    OSError: If the file cannot be written\n",
    .line = 200,
    .positional = 3,
};

WriterState* writer_state(PyObject* self, Ref& keep) {
    return state_of<WriterState>(self, writer_capsule, "CsvWriter", keep);
}

PyObject* writer_init(Call& c) {
    PyObject* self = c.arg(0);
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            auto* w = static_cast<WriterState*>(PyCapsule_GetPointer(old, writer_capsule));
            Busy busy(w->busy, "CsvWriter");
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        PyErr_Clear();
    }
    auto* w = new (std::nothrow) WriterState();
    if (!w) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(w, writer_capsule, destroy_writer));
    if (!cap) {
        delete w;
        return nullptr;
    }
    if (!open_writer(*w, c.arg(1), c.arg(2)) || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "CsvWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .body = writer_init,
    .doc = "Open a CSV file for writing (a temporary file beside `path`) and write its header row.\n",
    .line = 220,
};

PyObject* writer_write(Call& c) {
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), keep), keep, "CsvWriter");
    if (!w) {
        return nullptr;
    }
    if (w->phase != WriterState::Phase::open) {
        PyErr_SetString(PyExc_ValueError, w->phase == WriterState::Phase::closed
                                              ? "write to a closed CsvWriter"
                                              : "write to a CsvWriter whose file failed");
        return nullptr;
    }
    if (!write_batch(c.globals, *w, c.arg(1), c.arg(2))) {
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

PyObject* writer_close(Call& c) {
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), keep), keep, "CsvWriter");
    if (!w) {
        return nullptr;
    }
    if (w->phase != WriterState::Phase::open) {
        Py_RETURN_NONE;
    }
    const bool ok = commit_temp(w->file);
    w->phase = ok ? WriterState::Phase::closed : WriterState::Phase::failed;
    std::vector<char>().swap(w->text);
    if (!ok) {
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
    if (c.arg(1) == Py_None) {
        Ref done = Ref::steal(writer_close(c));
        if (!done) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), keep), keep, "CsvWriter");
    if (!w) {
        return nullptr;
    }
    w->file.discard();
    if (w->phase == WriterState::Phase::open) {
        w->phase = WriterState::Phase::failed;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "CsvWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "None",
    .body = writer_exit,
    .doc = "Close the file; when the block raised, drop it instead.\n",
    .line = 250,
};

PyObject* writer_closed(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), keep);
    return w ? Py_NewRef(w->phase != WriterState::Phase::open ? Py_True : Py_False) : nullptr;
}

GETTER(writer_closed_def, "closed", "CsvWriter.closed", "Whether the writer is closed (finished or failed).\n",
       "bool", writer_closed, 260)

#undef GETTER

const char writer_doc[] =
    "CsvWriter(path, sensor_size=None)\n"
    "\n"
    "A CSV file of events being written: the header row 't,x,y,p', then one row of integers\n"
    "per event. The file is written beside `path` under a temporary name and renamed to\n"
    "`path` by close() or on leaving the block; a block left by an exception, or a writer\n"
    "dropped unclosed, leaves nothing at `path`. One thread at a time may use a writer.\n";

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "CSV and other text files of events, read and written natively.\n"
    "\n"
    "    read_csv: all events of a file\n"
    "    CsvReader: a file in chunks or time windows\n"
    "    write_csv: events to a file\n"
    "    CsvWriter: a file written in batches\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "\n" CSV_RULES_DOC;

bool exec_text(ModuleBuilder& b) {
    if (!b.def(read_csv_def)) {
        return false;
    }
    b.statement(60);
    {
        Ref init = b.function(reader_init_def);
        Ref close = b.function(reader_close_def);
        Ref enter = b.function(reader_enter_def);
        Ref exit = b.function(reader_exit_def);
        Ref read_all = b.function(reader_read_all_def);
        Ref chunks = b.function(reader_chunks_def);
        Ref iter = b.function(reader_iter_def);
        Ref windows = b.function(reader_windows_def);
        Ref format = b.property(reader_format_def);
        Ref sensor_size = b.property(reader_sensor_size_def);
        Ref header = b.property(reader_header_def);
        Ref closed = b.property(reader_closed_def);
        Ref triggers = b.property(reader_triggers_def);
        Ref counts = b.property(reader_counts_def);
        Ref cls = b.make_class("CsvReader", reader_doc,
                               {{"__init__", init.get()},
                                {"close", close.get()},
                                {"__enter__", enter.get()},
                                {"__exit__", exit.get()},
                                {"read_all", read_all.get()},
                                {"chunks", chunks.get()},
                                {"__iter__", iter.get()},
                                {"windows", windows.get()},
                                {"format", format.get()},
                                {"sensor_size", sensor_size.get()},
                                {"header", header.get()},
                                {"closed", closed.get()},
                                {"triggers", triggers.get()},
                                {"counts", counts.get()}});
        if (!b.bind("CsvReader", std::move(cls))) {
            return false;
        }
    }
    if (!b.def(write_csv_def)) {
        return false;
    }
    b.statement(220);
    Ref init = b.function(writer_init_def);
    Ref write = b.function(writer_write_def);
    Ref close = b.function(writer_close_def);
    Ref enter = b.function(writer_enter_def);
    Ref exit = b.function(writer_exit_def);
    Ref closed = b.property(writer_closed_def);
    Ref cls = b.make_class("CsvWriter", writer_doc,
                           {{"__init__", init.get()},
                            {"write", write.get()},
                            {"close", close.get()},
                            {"__enter__", enter.get()},
                            {"__exit__", exit.get()},
                            {"closed", closed.get()}});
    return b.bind("CsvWriter", std::move(cls));
}

const ModuleSpec spec = {
    .short_name = "text",
    .full_name = "ombrix.io.text",
    .source_unit = "src/ombrix/io/text",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Sequence", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_text,
};

}  // namespace

PyMODINIT_FUNC PyInit_text(void) { return ombrix::frame::init_module(spec); }
