// ombrix.io.dat: the reader's time access, a bisection over the records' times (seek() and
// time ranges, DatReader._sample). Included by dat.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "dat_read.hpp"
#include "filelayer/guard.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "filelayer/source.hpp"
#include "kernels/dat.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace kd = ombrix::kernels::dat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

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
                    wraps += kd::count_wraps(p + (j - b) * kd::dat_record_size, static_cast<std::size_t>(upto - j + 1),
                                             prev);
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

}  // namespace
