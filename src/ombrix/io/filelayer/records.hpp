// ombrix.io file layer: the result memory of a read and the arrays made from it.
//
// A read decodes into a `RecordBuffer`: packed 13-byte event records (or another fixed-size
// record) with the slack after the last one that the kernels' wide stores need. A large
// result is an anonymous mapping that a helper thread (`Prefaulter`) faults in ahead of the
// decoder; the finished buffer becomes a NumPy array without a copy.
#pragma once

#include "frame/numpy.hpp"

#include <sys/mman.h>

#include <time.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "kernels/record.hpp"

namespace ombrix::filelayer {

using ombrix::frame::Ref;

using ombrix::kernels::record_size;
// Writable bytes every buffer keeps after its last record: a kernel's record store may write
// up to this many bytes past the record (the EVT decoders' 16-byte stores write 3).
inline constexpr std::size_t record_slack = 8;
// The most records one unit of input (a word, a row, a record) may give: the bound of the
// buffer that a decoder writes the last few records of a fixed-size result into.
inline constexpr std::size_t max_records_per_unit = 32;

// The array argument of readinto(): a one-dimensional, C-contiguous, writeable array of the
// packed record type, or null with the error set (the same messages for every reader).
inline PyArrayObject* fill_target(PyObject* arr) {
    if (!PyArray_Check(arr)) {
        PyErr_Format(PyExc_TypeError, "readinto() argument must be a NumPy array of EVENT_DTYPE, not %.200s",
                     Py_TYPE(arr)->tp_name);
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(arr);
    if (!ombrix::frame::native_record(PyArray_DESCR(a))) {
        PyErr_Format(PyExc_TypeError, "readinto() argument must be an array of EVENT_DTYPE, got dtype %R",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
        return nullptr;
    }
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "readinto() argument must be one-dimensional, got %d dimensions",
                     PyArray_NDIM(a));
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_SetString(PyExc_ValueError, "readinto() argument must be contiguous");
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(a)) {
        PyErr_SetString(PyExc_ValueError, "readinto() argument must be writeable");
        return nullptr;
    }
    return a;
}

inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---------------------------------------------------------------------------------------------
// Faulting the result in ahead

// Faults in the pages of a mapped result from a helper thread, a few MiB ahead of the decoder,
// so the decoder's stores do not wait for the system to supply fresh pages (on some machines
// that costs as much as the decoding). The helper faults a page in by writing a byte to it, as
// the decoder would, which several threads of a process can do at once (asking the system to
// populate a range serialises them).
//
// The invariant: the decoder writes only below `released_`. The result is handed out in
// steps, each claimed (by raising `claimed_` over it) by exactly one of the two threads: the
// helper claims the next step while it is less than `lead` bytes ahead of what the decoder has
// written, and the decoder claims the steps it reaches before the helper does. `released_`
// rises over a step only once its claimer is done touching it, so the two never write the same
// memory at once. The resident memory stays the result plus `lead`.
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
    // result's size). Steps nobody claimed up to `need` are claimed for the decoder; a step
    // the helper is faulting in is waited for, the decoder faulting in the step after it
    // meanwhile.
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
                // takes the step after it, once, and then waits.
                if (own_to_ || !take_own_step(claimed)) {
                    std::this_thread::yield();
                }
                continue;
            }
            if (const std::size_t to = claim_ahead(claimed, need)) {
                return to;
            }
        }
    }

    // How much of the next result is faulted in ahead: the first pages the decoder writes.
    static constexpr std::size_t next_bytes = std::size_t{8} << 20;

private:
    static constexpr std::size_t step = std::size_t{2} << 20;
    static constexpr std::size_t lead = next_bytes;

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

    // The decoder claims the step from `claimed` (the end of the one the helper is faulting
    // in) and faults it in itself; it is released once the helper's step is. False when the
    // step was claimed meanwhile, or there is none.
    bool take_own_step(std::size_t claimed) noexcept {
        if (claimed >= bytes_) {
            return false;
        }
        const std::size_t to = bytes_ - claimed < step ? bytes_ : claimed + step;
        if (!claimed_.compare_exchange_strong(claimed, to, std::memory_order_acq_rel)) {
            return true;  // moved on: look again
        }
        touch(base_ + claimed, to - claimed);
        own_from_ = claimed;
        own_to_ = to;
        return true;
    }

    // Nothing is being faulted in: the decoder claims [claimed, need rounded up to a step) and
    // may write it at once (its pages are faulted in by the decoder's own stores). Returns the
    // new end of the released bytes, or 0 when the helper claimed meanwhile.
    std::size_t claim_ahead(std::size_t claimed, std::size_t need) noexcept {
        std::size_t to = (need + step - 1) / step * step;
        if (to > bytes_) {
            to = bytes_;
        }
        if (!claimed_.compare_exchange_weak(claimed, to, std::memory_order_acq_rel)) {
            return 0;
        }
        raise(released_, to);
        return to;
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
};

// ---------------------------------------------------------------------------------------------
// The result memory

// A growable run of packed records in memory of its own, with `record_slack` bytes after the
// last record. Small buffers come from malloc. A buffer made `mappable` that grows past a few
// MiB moves to its own anonymous mapping with transparent huge pages asked for: a result of
// hundreds of MiB then costs a few hundred page faults instead of tens of thousands, grows in
// place (mremap) and is cut to size without a copy.
struct RecordBuffer {
    std::uint8_t* data = nullptr;
    std::size_t n = 0;    // records held
    std::size_t cap = 0;  // records that fit
    std::size_t item = record_size;
    std::size_t bytes = 0;  // bytes allocated
    bool mapped = false;    // data is a mapping of `bytes` bytes, else from malloc
    bool mappable = false;
    Prefaulter* prefault = nullptr;  // faulting the mapping in ahead, if any

    static constexpr std::size_t map_threshold = std::size_t{8} << 20;
    static constexpr std::size_t huge_page = std::size_t{2} << 20;

    RecordBuffer() = default;
    explicit RecordBuffer(std::size_t item_size, bool may_map = false) : item(item_size), mappable(may_map) {}
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    RecordBuffer(RecordBuffer&& o) noexcept { take(o); }
    RecordBuffer& operator=(RecordBuffer&& o) noexcept {
        if (this != &o) {
            release_memory();
            take(o);
        }
        return *this;
    }
    ~RecordBuffer() { release_memory(); }

    std::uint8_t* end() noexcept { return data + n * item; }

    // Makes room for `want` records in all; false when memory is exhausted.
    bool reserve(std::size_t want) noexcept {
        if (want <= cap && data) {
            return true;
        }
        if (want > (std::numeric_limits<std::size_t>::max() / 2 - record_slack) / item) {
            return false;
        }
        const std::size_t need = want * item + record_slack;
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
    // Appends `count` records at `p`; false when memory is exhausted.
    bool append(const std::uint8_t* p, std::size_t count) noexcept {
        if (!grow_for(count)) {
            return false;
        }
        if (count) {
            std::memcpy(end(), p, count * item);
        }
        n += count;
        return true;
    }
    // Cuts the memory to the records held.
    void trim() noexcept {
        if (!data || n == cap) {
            return;
        }
        const std::size_t need = n * item + record_slack;
        if (mapped) {
            const std::size_t keep = (need + 4095) & ~std::size_t{4095};
            if (keep < bytes && ::mremap(data, bytes, keep, 0) != MAP_FAILED) {
                bytes = keep;
                cap = (bytes - record_slack) / item;
            }
        } else if (void* p = std::realloc(data, need)) {
            data = static_cast<std::uint8_t*>(p);
            bytes = need;
            cap = n;
        }
    }
    // Gives the memory up to the caller, who frees it with free_memory(data, bytes, mapped).
    void disown() noexcept {
        data = nullptr;
        n = cap = bytes = 0;
        mapped = false;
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
    void take(RecordBuffer& o) noexcept {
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
        disown();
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
        cap = (size - record_slack) / item;
        if (prefault) {
            prefault->start(data, bytes, n * item);
        }
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Arrays over the result memory

// One field of an output record type: its name, NumPy type, width and offset.
struct OutputField {
    const char* name;
    const char* type;
    int size;
    Py_ssize_t offset;
};
inline constexpr OutputField event_fields[] = {
    {"t", "<u8", 8, 0}, {"x", "<u2", 2, 8}, {"y", "<u2", 2, 10}, {"p", "u1", 1, 12}};
inline constexpr OutputField trigger_fields[] = {{"t", "<u8", 8, 0}, {"id", "u1", 1, 8}, {"p", "u1", 1, 9}};
inline constexpr std::size_t trigger_record_size = 10;

namespace detail {

// The memory an array took over from a record buffer.
struct Owned {
    void* data;
    std::size_t bytes;
    bool mapped;
};

inline constexpr char owned_capsule[] = "ombrix.io.filelayer.memory";

inline void free_owned(PyObject* capsule) {
    auto* o = static_cast<Owned*>(PyCapsule_GetPointer(capsule, owned_capsule));
    if (o) {
        RecordBuffer::free_memory(o->data, o->bytes, o->mapped);
        delete o;
    }
}

template <std::size_t N>
bool has_layout(PyArray_Descr* d, const OutputField (&spec)[N], std::size_t item) {
    if (!PyDataType_HASFIELDS(d) || PyDataType_HASSUBARRAY(d) ||
        PyDataType_ELSIZE(d) != static_cast<Py_ssize_t>(item) ||
        PyTuple_GET_SIZE(PyDataType_NAMES(d)) != static_cast<Py_ssize_t>(N)) {
        return false;
    }
    for (const OutputField& f : spec) {
        if (!ombrix::frame::field_is(d, f.name, static_cast<std::size_t>(f.size), static_cast<std::size_t>(f.offset))) {
            return false;
        }
    }
    return true;
}

// The packed record type of `spec`, made afresh.
template <std::size_t N>
PyArray_Descr* packed_descr(const OutputField (&spec)[N]) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (const OutputField& f : spec) {
        Ref entry = Ref::steal(Py_BuildValue("(ss)", f.name, f.type));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) {
            return nullptr;
        }
    }
    PyArray_Descr* d = nullptr;
    return PyArray_DescrConverter(list.get(), &d) ? d : nullptr;
}

}  // namespace detail

// A one-dimensional array over the records' memory, which it takes over. `descr` is stolen.
inline Ref wrap_records(RecordBuffer& r, PyArray_Descr* descr) {
    r.trim();
    if (!r.data && !r.reserve(0)) {
        Py_DECREF(descr);
        PyErr_NoMemory();
        return {};
    }
    const npy_intp n = static_cast<npy_intp>(r.n);
    std::uint8_t* data = r.data;
    auto* owned = new (std::nothrow) detail::Owned{data, r.bytes, r.mapped};
    Ref owner = owned ? Ref::steal(PyCapsule_New(owned, detail::owned_capsule, detail::free_owned)) : Ref();
    if (!owner) {
        delete owned;
        Py_DECREF(descr);
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return {};
    }
    r.disown();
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
Ref records_array(PyObject* globals, const char* dtype_name, const OutputField (&spec)[N], RecordBuffer& r) {
    using namespace ombrix::frame;
    Ref np = lookup_global(globals, "np");
    Ref dtype = np ? lookup_global(globals, dtype_name) : Ref();
    if (!dtype) {
        return {};
    }
    PyArray_Descr* want = nullptr;
    if (!PyArray_DescrConverter(dtype.get(), &want)) {
        return {};
    }
    if (r.item == record_size ? native_record(want) : detail::has_layout(want, spec, r.item)) {
        return wrap_records(r, want);
    }
    Py_DECREF(want);
    PyArray_Descr* packed = detail::packed_descr(spec);
    Ref native = packed ? wrap_records(r, packed) : Ref();
    Ref empty = native ? getattr(np.get(), "empty") : Ref();
    Ref count = empty ? Ref::steal(PyLong_FromSsize_t(PyArray_DIM(reinterpret_cast<PyArrayObject*>(native.get()), 0)))
                      : Ref();
    Ref out = count ? call(empty.get(), {count.get()}, {{"dtype", dtype.get()}}) : Ref();
    if (!out) {
        return {};
    }
    for (const OutputField& f : spec) {
        Ref key = str(f.name);
        Ref column = key ? Ref::steal(PyObject_GetItem(native.get(), key.get())) : Ref();
        if (!column || !set_item(out.get(), f.name, column.get())) {
            return {};
        }
    }
    return out;
}

// The events as an EVENT_DTYPE array (the buffer's memory is taken over).
inline Ref events_array(PyObject* globals, RecordBuffer& r) {
    return records_array(globals, "EVENT_DTYPE", event_fields, r);
}

// Triggers (any sequence of objects with the members t, id and p) as a TRIGGER_DTYPE array.
template <class Triggers>
Ref triggers_array(PyObject* globals, const Triggers& triggers) {
    RecordBuffer r(trigger_record_size);
    if (!r.reserve(triggers.size())) {
        PyErr_NoMemory();
        return {};
    }
    for (const auto& t : triggers) {
        std::uint8_t* q = r.end();
        for (int i = 0; i < 8; ++i) {
            q[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t.t) >> (8 * i));
        }
        q[8] = static_cast<std::uint8_t>(t.id);
        q[9] = static_cast<std::uint8_t>(t.p);
        ++r.n;
    }
    return records_array(globals, "TRIGGER_DTYPE", trigger_fields, r);
}

}  // namespace ombrix::filelayer
