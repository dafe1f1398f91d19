// ombrix.io.raw: vendor RAW recordings (a text header, then EVT 2.0, 2.1 or 3.0 words) read
// natively into event arrays. The file reads top to bottom like the module's load: record
// buffers and arrays, the file side (header, blocks), the reader's decoding steps, then
// `read_raw`, `RawReader` and `EvtDecoder`, and the exec step. The writer half of the module
// lives in raw_write.cpp and is defined at the end of the exec step.
//
// Unlike the five core modules, this one releases the interpreter lock around every read and
// decode loop (they touch no Python object). Each reader and decoder object carries a busy
// flag, so a second thread using the same object at the same time gets a RuntimeError instead
// of racing it.
#include "frame/numpy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/evt_full.hpp"
#include "raw_write.hpp"

namespace {

namespace k = ombrix::kernels::raw;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

constexpr std::size_t block_bytes = std::size_t{1} << 20;   // one read of the file
constexpr std::size_t header_limit = std::size_t{1} << 20;  // the binary data starts within this
// Chunks of at least this many events span several blocks: their reads get a read ahead.
constexpr std::size_t ahead_chunk = std::size_t{1} << 18;

// ---------------------------------------------------------------------------------------------
// Record buffers and the arrays made from them

// Faults in the pages of a mapped result from a helper thread, a few MiB ahead of the decoder,
// so the decoder's stores do not wait for the system to supply fresh pages (on some machines
// that costs as much as the decoding). The helper faults a page in by writing a byte to it, as
// the decoder would, which several threads of a process can do at once (asking the system to
// populate a range serialises them). The two never write the same memory at once: the result
// is handed out in steps, each claimed by one of them (the helper claims the next step when
// it is less than `lead` bytes ahead of what the decoder has written; the decoder claims the
// steps it reaches before the helper does), and the decoder writes into a step the helper
// claimed only once the helper has released it. The resident memory stays the result plus
// `lead`.
class Prefaulter {
public:
    Prefaulter() = default;
    Prefaulter(const Prefaulter&) = delete;
    Prefaulter& operator=(const Prefaulter&) = delete;
    ~Prefaulter() { stop(); }

    // Starts on `bytes` bytes at `base`; the decoder has written (and so owns) the first `from`.
    // A restart after the result moved (grown in place or not) keeps what was claimed.
    void start(std::uint8_t* base, std::size_t bytes, std::size_t from) noexcept {
        stop();
        base_ = base;
        bytes_ = bytes;
        if (claimed_.load(std::memory_order_relaxed) < from) {
            claimed_.store(from, std::memory_order_relaxed);
        }
        raise(released_, claimed_.load(std::memory_order_relaxed));  // the helper's steps are done
        own_to_ = 0;
        stop_.store(false, std::memory_order_relaxed);
        try {
            thread_ = std::thread([this] { run(); });
            running_ = true;
        } catch (...) {
            // no thread: the decoder faults its pages itself
        }
    }
    // Once the result is faulted in, the first `bytes` bytes at `base` (the memory of the next
    // result, which nobody else touches meanwhile) are too; set before start.
    void then(std::uint8_t* base, std::size_t bytes) noexcept {
        then_base_ = base;
        then_bytes_ = bytes;
    }
    // The bytes of the result written so far.
    void progress(std::size_t written) noexcept { written_.store(written, std::memory_order_relaxed); }
    void stop() noexcept {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) {
            thread_.join();
        }
        running_ = false;
    }

    // For the decoder: the end of the bytes it may write, at least `need` (at most the
    // result's size). Steps the helper has not claimed up to `need` are claimed for the
    // decoder; a step the helper is faulting in is waited for.
    std::size_t writable(std::size_t need) noexcept {
        if (!running_) {
            return std::numeric_limits<std::size_t>::max();
        }
        if (need > bytes_) {
            need = bytes_;
        }
        for (;;) {
            const std::size_t done = released_.load(std::memory_order_acquire);
            if (own_to_ && done >= own_from_) {
                raise(released_, own_to_);  // the step after the helper's is the decoder's own
                own_to_ = 0;
                continue;
            }
            if (need <= done) {
                return done;
            }
            std::size_t claimed = claimed_.load(std::memory_order_acquire);
            if (claimed > done) {
                // The helper is faulting in [done, claimed): rather than wait idle, the decoder
                // faults in the step after it, once, and then waits.
                if (!own_to_ && claimed < bytes_) {
                    const std::size_t to = bytes_ - claimed < step ? bytes_ : claimed + step;
                    if (claimed_.compare_exchange_strong(claimed, to, std::memory_order_acq_rel)) {
                        touch(base_ + claimed, to - claimed);
                        own_from_ = claimed;
                        own_to_ = to;
                    }
                    continue;
                }
                std::this_thread::yield();
                continue;
            }
            std::size_t to = (need + step - 1) / step * step;
            if (to > bytes_) {
                to = bytes_;
            }
            if (claimed_.compare_exchange_weak(claimed, to, std::memory_order_acq_rel)) {
                raise(released_, to);
                return to;
            }
        }
    }

private:
    static constexpr std::size_t step = std::size_t{2} << 20;
    static constexpr std::size_t lead = std::size_t{8} << 20;

    static void raise(std::atomic<std::size_t>& a, std::size_t v) noexcept {
        std::size_t cur = a.load(std::memory_order_relaxed);
        while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_release)) {
        }
    }

    static void touch(std::uint8_t* p, std::size_t n) noexcept {
        for (std::size_t at = 0; at < n; at += 4096) {
            p[at] = 0;
        }
    }

    void run() noexcept {
        while (!stop_.load(std::memory_order_relaxed)) {
            std::size_t claimed = claimed_.load(std::memory_order_acquire);
            if (claimed >= bytes_) {
                break;
            }
            if (claimed >= written_.load(std::memory_order_relaxed) + lead) {
                struct timespec pause = {0, 50000};
                ::nanosleep(&pause, nullptr);
                continue;
            }
            const std::size_t to = bytes_ - claimed < step ? bytes_ : claimed + step;
            if (!claimed_.compare_exchange_weak(claimed, to, std::memory_order_acq_rel)) {
                continue;  // the decoder claimed it
            }
            touch(base_ + claimed, to - claimed);
            raise(released_, to);
        }
        for (std::size_t at = 0; at < then_bytes_ && !stop_.load(std::memory_order_relaxed); at += step) {
            touch(then_base_ + at, then_bytes_ - at < step ? then_bytes_ - at : step);
        }
    }

    std::thread thread_;
    bool running_ = false;  // the decoder's side: the helper runs
    // The decoder's side: a step it claimed and faulted in while the helper was faulting in the
    // one before, released when that one is.
    std::size_t own_from_ = 0;
    std::size_t own_to_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> claimed_{0};   // the result's bytes claimed by the helper or the decoder
    std::atomic<std::size_t> released_{0};  // the bytes the decoder may write
    std::uint8_t* base_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint8_t* then_base_ = nullptr;
    std::size_t then_bytes_ = 0;

public:
    // How much of the next result is faulted in ahead: the first pages the decoder writes.
    static constexpr std::size_t next_bytes = lead;
};

// A growable run of packed records in memory of its own, with the record slack the kernels
// need after the last record. Small buffers come from malloc. A buffer made `mappable` that
// grows past a few MiB moves to its own anonymous mapping with transparent huge pages asked
// for: a result of hundreds of MiB then costs a few hundred page faults instead of tens of
// thousands, grows in place (mremap) and is cut to size without a copy.
struct Records {
    std::uint8_t* data = nullptr;
    std::size_t n = 0;    // records held
    std::size_t cap = 0;  // records that fit
    std::size_t item = k::record_size;
    std::size_t bytes = 0;  // bytes allocated
    bool mapped = false;    // data is a mapping of `bytes` bytes, else from malloc
    bool mappable = false;
    Prefaulter* prefault = nullptr;  // faulting the mapping in ahead, if any

    static constexpr std::size_t map_threshold = std::size_t{8} << 20;
    static constexpr std::size_t huge_page = std::size_t{2} << 20;

    Records() = default;
    explicit Records(std::size_t item_size, bool may_map = false) : item(item_size), mappable(may_map) {}
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    Records(Records&& o) noexcept { take(o); }
    Records& operator=(Records&& o) noexcept {
        if (this != &o) {
            release_memory();
            take(o);
        }
        return *this;
    }
    ~Records() { release_memory(); }

    std::uint8_t* end() noexcept { return data + n * item; }

    // Makes room for `want` records in all; false when memory is exhausted.
    bool reserve(std::size_t want) noexcept {
        if (want <= cap && data) {
            return true;
        }
        if (want > (std::numeric_limits<std::size_t>::max() / 2 - k::record_slack) / item) {
            return false;
        }
        const std::size_t need = want * item + k::record_slack;
        if (mapped || (mappable && need >= map_threshold)) {
            return reserve_mapped(need);
        }
        void* p = std::realloc(data, need);
        if (!p) {
            return false;
        }
        data = static_cast<std::uint8_t*>(p);
        bytes = need;
        cap = want;
        return true;
    }
    // Room for at least `more` records after the held ones, growing by half at least.
    bool grow_for(std::size_t more) noexcept {
        if (cap - n >= more && data) {
            return true;
        }
        std::size_t want = cap + cap / 2;
        if (want < n + more) {
            want = n + more;
        }
        if (want < 1024) {
            want = 1024;
        }
        return reserve(want);
    }
    // Cuts the memory to the records held.
    void trim() noexcept {
        if (!data || n == cap) {
            return;
        }
        const std::size_t need = n * item + k::record_slack;
        if (mapped) {
            const std::size_t keep = (need + 4095) & ~std::size_t{4095};
            if (keep < bytes && ::mremap(data, bytes, keep, 0) != MAP_FAILED) {
                bytes = keep;
                cap = (bytes - k::record_slack) / item;
            }
        } else if (void* p = std::realloc(data, need)) {
            data = static_cast<std::uint8_t*>(p);
            bytes = need;
            cap = n;
        }
    }

    // Frees memory of either kind.
    static void free_memory(void* p, std::size_t size, bool was_mapped) noexcept {
        if (was_mapped) {
            ::munmap(p, size);
        } else {
            std::free(p);
        }
    }

private:
    void take(Records& o) noexcept {
        data = std::exchange(o.data, nullptr);
        n = std::exchange(o.n, 0);
        cap = std::exchange(o.cap, 0);
        bytes = std::exchange(o.bytes, 0);
        mapped = std::exchange(o.mapped, false);
        item = o.item;
        mappable = o.mappable;
    }
    void release_memory() noexcept {
        if (data) {
            free_memory(data, bytes, mapped);
        }
        data = nullptr;
        n = cap = bytes = 0;
        mapped = false;
    }
    bool reserve_mapped(std::size_t need) noexcept {
        const std::size_t size = (need + huge_page - 1) & ~(huge_page - 1);
        void* p;
        if (prefault) {
            prefault->stop();  // it must not touch the old place of a moving mapping
        }
        if (mapped) {
            p = ::mremap(data, bytes, size, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) {
                return false;
            }
        } else {
            // Map a huge page more and cut the ends, so the mapping starts on a huge page.
            void* raw = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) {
                return false;
            }
            const auto at = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = (at + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
            if (aligned > at) {
                ::munmap(raw, aligned - at);
            }
            if (aligned + size < at + size + huge_page) {
                ::munmap(reinterpret_cast<void*>(aligned + size), at + size + huge_page - (aligned + size));
            }
            p = reinterpret_cast<void*>(aligned);
            if (data) {
                std::memcpy(p, data, n * item);
                std::free(data);
            }
        }
#ifdef MADV_HUGEPAGE
        ::madvise(p, size, MADV_HUGEPAGE);
#endif
        data = static_cast<std::uint8_t*>(p);
        bytes = size;
        mapped = true;
        cap = (size - k::record_slack) / item;
        if (prefault) {
            prefault->start(data, bytes, n * item);
        }
        return true;
    }
};

// The memory an array took over from a record buffer.
struct Owned {
    void* data;
    std::size_t bytes;
    bool mapped;
};

void free_owned(PyObject* capsule) {
    auto* o = static_cast<Owned*>(PyCapsule_GetPointer(capsule, "ombrix.io.raw.memory"));
    if (o) {
        Records::free_memory(o->data, o->bytes, o->mapped);
        delete o;
    }
}

struct FieldSpec {
    const char* name;
    const char* type;
    int size;
    Py_ssize_t offset;
};
constexpr FieldSpec event_fields[] = {{"t", "<u8", 8, 0}, {"x", "<u2", 2, 8}, {"y", "<u2", 2, 10}, {"p", "u1", 1, 12}};
constexpr FieldSpec trigger_fields[] = {{"t", "<u8", 8, 0}, {"id", "u1", 1, 8}, {"p", "u1", 1, 9}};

template <std::size_t N>
bool has_layout(PyArray_Descr* d, const FieldSpec (&spec)[N], std::size_t item) {
    if (!PyDataType_HASFIELDS(d) || PyDataType_HASSUBARRAY(d) ||
        PyDataType_ELSIZE(d) != static_cast<Py_ssize_t>(item) ||
        PyTuple_GET_SIZE(PyDataType_NAMES(d)) != static_cast<Py_ssize_t>(N)) {
        return false;
    }
    for (const FieldSpec& f : spec) {
        if (!field_is(d, f.name, static_cast<std::size_t>(f.size), static_cast<std::size_t>(f.offset))) {
            return false;
        }
    }
    return true;
}

// The packed record type of `spec`, made afresh.
template <std::size_t N>
PyArray_Descr* packed_descr(const FieldSpec (&spec)[N]) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (const FieldSpec& f : spec) {
        Ref entry = Ref::steal(Py_BuildValue("(ss)", f.name, f.type));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) {
            return nullptr;
        }
    }
    PyArray_Descr* d = nullptr;
    return PyArray_DescrConverter(list.get(), &d) ? d : nullptr;
}

// A one-dimensional array over the records' memory, which it takes over. `descr` is stolen.
Ref wrap_records(Records& r, PyArray_Descr* descr) {
    r.trim();
    if (!r.data && !r.reserve(0)) {
        Py_DECREF(descr);
        PyErr_NoMemory();
        return {};
    }
    const npy_intp n = static_cast<npy_intp>(r.n);
    std::uint8_t* data = r.data;
    auto* owned = new (std::nothrow) Owned{data, r.bytes, r.mapped};
    Ref owner = owned ? Ref::steal(PyCapsule_New(owned, "ombrix.io.raw.memory", free_owned)) : Ref();
    if (!owner) {
        delete owned;
        Py_DECREF(descr);
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return {};
    }
    r.data = nullptr;
    r.n = r.cap = r.bytes = 0;
    r.mapped = false;
    npy_intp dims[1] = {n};
    Ref array = Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));
    if (!array || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        return {};
    }
    return array;
}

// The records as an array of the module's current record type `dtype_name` (EVENT_DTYPE or
// TRIGGER_DTYPE). The packed layout is taken over as it is; any other record type gets the
// fields assigned by name through NumPy.
template <std::size_t N>
Ref records_array(PyObject* globals, const char* dtype_name, const FieldSpec (&spec)[N], Records& r) {
    Ref np = lookup_global(globals, "np");
    Ref dtype = np ? lookup_global(globals, dtype_name) : Ref();
    if (!dtype) {
        return {};
    }
    PyArray_Descr* want = nullptr;
    if (!PyArray_DescrConverter(dtype.get(), &want)) {
        return {};
    }
    if (r.item == k::record_size ? native_record(want) : has_layout(want, spec, r.item)) {
        return wrap_records(r, want);
    }
    Py_DECREF(want);
    PyArray_Descr* packed = packed_descr(spec);
    Ref native = packed ? wrap_records(r, packed) : Ref();
    Ref empty = native ? getattr(np.get(), "empty") : Ref();
    Ref count = empty ? Ref::steal(PyLong_FromSsize_t(PyArray_DIM(reinterpret_cast<PyArrayObject*>(native.get()), 0)))
                      : Ref();
    Ref out = count ? call(empty.get(), {count.get()}, {{"dtype", dtype.get()}}) : Ref();
    if (!out) {
        return {};
    }
    for (const FieldSpec& f : spec) {
        Ref key = str(f.name);
        Ref column = key ? Ref::steal(PyObject_GetItem(native.get(), key.get())) : Ref();
        if (!column || !set_item(out.get(), f.name, column.get())) {
            return {};
        }
    }
    return out;
}

Ref events_array(PyObject* globals, Records& r) { return records_array(globals, "EVENT_DTYPE", event_fields, r); }

Ref triggers_array(PyObject* globals, const std::vector<k::Trigger>& triggers) {
    Records r(10);
    if (!r.reserve(triggers.size())) {
        PyErr_NoMemory();
        return {};
    }
    for (const k::Trigger& t : triggers) {
        std::uint8_t* q = r.end();
        for (int i = 0; i < 8; ++i) {
            q[i] = static_cast<std::uint8_t>(t.t >> (8 * i));
        }
        q[8] = t.id;
        q[9] = t.p;
        ++r.n;
    }
    return records_array(globals, "TRIGGER_DTYPE", trigger_fields, r);
}

Ref counts_dict(const k::Counts& c) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) {
        return {};
    }
    const std::pair<const char*, std::uint64_t> items[] = {
        {"dropped_before_time_high", c.before_time_high},
        {"dropped_unknown_base", c.unknown_base},
        {"dropped_glitch", c.glitch_dropped},
        {"glitches", c.glitches},
        {"wraps", c.wraps},
        {"time_falls", c.time_falls},
        {"reserved_words", c.reserved},
        {"others_words", c.others},
        {"continued_words", c.continued},
        {"partial_word", c.partial_word},
    };
    for (const auto& [name, value] : items) {
        Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
        if (!v || PyDict_SetItemString(d.get(), name, v.get()) < 0) {
            return {};
        }
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Arguments shared by the reader and the decoder

// A format name: the header tokens (EVT2, EVT21, EVT2.1, EVT3) and the names of this module
// (evt2, evt2.1, evt3), with or without ".0", in any case.
bool parse_format(std::string_view s, k::Format& out) {
    std::string low;
    for (char ch : s) {
        low.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    }
    if (low == "evt2" || low == "evt2.0") {
        out = k::Format::Evt2;
    } else if (low == "evt21" || low == "evt2.1") {
        out = k::Format::Evt21;
    } else if (low == "evt3" || low == "evt3.0") {
        out = k::Format::Evt3;
    } else {
        return false;
    }
    return true;
}

const char* format_name(k::Format f) {
    switch (f) {
        case k::Format::Evt2: return "evt2";
        case k::Format::Evt21: return "evt2.1";
        case k::Format::Evt3: break;
    }
    return "evt3";
}

void raise_unknown_format(const char* what, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "unknown %s %R; the supported formats are 'evt2', 'evt2.1' and 'evt3'", what, value);
}

// `format=` of a call: None (nothing chosen) or a format name.
bool format_argument(PyObject* arg, bool& given, k::Format& out) {
    given = false;
    if (arg == Py_None) {
        return true;
    }
    if (!PyUnicode_CheckExact(arg)) {
        raise_arg_type("format", "str", arg);
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(arg, &len);
    if (!s) {
        return false;
    }
    if (!parse_format(std::string_view(s, static_cast<std::size_t>(len)), out)) {
        raise_unknown_format("RAW format", arg);
        return false;
    }
    given = true;
    return true;
}

// The bool-or-None `evt21_halves=`: -1 for None (detect), else 0 or 1.
bool halves_argument(PyObject* arg, int& out) {
    if (arg == Py_None) {
        out = -1;
        return true;
    }
    if (!PyBool_Check(arg)) {
        raise_arg_type("evt21_halves", "bool", arg);
        return false;
    }
    out = arg == Py_True ? 1 : 0;
    return true;
}

// `sensor_size=`: None, or a tuple of two positive ints, returned as a new (width, height).
bool sensor_size_argument(PyObject* arg, Ref& out) {
    if (arg == Py_None) {
        out = Ref::borrow(Py_None);
        return true;
    }
    if (!PyTuple_Check(arg)) {
        raise_arg_type("sensor_size", "tuple", arg);
        return false;
    }
    if (PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_ValueError, "sensor_size must be a (width, height) pair, got %R", arg);
        return false;
    }
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two ints, got %R", arg);
            return false;
        }
        v[i] = PyLong_AsLongLong(item);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (v[i] < 1 || v[i] > 65536) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be two positive sizes up to 65536, got %R", arg);
            return false;
        }
    }
    out = Ref::steal(Py_BuildValue("(LL)", v[0], v[1]));
    return bool(out);
}

// The object-level busy flag: one thread at a time decodes through an object.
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
    std::optional<Busy> busy_;
};

// ---------------------------------------------------------------------------------------------
// The file side: blocks of the file and the header

class ReadAhead;

struct Source {
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::size_t pos = 0;  // next unread byte in buf
    std::size_t end = 0;  // bytes held in buf
    bool eof = false;
    // A regular file is read at the source's own offset (the bytes read and held so far), so
    // a read ahead in flight does not move it, and a child process after a fork continues
    // from where the source stands; other files (pipes) are read in sequence.
    bool positioned = false;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> spare;  // the block a read ahead reads into
    ReadAhead* ahead = nullptr;       // reading the next block on a helper thread, if any

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    Source(Source&& o) noexcept
        : fd(std::exchange(o.fd, -1)),
          buf(std::move(o.buf)),
          pos(o.pos),
          end(o.end),
          eof(o.eof),
          positioned(o.positioned),
          offset(o.offset),
          spare(std::move(o.spare)) {}
    ~Source() { close(); }

    void close() noexcept {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::vector<std::uint8_t>().swap(buf);
        std::vector<std::uint8_t>().swap(spare);
        pos = end = 0;
        eof = true;
    }

    std::size_t held() const noexcept { return end - pos; }

    // Makes more bytes held: with a read ahead running, the block it read; otherwise the
    // unread bytes move to the front and the file is read until the buffer is full or the
    // file ends. Runs without the interpreter lock. Returns 0 or the errno of a failed read;
    // the bytes read before a failure are kept.
    int refill() noexcept;

    int read_here() noexcept {
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        std::size_t got = 0;
        bool at_end = false;
        const int err = read_at(buf.data() + end, buf.size() - end, offset, got, at_end);
        end += got;
        offset += got;
        if (at_end) {
            eof = true;
        }
        return err;
    }

    // Reads at `p` the bytes of the file from `at` (or the next ones, for a file read in
    // sequence) until `n` are read or the file ends, which sets `at_end`; sets `got`. Touches
    // no member but the descriptor. Returns 0 or the errno of a failed read.
    int read_at(std::uint8_t* p, std::size_t n, std::uint64_t at, std::size_t& got, bool& at_end) const noexcept {
        got = 0;
        at_end = false;
        while (got < n) {
            const ssize_t r = positioned ? ::pread(fd, p + got, n - got, static_cast<off_t>(at + got))
                                         : ::read(fd, p + got, n - got);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (r == 0) {
                at_end = true;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        return 0;
    }
};

// A helper thread that reads the next block of the file while the decoder works on the
// bytes before it, so the decoder does not wait for the copy out of the system's file cache.
// A reader starts one with its first long read (read_all, windows, a large chunk) and keeps
// it until the end of the file or until it closes. One block is read ahead at a time, at the
// source's offset, which moves on only when the decoder takes the block. Where no thread can
// be started, the source reads for itself; in a child process after a fork (where the
// helper does not exist) too, from the source's offset.
class ReadAhead {
public:
    // A block is read after `head` bytes of room for the source's unread bytes (the part of
    // a word left at the end of the block before: the decoder asks for more only then),
    // which move there when it is taken.
    static constexpr std::size_t head = 64;
    static constexpr std::size_t room = head + block_bytes;  // the size of either buffer

    explicit ReadAhead(Source& src) noexcept : src_(src) {
        if (src.fd < 0 || src.eof) {
            return;
        }
        try {
            // Both buffers hold a block after `head` bytes: taking a block never needs memory.
            if (src.buf.size() < room) {
                src.buf.resize(room);
            }
            if (src.spare.size() < room) {
                src.spare.resize(room);
            }
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return;  // no helper: the source reads for itself
        }
        src.ahead = this;
        ask();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Ends the helper, which happens only at the end of the file (where no block is being
    // read) or when the reader closes: a block being read is waited for and dropped.
    ~ReadAhead() {
        if (!thread_.joinable()) {
            return;
        }
        if (asked_) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return done_; });
        }
        src_.ahead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The process the helper runs in.
    pid_t pid() const noexcept { return pid_; }

    // The source's refill while the helper runs.
    int refill() noexcept {
        if (::getpid() != pid_) {
            src_.ahead = nullptr;  // forked: the helper stayed in the parent
            return src_.read_here();
        }
        if (!asked_) {
            ask();
        }
        const int err = wait_and_keep();
        if (!err && !src_.eof) {
            ask();
        }
        return err;
    }

private:
    // Waits for the block asked for and puts it after the source's unread bytes: these move
    // into the free head before the block and the buffers trade places; more than a head of
    // them (which the decoder does not leave) would have the block copied after them.
    int wait_and_keep() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return done_; });
        }
        asked_ = false;
        Source& s = src_;
        const std::size_t left = s.held();
        if (left <= head) {
            std::memcpy(s.spare.data() + head - left, s.buf.data() + s.pos, left);
            s.buf.swap(s.spare);
            s.pos = head - left;
            s.end = head + got_;
        } else {
            try {
                std::memmove(s.buf.data(), s.buf.data() + s.pos, left);
                s.pos = 0;
                s.end = left;
                if (s.buf.size() < left + got_) {
                    s.buf.resize(left + got_);
                }
            } catch (...) {
                return ENOMEM;  // the block is read again at the next refill
            }
            std::memcpy(s.buf.data() + left, s.spare.data() + head, got_);
            s.end = left + got_;
        }
        s.offset += got_;
        if (at_end_) {
            s.eof = true;
        }
        return err_;
    }

    void ask() noexcept {
        asked_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            at_ = src_.offset;
            done_ = false;
            go_ = true;
        }
        wake_.notify_all();
    }

    // The helper: reads a block into the spare buffer each time one is asked for. The source
    // is not read by anyone else meanwhile, and none of its fields change (the block's size
    // and end are passed back).
    void run() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || go_; });
            if (quit_) {
                return;
            }
            go_ = false;
            const std::uint64_t at = at_;
            lock.unlock();
            std::size_t got = 0;
            bool at_end = false;
            const int err = src_.read_at(src_.spare.data() + head, block_bytes, at, got, at_end);
            lock.lock();
            got_ = got;
            at_end_ = at_end;
            err_ = err;
            done_ = true;
            wake_.notify_all();
        }
    }

    Source& src_;
    const pid_t pid_ = ::getpid();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;  // the decoder's side: a block is asked for and not kept yet
    // Shared with the helper, under the mutex:
    bool go_ = false;       // a block is to be read, from at_
    std::uint64_t at_ = 0;  // its offset in the file
    bool done_ = false;     // the asked block is read
    bool quit_ = false;
    std::size_t got_ = 0;
    bool at_end_ = false;
    int err_ = 0;
};

inline int Source::refill() noexcept { return ahead ? ahead->refill() : read_here(); }

// Raises the OSError of errno `err` for the file `path`.
void raise_os_error(int err, PyObject* path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// Opens `path` (str, bytes or os.PathLike) for reading, with the interpreter lock released
// while the system opens it.
bool open_file(PyObject* path, Source& src) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return false;
    }
    Ref name = Ref::steal(encoded);
    const char* cpath = PyBytes_AS_STRING(name.get());
    int fd;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS do { fd = ::open(cpath, O_RDONLY | O_CLOEXEC); }
    while (fd < 0 && errno == EINTR)
        ;
    if (fd < 0) {
        err = errno;
    } else {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            fd = -1;
            err = EISDIR;
        } else {
            src.positioned = ::lseek(fd, 0, SEEK_CUR) == 0 && S_ISREG(st.st_mode);
        }
    }
    Py_END_ALLOW_THREADS if (fd < 0) {
        Ref shown = Ref::steal(PyOS_FSPath(path));
        raise_os_error(err, shown ? shown.get() : path);
        return false;
    }
    src.fd = fd;
    return true;
}

// Reads the header: '% keyword value' lines, in file order into `header`. The binary data
// starts after a '% end' line, or at the first line that does not begin with '% '; it must
// start within the first MiB. Leaves src.pos at the first data byte.
bool read_header(Source& src, PyObject* path, PyObject* header) {
    src.buf.resize(header_limit + 2 > block_bytes ? header_limit + 2 : block_bytes);
    int err;
    Py_BEGIN_ALLOW_THREADS err = src.refill();
    Py_END_ALLOW_THREADS if (err) {
        raise_os_error(err, path);
        return false;
    }
    const std::uint8_t* b = src.buf.data();
    std::size_t i = 0;
    for (;;) {
        if (i + 2 > src.end || b[i] != '%' || b[i + 1] != ' ') {
            break;  // the binary data starts here
        }
        const void* lf = std::memchr(b + i, '\n', src.end - i);
        std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - b) : src.end;
        if (!lf && !src.eof) {
            i = src.end;  // a line longer than the limit
            break;
        }
        const std::size_t next = lf ? stop + 1 : stop;
        if (stop > i + 2 && b[stop - 1] == '\r') {
            --stop;
        }
        std::string_view line(reinterpret_cast<const char*>(b + i + 2), stop - i - 2);
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        i = next;
        if (key == "end") {
            break;
        }
        if (!key.empty()) {
            Ref k = str(key);
            Ref v = k ? str(value) : Ref();
            if (!v || PyDict_SetItem(header, k.get(), v.get()) < 0) {
                return false;
            }
        }
    }
    if (i > header_limit) {
        PyErr_Format(PyExc_ValueError, "%R: the RAW header has no binary data start within the first 1 MiB", path);
        return false;
    }
    src.pos = i;
    return true;
}

// A header value as UTF-8, or an empty view when the key is absent.
std::string_view header_value(PyObject* header, const char* key) {
    PyObject* v = PyDict_GetItemString(header, key);  // borrowed
    if (!v) {
        return {};
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &len);
    if (!s) {
        PyErr_Clear();
        return {};
    }
    return {s, static_cast<std::size_t>(len)};
}

bool parse_size(std::string_view s, long long& out) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    if (s.empty() || s.size() > 6) {
        return false;
    }
    long long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65536) {
        return false;
    }
    out = v;
    return true;
}

// What the header says about the encoding and the geometry. `format` names it as
// "EVT3;width=1280;height=720" (parameters in any order), `evt` as "3.0", `geometry` as
// "1280x720"; `format` comes first, then `evt`; for the geometry the `format` parameters, then
// `geometry`, then the older `width` and `height` keys. Values that cannot be read as a size
// are passed over.
bool header_format(PyObject* header, PyObject* path, bool& found, k::Format& fmt, long long& width, long long& height) {
    found = false;
    width = height = 0;
    std::string_view f = header_value(header, "format");
    std::string_view token = f.substr(0, f.find(';'));
    if (!token.empty()) {
        if (!parse_format(token, fmt)) {
            Ref shown = str(token);
            if (shown) {
                PyErr_Format(PyExc_ValueError,
                             "%R: unknown RAW format %R in the header; the supported formats are 'evt2', "
                             "'evt2.1' and 'evt3' (pass format= to override)",
                             path, shown.get());
            }
            return false;
        }
        found = true;
        std::string_view rest = f.size() > token.size() ? f.substr(token.size() + 1) : std::string_view();
        while (!rest.empty()) {
            const std::string_view param = rest.substr(0, rest.find(';'));
            rest = param.size() < rest.size() ? rest.substr(param.size() + 1) : std::string_view();
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            const std::string_view name = param.substr(0, eq);
            long long v;
            if (name == "width" && parse_size(param.substr(eq + 1), v)) {
                width = v;
            } else if (name == "height" && parse_size(param.substr(eq + 1), v)) {
                height = v;
            }
        }
    }
    if (!found) {
        std::string_view evt = header_value(header, "evt");
        if (!evt.empty()) {
            std::string name = "evt";
            name += evt;
            if (!parse_format(name, fmt)) {
                Ref shown = str(evt);
                if (shown) {
                    PyErr_Format(PyExc_ValueError,
                                 "%R: unknown RAW format 'evt %U' in the header; the supported formats are 'evt2', "
                                 "'evt2.1' and 'evt3' (pass format= to override)",
                                 path, shown.get());
                }
                return false;
            }
            found = true;
        }
    }
    if (width == 0 || height == 0) {
        std::string_view g = header_value(header, "geometry");
        const std::size_t x = g.find('x');
        long long w, h;
        if (x != std::string_view::npos && parse_size(g.substr(0, x), w) && parse_size(g.substr(x + 1), h)) {
            width = w;
            height = h;
        } else if (parse_size(header_value(header, "width"), w) && parse_size(header_value(header, "height"), h)) {
            width = w;
            height = h;
        } else {
            width = height = 0;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The reader's state and its decoding steps

const char reader_capsule[] = "ombrix.io.raw.RawReader._state";
const char decoder_capsule[] = "ombrix.io.raw.EvtDecoder._state";

struct ReaderState {
    std::atomic<bool> busy{false};
    bool closed = false;
    k::Decoder dec;
    Source src;
    Records pending;  // decoded records not handed out yet
    std::size_t pending_pos = 0;
    std::unique_ptr<ReadAhead> reading;  // reading the file ahead, once a long read began
    Ref path;
    Ref format;
    Ref sensor_size;
    Ref header;

    ReaderState() = default;
    ReaderState(const ReaderState&) = delete;
    ReaderState& operator=(const ReaderState&) = delete;
    ~ReaderState() { stop_reading(); }

    // Starts the read ahead, if it is not running; without the interpreter lock.
    void start_reading() noexcept {
        if (!reading && !src.eof) {
            reading.reset(new (std::nothrow) ReadAhead(src));
        }
    }
    // Ends the read ahead; a block being read is waited for and kept. In a child process
    // after a fork the helper thread does not exist: its object is left as it is.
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

    void close() noexcept {
        closed = true;
        stop_reading();
        src.close();
        pending = Records();
        pending_pos = 0;
    }
};

void destroy_reader(PyObject* capsule) {
    delete static_cast<ReaderState*>(PyCapsule_GetPointer(capsule, reader_capsule));
}

// What a step without the interpreter lock reports.
enum : int { step_ok = 0, step_no_memory = -1 };

// The records, at most `room`, that may be written after those `out` holds: the memory handed
// to the decoder by the helper faulting it in, claimed for at least `least` records.
std::size_t writable_room(Records& out, std::size_t least, std::size_t room) noexcept {
    const std::size_t ready = out.prefault->writable(out.n * out.item + least * out.item + k::record_slack);
    const std::size_t fit = (ready - k::record_slack) / out.item - out.n;
    return room < fit ? room : fit;
}

// One step of filling `out` towards `want` records: the pending records first, then the words
// of one block of the file. With `grow` the buffer grows as needed (want is then a bound that
// is never reached); without, records of a word that do not fit are kept pending. Sets `done`
// when `out` holds `want` records or the file has ended. Runs without the interpreter lock;
// returns step_ok, step_no_memory or the errno of a failed read.
int pull_step(ReaderState& s, Records& out, std::size_t want, bool grow, bool& done) noexcept {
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
                (void)writable_room(out, take, take);
            }
            std::memcpy(out.end(), s.pending.data + s.pending_pos * k::record_size, take * k::record_size);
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
        const std::size_t ws = s.dec.word_bytes();
        const std::size_t mpw = s.dec.max_per_word();
        if (s.src.held() < ws) {
            if (!s.src.eof) {
                if (const int err = s.src.refill()) {
                    return err;
                }
            }
            if (s.src.held() < ws) {
                if (s.src.held() > 0) {
                    s.dec.counts.partial_word += 1;
                    s.src.pos = s.src.end;
                }
                done = true;
                return step_ok;
            }
        }
        while (out.n < want && s.src.held() >= ws) {
            const std::uint8_t* words = s.src.buf.data() + s.src.pos;
            const std::size_t nwords = s.src.held() / ws;
            if (grow) {
                // Room for a word's events, or for the few places left before `want`: the
                // last places of a bounded result are filled through the aside path below.
                const std::size_t need = want - out.n < mpw ? want - out.n : mpw;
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
                // Only as far as the memory handed to the decoder: a word's events at least.
                room = writable_room(out, room < mpw ? room : mpw, room);
            }
            std::size_t consumed = 0;
            if (room >= mpw) {
                out.n += s.dec.decode(words, nwords, out.end(), room, consumed);
            } else {
                // The last few places of a fixed-size result: decode one word aside and keep
                // what does not fit.
                std::uint8_t aside[32 * k::record_size + k::record_slack];
                const std::size_t got = s.dec.decode(words, 1, aside, 32, consumed);
                const std::size_t fit = got < room ? got : room;
                std::memcpy(out.end(), aside, fit * k::record_size);
                out.n += fit;
                if (got > fit) {
                    if (!s.pending.reserve(got - fit)) {
                        return step_no_memory;
                    }
                    std::memcpy(s.pending.data, aside + fit * k::record_size, (got - fit) * k::record_size);
                    s.pending.n = got - fit;
                    s.pending_pos = 0;
                }
            }
            s.src.pos += consumed * ws;
        }
        done = out.n == want;
        return step_ok;
    } catch (const std::bad_alloc&) {
        return step_no_memory;
    }
}

// Fills `out` towards `want` records, a block at a time with the interpreter lock released;
// between blocks, signal handlers run (Ctrl-C stops a long read). With `ahead`, a helper
// thread reads the next block of the file meanwhile (worth it for reads of many blocks).
bool pull(ReaderState& s, Records& out, std::size_t want, bool grow, bool ahead = false) {
    for (;;) {
        bool done = false;
        int rc;
        Py_BEGIN_ALLOW_THREADS if (ahead) { s.start_reading(); }
        rc = pull_step(s, out, want, grow, done);
        if (out.prefault) {
            out.prefault->progress(out.n * out.item);
        }
        if (s.src.eof) {
            s.stop_reading();  // nothing is left to read ahead
        }
        Py_END_ALLOW_THREADS if (rc == step_no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (rc != step_ok) {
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

// The reader state of `self`, checked to be open; nullptr with an error set otherwise. `keep`
// holds the state for the caller, so another thread that rebinds or deletes the attribute
// while this one decodes without the interpreter lock does not free it under the decoder.
ReaderState* reader_state(PyObject* self, bool need_open, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), reader_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "RawReader object is not initialised");
        return nullptr;
    }
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    if (need_open && s->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed RawReader");
        return nullptr;
    }
    keep = std::move(cap);
    return s;
}

// The rest of the file as one record buffer, grown from an estimate of the remaining bytes.
// The bytes of the file not decoded yet.
std::size_t remaining_bytes(const ReaderState& s) {
    std::size_t bytes = s.src.held();
    struct stat st;
    if (s.src.positioned && ::fstat(s.src.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > s.src.offset) {
        bytes += static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - s.src.offset);
    }
    return bytes;
}

bool read_rest(ReaderState& s, Records& out) {
    const std::size_t estimate = remaining_bytes(s);
    // Events per byte: EVT 2.0 has at most one per word; the vector formats start from a
    // typical density and grow.
    std::size_t records = estimate / 4;
    if (s.dec.format() == k::Format::Evt21) {
        records = estimate / 2;
    }
    records += s.pending.n - s.pending_pos;
    Prefaulter prefault;
    out.prefault = &prefault;
    bool ok = out.reserve(records + s.dec.max_per_word());
    if (!ok) {
        PyErr_NoMemory();
    } else {
        ok = pull(s, out, std::numeric_limits<std::size_t>::max(), true, true);
    }
    Py_BEGIN_ALLOW_THREADS prefault.stop();
    Py_END_ALLOW_THREADS out.prefault = nullptr;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// read_raw and RawReader.__init__

// The EVT 2.1 word order of a file opened without evt21_halves=: the header's
// `evt21_halves 0|1` (our writer records it), else the order the first words show clearly
// (k::detect_evt21_order); ValueError when they do not.
bool evt21_order(PyObject* header, PyObject* path, const Source& src, PyObject* size, int& halves) {
    const std::string_view key = header_value(header, "evt21_halves");
    if (key == "0" || key == "1") {
        halves = key == "1";
        return true;
    }
    if (!key.empty()) {
        PyErr_Format(PyExc_ValueError, "%R: the RAW header's evt21_halves is %R, not 0 or 1", path,
                     PyDict_GetItemString(header, "evt21_halves"));
        return false;
    }
    long wh[2] = {2048, 2048};
    for (Py_ssize_t i = 0; size != Py_None && i < 2; ++i) {
        const long v = PyLong_AsLong(PyTuple_GET_ITEM(size, i));
        if (v == -1 && PyErr_Occurred()) {
            return false;
        }
        wh[i] = v < 2048 ? v : 2048;
    }
    const k::WordOrder order = k::detect_evt21_order(src.buf.data() + src.pos, src.held(), static_cast<std::uint32_t>(wh[0]),
                                                     static_cast<std::uint32_t>(wh[1]));
    if (order == k::WordOrder::unclear) {
        PyErr_Format(PyExc_ValueError,
                     "%R: the EVT 2.1 word order cannot be told from the data with confidence; pass "
                     "evt21_halves=True (two 32-bit halves, the upper half first) or evt21_halves=False (one "
                     "64-bit word)",
                     path);
        return false;
    }
    halves = order == k::WordOrder::halves;
    return true;
}

// The header's `% t0 T0` (our writer writes it for times beyond the first wrap period): the
// decoder's times start from T0.
bool time_origin(PyObject* header, PyObject* path, k::Decoder& dec) {
    const std::string_view v = header_value(header, "t0");
    if (v.empty()) {
        return true;
    }
    std::uint64_t t0 = 0;
    bool ok = v.size() <= 19;
    for (char ch : v) {
        ok = ok && ch >= '0' && ch <= '9';
        t0 = t0 * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!ok || !dec.set_origin(t0)) {
        PyErr_Format(PyExc_ValueError, "%R: the RAW header's t0 %R is not a multiple of the format's wrap period", path,
                     PyDict_GetItemString(header, "t0"));
        return false;
    }
    return true;
}

// Opens the file, reads its header and settles the format, geometry and EVT 2.1 word order.
// Returns the state capsule.
Ref open_reader(PyObject* path, PyObject* format_arg, PyObject* size_arg, PyObject* halves_arg) {
    bool format_given = false;
    k::Format fmt = k::Format::Evt3;
    int halves = -1;
    Ref size;
    if (!format_argument(format_arg, format_given, fmt) || !sensor_size_argument(size_arg, size) ||
        !halves_argument(halves_arg, halves)) {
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
    if (!s->header || !open_file(path, s->src) || !read_header(s->src, s->path.get(), s->header.get())) {
        return {};
    }
    bool header_has_format = false;
    k::Format header_fmt = k::Format::Evt3;
    long long width = 0, height = 0;
    if (!header_format(s->header.get(), s->path.get(), header_has_format, header_fmt, width, height)) {
        if (!format_given) {
            return {};
        }
        PyErr_Clear();  // the argument overrides a header format this module does not know
    }
    if (!format_given) {
        if (!header_has_format) {
            PyErr_Format(PyExc_ValueError,
                         "%R: the RAW header names no event format; pass format='evt2', 'evt2.1' or 'evt3'",
                         s->path.get());
            return {};
        }
        fmt = header_fmt;
    }
    if (size.get() == Py_None && width > 0 && height > 0) {
        size = Ref::steal(Py_BuildValue("(LL)", width, height));
        if (!size) {
            return {};
        }
    }
    if (fmt == k::Format::Evt21 && halves < 0 && !evt21_order(s->header.get(), s->path.get(), s->src, size.get(), halves)) {
        return {};
    }
    s->dec = k::Decoder(fmt, halves == 1);
    if (!time_origin(s->header.get(), s->path.get(), s->dec)) {
        return {};
    }
    s->format = str(format_name(fmt));
    s->sensor_size = std::move(size);
    if (!s->format) {
        return {};
    }
    return cap;
}

PyObject* read_raw(Call& c) {
    Ref cap = open_reader(c.arg(0), c.arg(1), c.arg(2), c.arg(3));
    if (!cap) {
        return nullptr;
    }
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    Records out(k::record_size, true);
    const bool ok = read_rest(*s, out);
    s->close();
    return ok ? events_array(c.globals, out).release() : nullptr;
}

#define RAW_OPTIONS_DOC                                                                         \
    "    format: 'evt2', 'evt2.1' or 'evt3' (the header tokens EVT2, EVT21, EVT2.1 and EVT3\n"  \
    "        are accepted in any case); overrides the header's `format` and `evt` keys\n"       \
    "    sensor_size: (width, height); overrides the header's geometry\n"                       \
    "    evt21_halves: EVT 2.1 word order. False: one little-endian 64-bit word per event\n"    \
    "        word (GenX320). True: two little-endian 32-bit halves, the upper half first\n"     \
    "        (IMX636). None: the header's evt21_halves key (0 or 1, which write_raw\n"          \
    "        records), else detected from the first 4096 words, each read both ways: a word\n"  \
    "        favours the reading in which it is more plausible (a time-high word with a zero\n" \
    "        low half or a trigger with zero unused bits most; then an event word with a\n"     \
    "        non-empty mask on the sensor, or an OTHERS word). An order is taken when at least\n" \
    "        16 words favour it and at most a tenth as many the other; otherwise ValueError.\n"

#define RAW_RULES_DOC                                                                           \
    "Decoding rules: t is a 64-bit microsecond count that goes on across the wraps of the\n"     \
    "time-high field. A time-high value a small step (at most 1/16 of its range) above the\n"   \
    "last is taken at once; any other value (a jump, a fall; a fall of more than half the\n"     \
    "range is a wrap) waits for the next time-high word: a small step from it confirms it, a\n"  \
    "small step from the time base before it sets it aside (counted in glitches), anything\n"    \
    "else takes its place. Events under a waiting jump or wrap get its time, under a waiting\n" \
    "fall they are dropped (dropped_glitch); a confirmed fall counts in time_falls. So one\n"    \
    "corrupted time-high word costs at most the events up to the second time-high word after\n" \
    "it, and the times after that are those of the clean stream. Events before the first\n"     \
    "time-high word, and EVT 3.0 events whose y or vector base is unknown, are dropped and\n"   \
    "counted; reserved, OTHERS and CONTINUED words are skipped and counted; a file that ends\n" \
    "inside a word gives the events of its whole words and counts the partial word.\n"

const FuncDef read_raw_def = {
    .name = "read_raw",
    .qualname = "read_raw",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_raw,
    .doc =
        "Read all events of a RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0).\n"
        "\n"
        "The header ('% key value' lines, optionally ended by '% end') gives the format; the\n"
        "binary words after it are decoded natively, the file read in large blocks with the\n"
        "interpreter lock released. Triggers and counters are available through RawReader.\n"
        "\n" RAW_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n" RAW_OPTIONS_DOC
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If no format is known, the format is unknown, or the header has no\n"
        "        binary data start within its first MiB\n",
    .line = 20,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// RawReader

PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    // A second __init__ on an object in use waits for nobody: it is refused.
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, reader_capsule)) {
            auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(old, reader_capsule));
            Busy busy(s->busy, "RawReader");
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
    .qualname = "RawReader.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
        },
    .body = reader_init,
    .doc =
        "Open a RAW recording and read its header.\n"
        "\n"
        "Args:\n"
        "    path: the file\n" RAW_OPTIONS_DOC
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If no format is known, the format is unknown, or the header has no\n"
        "        binary data start within its first MiB\n",
    .line = 60,
    .positional = 2,
};

PyObject* reader_close(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "RawReader");
    if (!s) {
        return nullptr;
    }
    s->close();
    Py_RETURN_NONE;
}

const FuncDef reader_close_def = {
    .name = "close",
    .qualname = "RawReader.close",
    .params =
        {
            {.name = "self"},
        },
    .returns = "None",
    .body = reader_close,
    .doc =
        "Close the file. Closing a closed reader does nothing; the header, format, sensor size,\n"
        "triggers and counters stay readable.\n",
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
    .qualname = "RawReader.__enter__",
    .params =
        {
            {.name = "self"},
        },
    .returns = "RawReader",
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
    .qualname = "RawReader.__exit__",
    .params =
        {
            {.name = "self"},
            {.name = "exc_type"},
            {.name = "exc_value"},
            {.name = "traceback"},
        },
    .returns = "None",
    .body = reader_exit,
    .doc = "Close the file.\n",
    .line = 90,
};

PyObject* reader_read_all(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "RawReader");
    if (!s) {
        return nullptr;
    }
    Records out(k::record_size, true);
    if (!read_rest(*s, out)) {
        return nullptr;
    }
    return events_array(c.globals, out).release();
}

const FuncDef reader_read_all_def = {
    .name = "read_all",
    .qualname = "RawReader.read_all",
    .params =
        {
            {.name = "self"},
        },
    .returns = "np.ndarray",
    .body = reader_read_all,
    .doc =
        "The events of the rest of the file, as one array; memory is the result plus two read\n"
        "blocks.\n",
    .line = 100,
};

// The body of chunks(): arrays of exactly n events, the last one possibly shorter.
class Chunks final : public GenBody {
public:
    Chunks(const Call& c, std::size_t n) : self_(Ref::borrow(c.arg(0))), globals_(c.globals), n_(n) {}

    PyObject* resume() override {
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "RawReader");
        if (!s) {
            return nullptr;
        }
        // Room for a word's events per word left (at most n), grown if vectors give more:
        // a large n on a short file allocates what the file can give, not n.
        std::size_t room = remaining_bytes(*s) / s->dec.word_bytes() + (s->pending.n - s->pending_pos) + 64;
        // A large chunk is a fresh mapping faulted in ahead, as read_all's result is. Its
        // first pages were faulted in by the helper of the chunk before (the memory of the
        // next chunk is set aside at each step), so the decoder does not start by waiting
        // for them.
        const std::size_t want = room < n_ ? room : n_;
        Records out(k::record_size, true);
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
        Py_BEGIN_ALLOW_THREADS prefault.stop();
        Py_END_ALLOW_THREADS out.prefault = nullptr;
        if (!ok) {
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
    Records next_{k::record_size, true};  // the memory of the next chunk, set aside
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
    .qualname = "RawReader.chunks",
    .params =
        {
            {.name = "self"},
            {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_chunks,
    .doc =
        "Yield the events of the rest of the file in arrays of exactly n_events events; only the\n"
        "last may be shorter. Memory is the chunk being filled, the first pages of the next (at\n"
        "most 8 MiB) and two read blocks.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If n_events is below 1\n",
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
    .qualname = "RawReader.__iter__",
    .params =
        {
            {.name = "self"},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_iter,
    .doc = "Iterating the reader is chunks() with its default chunk size.\n",
    .line = 120,
};

// The body of windows(): one array per window [k*dt, (k+1)*dt) of absolute time, from the
// window of the first event to the window of the last, empty windows included. An event
// that arrives out of order (earlier than its window) goes into the window being filled.
class Windows final : public GenBody {
public:
    Windows(const Call& c, std::uint64_t dt) : self_(Ref::borrow(c.arg(0))), globals_(c.globals), dt_(dt) {}

    // A step that fails in the middle of a window (a read error, Ctrl-C between blocks)
    // gives the events it had taken back to the reader, so a later read continues with them.
    ~Windows() override {
        auto* s = state_ ? static_cast<ReaderState*>(PyCapsule_GetPointer(state_.get(), reader_capsule)) : nullptr;
        if (!s || s->closed || window_.n == 0) {
            return;
        }
        Busy busy(s->busy, "RawReader");
        if (!busy) {
            PyErr_Clear();
            return;
        }
        const std::size_t left = s->pending.n - s->pending_pos;
        if (!window_.grow_for(left)) {
            return;
        }
        std::memcpy(window_.end(), s->pending.data + s->pending_pos * k::record_size, left * k::record_size);
        window_.n += left;
        s->pending = std::move(window_);
        s->pending_pos = 0;
    }

    PyObject* resume() override {
        if (done_) {
            return nullptr;
        }
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "RawReader");
        if (!s) {
            return nullptr;
        }
        if (!state_) {
            state_ = s.keep().dup();
        }
        for (;;) {
            if (s->pending_pos == s->pending.n) {
                Records batch;
                if (!batch.reserve(batch_records) || !pull(*s, batch, batch_records, false, true)) {
                    if (!PyErr_Occurred()) {
                        PyErr_NoMemory();
                    }
                    return nullptr;
                }
                if (batch.n == 0) {
                    done_ = true;
                    if (!started_) {
                        return nullptr;  // no event at all: no window
                    }
                    return events_array(globals_, window_).release();
                }
                // Records of the last word that did not fit the batch follow it.
                const std::size_t left = s->pending.n - s->pending_pos;
                if (left) {
                    if (!batch.grow_for(left)) {
                        PyErr_NoMemory();
                        return nullptr;
                    }
                    std::memcpy(batch.end(), s->pending.data + s->pending_pos * k::record_size, left * k::record_size);
                    batch.n += left;
                }
                s->pending = std::move(batch);
                s->pending_pos = 0;
            }
            const std::uint8_t* recs = s->pending.data;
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
                window_ = Records();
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
    .qualname = "RawReader.windows",
    .params =
        {
            {.name = "self"},
            {.name = "delta_t", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_windows,
    .doc =
        "Yield one array per time window [k*delta_t, (k+1)*delta_t) of absolute time (us), from\n"
        "the window of the first event to the window of the last, empty windows included, as a\n"
        "fixed-rate consumer expects. An event earlier than the window being filled (out of\n"
        "order in the file) goes into that window.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If delta_t is below 1\n",
    .line = 130,
};

// The properties.

PyObject* reader_format(Call& c) {
    Ref keep;
    ReaderState* s = reader_state(c.arg(0), false, keep);
    return s ? Py_NewRef(s->format.get()) : nullptr;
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
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "RawReader");
    return s ? triggers_array(c.globals, s->dec.triggers).release() : nullptr;
}
PyObject* reader_counts(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "RawReader");
    return s ? counts_dict(s->dec.counts).release() : nullptr;
}

#define GETTER(var, name_, qual, doc_, ret, body_, line_) \
    const FuncDef var = {.name = name_,                   \
                         .qualname = qual,                \
                         .params = {{.name = "self"}},    \
                         .returns = ret,                  \
                         .body = body_,                   \
                         .doc = doc_,                     \
                         .line = line_};

GETTER(reader_format_def, "format", "RawReader.format", "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n", "str",
       reader_format, 140)
GETTER(reader_sensor_size_def, "sensor_size", "RawReader.sensor_size",
       "(width, height) of the sensor, or None when "
       "neither the header nor the call gives it.\n",
       "Optional[Tuple[int, int]]", reader_sensor_size, 141)
GETTER(reader_header_def, "header", "RawReader.header", "The header's keys and values, in file order (a new dict).\n",
       "Dict[str, str]", reader_header, 142)
GETTER(reader_closed_def, "closed", "RawReader.closed", "Whether the file is closed.\n", "bool", reader_closed, 143)
GETTER(reader_triggers_def, "triggers", "RawReader.triggers",
       "The external triggers decoded so far (TRIGGER_DTYPE: t, id, p).\n", "np.ndarray", reader_triggers, 144)
GETTER(reader_counts_def, "counts", "RawReader.counts",
       "What was dropped or skipped so far: dropped_before_time_high, dropped_unknown_base,\n"
       "dropped_glitch (events and triggers), glitches, wraps, time_falls (time-high words),\n"
       "reserved_words, others_words, continued_words, partial_word.\n",
       "Dict[str, int]", reader_counts, 145)

const char reader_doc[] =
    "RawReader(path, *, format=None, sensor_size=None, evt21_halves=None)\n"
    "\n"
    "A RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0), read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped. The reader is a context manager and\n"
    "closes the file on close(), on leaving the block, or when it is dropped. One thread at\n"
    "a time may use a reader; several readers decode in parallel threads.\n";

// ---------------------------------------------------------------------------------------------
// EvtDecoder

struct DecoderState {
    std::atomic<bool> busy{false};
    k::Decoder dec;
    std::uint8_t carry[8] = {};
    std::size_t ncarry = 0;
    Ref format;
};

void destroy_decoder(PyObject* capsule) {
    delete static_cast<DecoderState*>(PyCapsule_GetPointer(capsule, decoder_capsule));
}

DecoderState* decoder_state(PyObject* self, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), decoder_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "EvtDecoder object is not initialised");
        return nullptr;
    }
    auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(cap.get(), decoder_capsule));
    keep = std::move(cap);
    return s;
}

PyObject* decoder_init(Call& c) {
    PyObject* self = c.arg(0);
    k::Format fmt;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(c.arg(1), &len);
    if (!name) {
        return nullptr;
    }
    if (!parse_format(std::string_view(name, static_cast<std::size_t>(len)), fmt)) {
        raise_unknown_format("EVT format", c.arg(1));
        return nullptr;
    }
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, decoder_capsule)) {
            auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(old, decoder_capsule));
            Busy busy(s->busy, "EvtDecoder");
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        PyErr_Clear();
    }
    auto* s = new (std::nothrow) DecoderState();
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(s, decoder_capsule, destroy_decoder));
    if (!cap) {
        delete s;
        return nullptr;
    }
    s->dec = k::Decoder(fmt, c.arg(2) == Py_True);
    s->format = str(format_name(fmt));
    if (!s->format || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef decoder_init_def = {
    .name = "__init__",
    .qualname = "EvtDecoder.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "format", .kind = Kind::Str, .annotation = "str"},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
        },
    .body = decoder_init,
    .doc =
        "A decoder of a live EVT byte stream (socket, USB): decode() takes the bytes as they\n"
        "come; the decoder state and a partial word carry over between calls, so every way of\n"
        "cutting a stream gives the same events.\n"
        "\n"
        "Args:\n"
        "    format: 'evt2', 'evt2.1' or 'evt3' (EVT2, EVT21, EVT2.1, EVT3 in any case too)\n"
        "    evt21_halves: EVT 2.1 words as two little-endian 32-bit halves, the upper half\n"
        "        first (IMX636), instead of one little-endian 64-bit word (GenX320)\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the format is unknown\n",
    .line = 160,
    .positional = 2,
};

// Decodes `n` bytes at `p` after the carried partial word into `out`; keeps the new partial
// word. Runs without the interpreter lock.
int decode_stream(DecoderState& s, const std::uint8_t* p, std::size_t n, Records& out) noexcept {
    try {
        const std::size_t ws = s.dec.word_bytes();
        const std::size_t mpw = s.dec.max_per_word();
        std::size_t consumed = 0;
        if (s.ncarry) {
            std::size_t take = ws - s.ncarry;
            if (take > n) {
                take = n;
            }
            std::memcpy(s.carry + s.ncarry, p, take);
            s.ncarry += take;
            p += take;
            n -= take;
            if (s.ncarry < ws) {
                return step_ok;
            }
            if (!out.grow_for(mpw)) {
                return step_no_memory;
            }
            out.n += s.dec.decode(s.carry, 1, out.end(), out.cap - out.n, consumed);
            s.ncarry = 0;
        }
        std::size_t nwords = n / ws;
        while (nwords) {
            if (!out.grow_for(mpw)) {
                return step_no_memory;
            }
            out.n += s.dec.decode(p, nwords, out.end(), out.cap - out.n, consumed);
            p += consumed * ws;
            n -= consumed * ws;
            nwords -= consumed;
        }
        std::memcpy(s.carry, p, n);
        s.ncarry = n;
        return step_ok;
    } catch (const std::bad_alloc&) {
        return step_no_memory;
    }
}

PyObject* decoder_decode(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(c.arg(1), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    Busy busy(s->busy, "EvtDecoder");
    if (!busy) {
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(view.len);
    Records out(k::record_size, true);
    // One event a word for a start; vector formats grow from there.
    if (!out.reserve(n / s->dec.word_bytes() + s->dec.max_per_word())) {
        PyErr_NoMemory();
        return nullptr;
    }
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = decode_stream(*s, static_cast<const std::uint8_t*>(view.buf), n, out);
    Py_END_ALLOW_THREADS if (rc != step_ok) {
        PyErr_NoMemory();
        return nullptr;
    }
    return events_array(c.globals, out).release();
}

const FuncDef decoder_decode_def = {
    .name = "decode",
    .qualname = "EvtDecoder.decode",
    .params =
        {
            {.name = "self"},
            {.name = "data", .annotation = "bytes | bytearray | memoryview | np.ndarray"},
        },
    .returns = "np.ndarray",
    .body = decoder_decode,
    .doc =
        "Decode the next bytes of the stream (any bytes-like object, of any length) and return\n"
        "the events of the complete words, with the interpreter lock released. A trailing\n"
        "partial word is kept for the next call.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If data is not a bytes-like object\n",
    .line = 180,
};

PyObject* decoder_format(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    return s ? Py_NewRef(s->format.get()) : nullptr;
}
PyObject* decoder_triggers(Call& c) {
    Ref keep;
    Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? triggers_array(c.globals, s->dec.triggers).release() : nullptr;
}
PyObject* decoder_counts(Call& c) {
    Ref keep;
    Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? counts_dict(s->dec.counts).release() : nullptr;
}
PyObject* decoder_pending(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    return s ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->carry), static_cast<Py_ssize_t>(s->ncarry))
             : nullptr;
}

GETTER(decoder_format_def, "format", "EvtDecoder.format", "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n", "str",
       decoder_format, 190)
GETTER(decoder_triggers_def, "triggers", "EvtDecoder.triggers",
       "The external triggers decoded so far (TRIGGER_DTYPE: t, id, p).\n", "np.ndarray", decoder_triggers, 191)
GETTER(decoder_counts_def, "counts", "EvtDecoder.counts",
       "What was dropped or skipped so far (the keys of "
       "RawReader.counts; partial_word stays 0, the partial word is `pending`).\n",
       "Dict[str, int]", decoder_counts, 192)
GETTER(decoder_pending_def, "pending", "EvtDecoder.pending",
       "The bytes of the partial word held for the next decode().\n", "bytes", decoder_pending, 193)

const char decoder_doc[] =
    "EvtDecoder(format, *, evt21_halves=False)\n"
    "\n"
    "A resumable decoder of EVT 2.0, EVT 2.1 or EVT 3.0 bytes, for live streams: decode(data)\n"
    "returns the events of the complete words; the state and a partial word carry over, so\n"
    "every way of cutting a stream gives the same events. One thread at a time may use a\n"
    "decoder.\n";

#undef GETTER

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams.\n"
    "\n"
    "A RAW file is a text header of '% key value' lines followed by binary event words.\n"
    "The decoders are native, exact and need no vendor library; they release the\n"
    "interpreter lock while they read and decode, so several files decode in parallel\n"
    "threads.\n"
    "\n"
    "    read_raw: all events of a file\n"
    "    RawReader: a file in chunks or time windows, with its header, triggers and counters\n"
    "    EvtDecoder: a live byte stream, decoded as it comes\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n"
    "\n" RAW_RULES_DOC;

bool exec_raw(ModuleBuilder& b) {
    b.statement(4);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_raw_def)) {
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
        Ref cls = b.make_class("RawReader", reader_doc,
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
        if (!b.bind("RawReader", std::move(cls))) {
            return false;
        }
    }
    b.statement(160);
    {
        Ref init = b.function(decoder_init_def);
        Ref decode = b.function(decoder_decode_def);
        Ref format = b.property(decoder_format_def);
        Ref triggers = b.property(decoder_triggers_def);
        Ref counts = b.property(decoder_counts_def);
        Ref pending = b.property(decoder_pending_def);
        Ref cls = b.make_class("EvtDecoder", decoder_doc,
                               {{"__init__", init.get()},
                                {"decode", decode.get()},
                                {"format", format.get()},
                                {"triggers", triggers.get()},
                                {"counts", counts.get()},
                                {"pending", pending.get()}});
        if (!b.bind("EvtDecoder", std::move(cls))) {
            return false;
        }
    }
    b.statement(200);
    return ombrix::raw::define_writer(b);
}

const ModuleSpec spec = {
    .short_name = "raw",
    .full_name = "ombrix.io.raw",
    .source_unit = "src/ombrix/io/raw",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_raw,
};

}  // namespace

PyMODINIT_FUNC PyInit_raw(void) { return ombrix::frame::init_module(spec); }
