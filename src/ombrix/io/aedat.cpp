// ombrix.io.aedat: iniVation AEDAT 4.0 recordings read and written natively. The file reads top
// to bottom like the module's load: record buffers and arrays, arguments, the file side
// (blocks, decompression), the reader's steps, `read_aedat` and `AedatReader`, then the
// writer (`AedatWriter`, `write_aedat`) and the exec step.
//
// The FlatBuffers are parsed by kernels/aedat4.hpp with a check on every offset and length.
// LZ4 and Zstandard frames are decompressed (and compressed) by the system's liblz4 and
// libzstd where the machine has them, on any thread without the interpreter; otherwise by
// the `lz4` and `zstandard` packages, called through their Python API (both release the lock
// while they work). The file reads and the decoding release the lock. A whole read of a file
// with a data table, and a writer's batch, run on several threads. Each reader and writer
// carries a busy flag, so a second thread using the same object gets a RuntimeError.
// The result memory, the arrays, the busy guard and the temporary-name writer are the file
// layer's (filelayer/); the layer's byte-stream reader is not used: AEDAT's packets are found
// through the data table, and their decompression may need the interpreter.
#include "frame/numpy.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

#include "filelayer/guard.hpp"
#include "filelayer/records.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/aedat4.hpp"
#include "kernels/aedat4_frames.hpp"

namespace {

namespace k = ombrix::kernels;
namespace ae = ombrix::kernels::aedat;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

constexpr std::size_t block_bytes = std::size_t{4} << 20;  // one read of the file
constexpr std::int64_t no_time_limit = std::numeric_limits<std::int64_t>::max();

// Text of the file (the info node) as str; undecodable bytes replaced.
Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Result memory and arrays come from the file layer: packed 13-byte events (10-byte
// triggers), a large result in huge pages, the array taking the memory over.
using Records = fl::RecordBuffer;

inline std::byte* bytes_at(Records& r) noexcept { return reinterpret_cast<std::byte*>(r.end()); }

// ---------------------------------------------------------------------------------------------
// Arguments

// `start=` / `stop=`: None (`fallback`) or an int of the int64 range.
bool time_argument(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out) {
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
    out = overflow > 0 ? no_time_limit : overflow < 0 ? std::numeric_limits<std::int64_t>::min() : v;
    return true;
}

// An object's state held against other threads for the length of a call.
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
    PyObject* keep() const noexcept { return keep_.get(); }

private:
    State* s_;
    Ref keep_;
    std::optional<fl::BusyGuard> busy_;
};

// ---------------------------------------------------------------------------------------------
// The file side

// An open file for reading and the block of it read last.
struct Source {
    int fd = -1;
    std::uint64_t size = 0;
    std::unique_ptr<std::byte[]> block;
    std::size_t block_cap = 0;
    std::uint64_t block_at = 0;  // file offset of block[0]
    std::size_t block_len = 0;

    ~Source() { close(); }
    void close() noexcept {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        block.reset();
        block_cap = block_len = 0;
    }

    // Reads exactly `n` bytes at `at` into `p`: 0, or an errno (EIO for a short file).
    int read_at(std::uint64_t at, std::byte* p, std::size_t n) const noexcept {
        while (n) {
            const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (got == 0) {
                return EIO;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        return 0;
    }

    // The bytes [at, at + n) of the file, from the block (read anew from `at` when they are
    // not in it). nullptr with `err` set on failure (ENOMEM, or the read's errno); the
    // caller checks the range against the file size first. Runs without the interpreter lock.
    // With `ahead`, a block of several MiB is read from `at` (the packets that follow come
    // from memory); without, only the bytes asked for (random access through the table).
    const std::byte* get(std::uint64_t at, std::size_t n, int& err, bool ahead = true) noexcept {
        err = 0;
        if (block && at >= block_at && at - block_at <= block_len && n <= block_len - (at - block_at)) {
            return block.get() + (at - block_at);
        }
        std::size_t want = n > block_bytes || !ahead ? n : block_bytes;
        if (want > size - at) {
            want = static_cast<std::size_t>(size - at);
        }
        if (want > block_cap) {
            block.reset(new (std::nothrow) std::byte[want]);
            block_cap = block ? want : 0;
            if (!block) {
                block_len = 0;
                err = ENOMEM;
                return nullptr;
            }
        }
        block_len = 0;
        if ((err = read_at(at, block.get(), want)) != 0) {
            return nullptr;
        }
        block_at = at;
        block_len = want;
        return block.get();
    }
};

// Opens `path` for reading, with the interpreter lock released while the system opens it.
bool open_file(PyObject* path, Source& src) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return false;
    }
    Ref name = Ref::steal(encoded);
    const char* cpath = PyBytes_AS_STRING(name.get());
    int fd, err = 0;
    struct stat st {};
    Py_BEGIN_ALLOW_THREADS do { fd = ::open(cpath, O_RDONLY | O_CLOEXEC); }
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
    } else if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        fd = -1;
    }
    Py_END_ALLOW_THREADS if (fd < 0) {
        Ref shown = Ref::steal(PyOS_FSPath(path));
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown ? shown.get() : path);
        return false;
    }
    src.fd = fd;
    src.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Whether a frame of `n` bytes can hold `size` bytes of content at all: LZ4 expands a byte
// to at most 255, Zstandard a 3-byte block header to at most a 128 KiB block. A frame that
// claims more is damaged; nothing is allocated for its claim.
bool plausible_size(ae::Compression c, std::size_t n, std::uint64_t size) noexcept {
    const bool lz4 = c == ae::Compression::lz4 || c == ae::Compression::lz4_high;
    const std::uint64_t most = (std::uint64_t{n} + 16) * (lz4 ? 256 : 43691);
    return size <= most && size <= ae::flatbuffer_limit;
}

// The system's LZ4 and Zstandard libraries, where the machine has them (liblz4.so.1,
// libzstd.so.1, opened at the first use): they decompress and compress without the
// interpreter and on any number of threads. Only their stable entry points are used, with
// the signatures of their public headers (LZ4F frame API version 100; ZSTD's simple API).
// Without them, or with the environment variable OMBRIX_SYSTEM_CODECS=0, the lz4 and
// zstandard packages do the work.
struct SystemCodecs {
    bool lz4 = false, zstd = false;
    std::size_t (*lz4f_create_dctx)(void** dctx, unsigned version) = nullptr;
    std::size_t (*lz4f_free_dctx)(void* dctx) = nullptr;
    void (*lz4f_reset_dctx)(void* dctx) = nullptr;
    std::size_t (*lz4f_decompress)(void* dctx, void* dst, std::size_t* dst_size, const void* src, std::size_t* src_size,
                                   const void* options) = nullptr;
    unsigned (*lz4f_is_error)(std::size_t code) = nullptr;
    std::size_t (*lz4f_bound)(std::size_t n, const void* prefs) = nullptr;
    std::size_t (*lz4f_compress)(void* dst, std::size_t cap, const void* src, std::size_t n, const void* prefs) = nullptr;
    void* (*zstd_create_dctx)() = nullptr;
    std::size_t (*zstd_free_dctx)(void* dctx) = nullptr;
    std::size_t (*zstd_decompress)(void* dctx, void* dst, std::size_t cap, const void* src, std::size_t n) = nullptr;
    unsigned long long (*zstd_content_size)(const void* src, std::size_t n) = nullptr;
    unsigned (*zstd_is_error)(std::size_t code) = nullptr;
    std::size_t (*zstd_bound)(std::size_t n) = nullptr;
    std::size_t (*zstd_compress)(void* dst, std::size_t cap, const void* src, std::size_t n, int level) = nullptr;

    template <class F>
    static bool find(void* lib, const char* name, F& f) {
        f = reinterpret_cast<F>(::dlsym(lib, name));
        return f != nullptr;
    }
    SystemCodecs() {
        if (void* lib = ::dlopen("liblz4.so.1", RTLD_NOW | RTLD_LOCAL)) {
            lz4 = find(lib, "LZ4F_createDecompressionContext", lz4f_create_dctx) &&
                  find(lib, "LZ4F_freeDecompressionContext", lz4f_free_dctx) &&
                  find(lib, "LZ4F_resetDecompressionContext", lz4f_reset_dctx) &&
                  find(lib, "LZ4F_decompress", lz4f_decompress) && find(lib, "LZ4F_isError", lz4f_is_error) &&
                  find(lib, "LZ4F_compressFrameBound", lz4f_bound) && find(lib, "LZ4F_compressFrame", lz4f_compress);
        }
        if (void* lib = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL)) {
            zstd = find(lib, "ZSTD_createDCtx", zstd_create_dctx) && find(lib, "ZSTD_freeDCtx", zstd_free_dctx) &&
                   find(lib, "ZSTD_decompressDCtx", zstd_decompress) &&
                   find(lib, "ZSTD_getFrameContentSize", zstd_content_size) && find(lib, "ZSTD_isError", zstd_is_error) &&
                   find(lib, "ZSTD_compressBound", zstd_bound) && find(lib, "ZSTD_compress", zstd_compress);
        }
    }
    // The codecs of the process (no Python object: a process-wide table of C entry points).
    static const SystemCodecs& get() {
        static const SystemCodecs codecs;
        return codecs;
    }
    // Whether the system library serves `c`, unless the environment turns them off.
    static bool serves(ae::Compression c) {
        const char* off = std::getenv("OMBRIX_SYSTEM_CODECS");
        if (off && std::strcmp(off, "0") == 0) {
            return false;
        }
        const SystemCodecs& s = get();
        return c == ae::Compression::lz4 || c == ae::Compression::lz4_high ? s.lz4
               : c == ae::Compression::zstd || c == ae::Compression::zstd_high ? s.zstd
                                                                                : false;
    }
};

// Growable bytes without the zeroing of std::vector's growth.
struct ByteBuffer {
    std::unique_ptr<std::byte[]> p;
    std::size_t cap = 0;
    std::size_t len = 0;
    bool reserve(std::size_t n) noexcept {
        if (n <= cap) {
            return true;
        }
        std::unique_ptr<std::byte[]> q(new (std::nothrow) std::byte[n]);
        if (!q) {
            return false;
        }
        if (len) {
            std::memcpy(q.get(), p.get(), len);
        }
        p = std::move(q);
        cap = n;
        return true;
    }
};

// One thread's decompression contexts of the system libraries.
class SystemDecoder {
public:
    enum Result : int { done = 1, damaged = 0, unable = -1, no_memory = -2, too_long = -3 };

    SystemDecoder() = default;
    SystemDecoder(const SystemDecoder&) = delete;
    SystemDecoder& operator=(const SystemDecoder&) = delete;
    ~SystemDecoder() {
        const SystemCodecs& c = SystemCodecs::get();
        if (lz4_) {
            c.lz4f_free_dctx(lz4_);
        }
        if (zstd_) {
            c.zstd_free_dctx(zstd_);
        }
    }

    // Decompresses the frame at `p` into `out`. `expected` (from the data table, or 0) is the
    // content's size when known: an LZ4 frame (which declares none) is decompressed into that
    // much at once, and `too_long` when it holds more. Content beyond the FlatBuffer limit is
    // damage. `unable`: a Zstandard frame that declares no size, with no size expected (the
    // package's streaming decompressor takes it).
    Result run(ae::Compression c, const std::byte* p, std::size_t n, std::size_t expected, ByteBuffer& out) noexcept {
        const SystemCodecs& sc = SystemCodecs::get();
        out.len = 0;
        if (c == ae::Compression::zstd || c == ae::Compression::zstd_high) {
            const unsigned long long size = sc.zstd_content_size(p, n);
            if (size == 0ULL - 2) {
                return damaged;
            }
            std::size_t cap;
            if (size == 0ULL - 1) {
                if (!expected) {
                    return unable;
                }
                cap = expected;
            } else {
                if (!plausible_size(c, n, size)) {
                    return damaged;
                }
                cap = static_cast<std::size_t>(size);
            }
            if (!zstd_ && !(zstd_ = sc.zstd_create_dctx())) {
                return no_memory;
            }
            if (!out.reserve(cap ? cap : 1)) {
                return no_memory;
            }
            const std::size_t got = sc.zstd_decompress(zstd_, out.p.get(), cap, p, n);
            if (sc.zstd_is_error(got)) {
                return damaged;
            }
            out.len = got;
            return done;
        }
        if (!lz4_ && sc.lz4f_is_error(sc.lz4f_create_dctx(&lz4_, 100))) {
            lz4_ = nullptr;
            return no_memory;
        }
        std::size_t cap = expected ? expected : std::max<std::size_t>(4 * n, 65536);
        std::size_t in = 0;
        for (;;) {
            if (!out.reserve(cap)) {
                return no_memory;
            }
            std::size_t dst = cap - out.len, src = n - in;
            const std::size_t hint = sc.lz4f_decompress(lz4_, out.p.get() + out.len, &dst, p + in, &src, nullptr);
            if (sc.lz4f_is_error(hint)) {
                sc.lz4f_reset_dctx(lz4_);
                return damaged;
            }
            in += src;
            out.len += dst;
            if (hint == 0) {
                return done;  // the frame is complete
            }
            if (out.len == cap) {
                if (expected || cap >= ae::flatbuffer_limit) {
                    sc.lz4f_reset_dctx(lz4_);
                    return expected ? too_long : damaged;  // more content than there may be
                }
                if (!plausible_size(c, n, std::uint64_t{cap} + 1)) {
                    sc.lz4f_reset_dctx(lz4_);
                    return damaged;
                }
                cap = std::min<std::size_t>(cap * 2, ae::flatbuffer_limit);
            } else if (in == n) {
                sc.lz4f_reset_dctx(lz4_);
                return damaged;  // the frame is cut short
            }
        }
    }

private:
    void* lz4_ = nullptr;
    void* zstd_ = nullptr;
};

// Compresses `n` bytes at `p` into `out` with the system library (LZ4 frames with the
// default settings, Zstandard at its default level 3: what the packages write too). False
// when memory runs out or the library fails.
bool system_compress(ae::Compression c, const std::byte* p, std::size_t n, ByteBuffer& out) noexcept {
    const SystemCodecs& sc = SystemCodecs::get();
    const bool lz4 = c == ae::Compression::lz4;
    const std::size_t bound = lz4 ? sc.lz4f_bound(n, nullptr) : sc.zstd_bound(n);
    out.len = 0;
    if (!out.reserve(bound)) {
        return false;
    }
    const std::size_t got = lz4 ? sc.lz4f_compress(out.p.get(), bound, p, n, nullptr)
                                : sc.zstd_compress(out.p.get(), bound, p, n, 3);
    if (lz4 ? sc.lz4f_is_error(got) != 0 : sc.zstd_is_error(got) != 0) {
        return false;
    }
    out.len = got;
    return true;
}

// Decompression through the lz4 and zstandard packages, one call a frame.
struct Decompressor {
    ae::Compression kind = ae::Compression::none;
    Ref lz4_decompress;     // lz4.frame.decompress
    Ref zstd_decompress;    // ZstdDecompressor().decompress
    Ref zstd_stream;        // ZstdDecompressor().decompressobj
    Ref zstd_class;         // zstandard.ZstdDecompressor, for the reading threads' own

    // Imports what `kind` needs; ImportError naming the package otherwise.
    bool ready(ae::Compression c) {
        kind = c;
        if (c == ae::Compression::lz4 || c == ae::Compression::lz4_high) {
            Ref mod = Ref::steal(PyImport_ImportModule("lz4.frame"));
            if (!mod) {
                if (PyErr_ExceptionMatches(PyExc_ImportError)) {
                    PyErr_SetString(PyExc_ImportError,
                                    "this AEDAT 4.0 file is LZ4-compressed; reading it needs the lz4 package "
                                    "(pip install lz4, or the extra ombrix-io[aedat])");
                }
                return false;
            }
            lz4_decompress = getattr(mod.get(), "decompress");
            return bool(lz4_decompress);
        }
        if (c == ae::Compression::zstd || c == ae::Compression::zstd_high) {
            Ref mod = Ref::steal(PyImport_ImportModule("zstandard"));
            if (!mod) {
                if (PyErr_ExceptionMatches(PyExc_ImportError)) {
                    PyErr_SetString(PyExc_ImportError,
                                    "this AEDAT 4.0 file is Zstandard-compressed; reading it needs the zstandard "
                                    "package (pip install zstandard, or the extra ombrix-io[aedat])");
                }
                return false;
            }
            Ref cls = getattr(mod.get(), "ZstdDecompressor");
            Ref d = cls ? call(cls.get(), {}) : Ref();
            zstd_class = std::move(cls);
            zstd_decompress = d ? getattr(d.get(), "decompress") : Ref();
            zstd_stream = zstd_decompress ? getattr(d.get(), "decompressobj") : Ref();
            return bool(zstd_stream);
        }
        return true;
    }

    // The content size a frame's header declares, or -1 when it declares none.
    static std::int64_t declared_size(ae::Compression c, const std::byte* p, std::size_t n) noexcept {
        if (c == ae::Compression::lz4 || c == ae::Compression::lz4_high) {
            // magic, FLG (bit 3: content size present), BD, then the 8-byte size
            if (n >= 14 && k::load_le32(p) == 0x184D2204 && (std::to_integer<unsigned>(p[4]) & 0x08)) {
                const std::uint64_t v = k::load_le64(p + 6);
                return v > static_cast<std::uint64_t>(no_time_limit) ? no_time_limit : static_cast<std::int64_t>(v);
            }
            return -1;
        }
        // magic, the frame header descriptor, the window byte unless single segment, the
        // dictionary id, then the content size field of 0, 1, 2, 4 or 8 bytes.
        if (n < 5 || k::load_le32(p) != 0xFD2FB528) {
            return -1;
        }
        const unsigned fhd = std::to_integer<unsigned>(p[4]);
        const unsigned fcs_flag = fhd >> 6, single = (fhd >> 5) & 1, did = fhd & 3;
        const std::size_t fcs = fcs_flag == 0 ? (single ? 1 : 0) : std::size_t{1} << fcs_flag;
        const std::size_t at = 5 + (single ? 0 : 1) + (did == 3 ? 4 : did);
        if (fcs == 0 || n < at + fcs) {
            return -1;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < fcs; ++i) {
            v |= std::uint64_t{std::to_integer<std::uint8_t>(p[at + i])} << (8 * i);
        }
        if (fcs == 2) {
            v += 256;
        }
        return v > static_cast<std::uint64_t>(no_time_limit) ? no_time_limit : static_cast<std::int64_t>(v);
    }

    // The frame at `p` decompressed (a bytes object), or null: with `damaged` true when the
    // library refused the frame (the error cleared), else with a Python error set (memory).
    Ref run(const std::byte* p, std::size_t n, bool& damaged) {
        damaged = false;
        const std::int64_t declared = declared_size(kind, p, n);
        if (declared >= 0 && !plausible_size(kind, n, static_cast<std::uint64_t>(declared))) {
            damaged = true;  // an absurd size: the frame cannot hold it
            return {};
        }
        Ref view = Ref::steal(
            PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::byte*>(p)), static_cast<Py_ssize_t>(n), PyBUF_READ));
        if (!view) {
            return {};
        }
        Ref out;
        if (kind == ae::Compression::lz4 || kind == ae::Compression::lz4_high) {
            out = call(lz4_decompress.get(), {view.get()});
        } else if (declared >= 0) {
            out = call(zstd_decompress.get(), {view.get()});
        } else {
            Ref obj = call(zstd_stream.get(), {});
            out = obj ? call_method(obj.get(), "decompress", {view.get()}) : Ref();
        }
        if (out && !PyBytes_Check(out.get())) {
            Ref b = Ref::steal(PyBytes_FromObject(out.get()));
            out = std::move(b);
        }
        if (!out) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                return {};
            }
            PyErr_Clear();
            damaged = true;
        }
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// The reader's state and its steps

const char reader_capsule[] = "ombrix.io.aedat.AedatReader._state";

enum class StreamKind : std::uint8_t { events, triggers, frames, imu, other };

struct ReaderState {
    fl::BusyFlag busy{false};
    bool closed = false;
    Source src;
    Ref path;         // the path as given, for messages (its fspath form)
    Ref header;       // dict
    Ref sensor_size;  // (width, height) or None
    ae::Header head;
    std::string info;
    std::vector<ae::Stream> streams;
    Decompressor dec;
    bool native = false;     // the system library decompresses
    bool packages = false;   // the package's functions are ready
    SystemDecoder sysdec;
    ByteBuffer scratch;      // the last packet decompressed by the system library
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;  // the data table's position, or the file's end
    std::int64_t stream_id = -1;
    std::int64_t trigger_id = -1;
    std::int64_t width = -1, height = -1;

    // Packets: the data table (or the walk that rebuilt it) when `indexed`, else scanned in
    // file order from `scan_at`.
    std::vector<ae::PacketRef> index;
    bool indexed = false;
    bool table_in_file = false;
    std::size_t cursor = 0;        // the next packet of the index
    std::uint64_t scan_at = 0;     // the next packet header of the scan
    std::uint64_t packet_no = 0;   // the number of the next packet in file order
    bool done = false;

    std::int64_t from = std::numeric_limits<std::int64_t>::min();  // the time range read
    std::int64_t until = no_time_limit;

    Records pending;
    std::size_t pending_pos = 0;
    std::vector<ae::Trigger> triggers;
    ae::Counts counts;
    std::uint64_t frame_packets = 0, imu_packets = 0, other_packets = 0, truncated_bytes = 0;

    StreamKind kind_of(std::int32_t id) const noexcept {
        if (id == stream_id) {
            return StreamKind::events;
        }
        if (id == trigger_id) {
            return StreamKind::triggers;
        }
        for (const ae::Stream& s : streams) {
            if (s.id == id) {
                return s.type == "FRME" ? StreamKind::frames : s.type == "IMUS" ? StreamKind::imu : StreamKind::other;
            }
        }
        return StreamKind::other;
    }

    void close() noexcept {
        closed = true;
        src.close();
        pending = Records();
        pending_pos = 0;
        std::vector<ae::PacketRef>().swap(index);
    }
};

void destroy_reader(PyObject* capsule) { delete static_cast<ReaderState*>(PyCapsule_GetPointer(capsule, reader_capsule)); }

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
    PyErr_Format(PyExc_ValueError, "%S: packet %llu at byte %llu: %s", s.path.get(), static_cast<unsigned long long>(number),
                 static_cast<unsigned long long>(at), what);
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
const std::byte* fetch(ReaderState& s, std::uint64_t at, std::size_t n, bool ahead = true) {
    int err = 0;
    const std::byte* p;
    Py_BEGIN_ALLOW_THREADS p = s.src.get(at, n, err, ahead);
    Py_END_ALLOW_THREADS if (!p) {
        raise_read(s, err);
    }
    return p;
}

// The next packet in file order: from the index, or from the header at the scan position.
// False at the end (`s.done` set) or on error (an exception set). A packet cut short by the
// end of the data ends the reading; its bytes are counted as truncated.
bool next_packet(ReaderState& s, ae::PacketRef& r, bool& ok) {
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
bool decompress_frame(ReaderState& s, const std::byte*& p, std::size_t& n, Ref& hold, bool& damaged) {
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
bool decode_event_packet(ReaderState& s, const ae::PacketRef& r, std::uint64_t number, Records& out, bool& any,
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
        Py_BEGIN_ALLOW_THREADS got = ae::decode_events(el, count, s.width, s.height, s.from, s.until, bytes_at(out), s.counts);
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
    auto end = std::remove_if(s.triggers.begin() + static_cast<std::ptrdiff_t>(before), s.triggers.end(),
                              [&](const ae::Trigger& t) {
                                  return static_cast<std::int64_t>(t.t) < s.from || static_cast<std::int64_t>(t.t) >= s.until;
                              });
    s.triggers.erase(end, s.triggers.end());
    return true;
}

// One packet step: decodes the next packet of the events or trigger stream into `out` (events
// of the time range only), counts and skips any other. False at the end or on error (`ok`).
bool step_once(ReaderState& s, Records& out, bool& ok) {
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
            if (r.timed && (r.last < s.from || r.first >= s.until)) {
                return true;
            }
            ok = decode_trigger_packet(s, r, number);
            return ok;
        case StreamKind::events: break;
    }
    if (r.timed && (r.last < s.from || r.first >= s.until)) {
        return true;
    }
    bool any = false;
    std::int64_t first = 0, last = 0;
    ok = decode_event_packet(s, r, number, out, any, first, last);
    // Without the table's times, the stream's order ends the range: a packet that starts at
    // or after its end is the last one looked at.
    if (ok && !r.timed && any && first >= s.until) {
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
std::vector<std::size_t> stream_packets(const ReaderState& s) {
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

bool walk_index(ReaderState& s) {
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
        s.from = std::numeric_limits<std::int64_t>::min();
        s.until = std::numeric_limits<std::int64_t>::min();  // decode nothing, only look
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
bool load_table(ReaderState& s) {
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

Ref stream_dict(const ae::Stream& st) {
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
    if (stream_arg != Py_None && !PyUnicode_Check(stream_arg) && !(PyLong_Check(stream_arg) && !PyBool_Check(stream_arg))) {
        raise_arg_type("stream", "int or str", stream_arg);
        return {};
    }
    if (!open_file(path, s.src)) {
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
        PyErr_Format(PyExc_ValueError, chosen ? "%S: stream %R is not an event stream (its type is %s)"
                                              : "%S: the file has no stream %R",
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
    s.header = Ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O,s:O,s:O}", "version", "4.0", "compression", comp.get(), "streams",
                                        list.get(), "stream", id.get(), "data_table",
                                        s.table_in_file ? Py_True : Py_False, "info", info.get()));
    s.sensor_size = s.width > 0 && s.height > 0
                        ? Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(s.width), static_cast<long long>(s.height)))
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
    if (!time_argument(start, "start", std::numeric_limits<std::int64_t>::min(), a) ||
        !time_argument(stop, "stop", no_time_limit, b)) {
        return false;
    }
    if (start == Py_None && stop == Py_None) {
        return true;
    }
    s.until = b;
    return seek_to(s, a);
}

// ---------------------------------------------------------------------------------------------
// Reading the rest of a file with a data table on several threads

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
    std::mutex lock;
    std::condition_variable ended;
    unsigned running = 0;  // workers not yet ended (under `lock`)

    // Elements decoded between two looks at `halt`.
    static constexpr std::size_t piece = std::size_t{1} << 20;

    void run() noexcept {
        work();
        std::lock_guard<std::mutex> g(lock);
        --running;
        ended.notify_all();
    }

    void work() noexcept {
        const bool compressed = s.head.compression != ae::Compression::none;
        // Through the system library a worker needs no interpreter at all.
        const bool python = compressed && !s.native;
        SystemDecoder sysdec;
        ByteBuffer plain;
        PyThreadState* ts = nullptr;
        Decompressor dec;
        if (python) {
            ts = PyThreadState_New(interp);
            if (!ts) {
                stop = true;
                return;
            }
            PyEval_RestoreThread(ts);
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
            ts = PyEval_SaveThread();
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
                const SystemDecoder::Result r =
                    sysdec.run(s.head.compression, p, n, ae::events_content_size(sl.cap) + 4096, plain);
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
                PyEval_RestoreThread(ts);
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
                ts = PyEval_SaveThread();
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
                PyEval_RestoreThread(ts);
                Py_DECREF(hold);
                ts = PyEval_SaveThread();
            }
            if (sl.problem || sl.err || sl.overflow) {
                stop = true;
            }
        }
        if (python) {
            PyEval_RestoreThread(ts);
            dec = Decompressor();
            PyThreadState_Clear(ts);
            PyThreadState_DeleteCurrent();
        }
    }
};

// Decodes the trigger packets and counts the other ones of the index from the cursor up to
// `end` (events packets of the stream read are the caller's), in file order; the cursor ends
// at `end`, or at a trigger packet that failed.
bool pass_to(ReaderState& s, std::size_t end) {
    for (; s.cursor < end; ++s.cursor) {
        const ae::PacketRef& r = s.index[s.cursor];
        switch (s.kind_of(r.stream)) {
            case StreamKind::frames: ++s.frame_packets; break;
            case StreamKind::imu: ++s.imu_packets; break;
            case StreamKind::other: ++s.other_packets; break;
            case StreamKind::triggers:
                if (!(r.last < s.from || r.first >= s.until) && !decode_trigger_packet(s, r, s.cursor)) {
                    return false;
                }
                break;
            case StreamKind::events: break;
        }
    }
    return true;
}

// The threads to decode `bytes` of data on, at most `cap`; 0 with an error set.
unsigned reading_threads(std::uint64_t bytes, std::size_t cap) {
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
bool parallel_rest(ReaderState& s, Records& out, bool& fallback) {
    fallback = false;
    std::vector<Slot> slots;
    std::uint64_t total = 0;
    for (std::size_t i = s.cursor; i < s.index.size(); ++i) {
        const ae::PacketRef& r = s.index[i];
        if (r.stream != s.stream_id || r.last < s.from || r.first >= s.until) {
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
    std::vector<std::thread> threads;
    bool interrupted = false;
    const bool python = s.head.compression != ae::Compression::none && !s.native;
    Py_BEGIN_ALLOW_THREADS try {
        for (unsigned w = 0; w < workers; ++w) {
            {
                std::lock_guard<std::mutex> g(par.lock);
                ++par.running;
            }
            try {
                threads.emplace_back([&par] { par.run(); });
            } catch (...) {
                std::lock_guard<std::mutex> g(par.lock);
                --par.running;
                throw;
            }
        }
    } catch (...) {
        // Fewer threads than asked for: those started do the work.
    }
    if (threads.empty() && !python) {
        par.work();  // no thread at all: this one decodes (the signals are seen afterwards)
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> g(par.lock);
            if (par.ended.wait_for(g, std::chrono::milliseconds(10), [&par] { return par.running == 0; })) {
                break;
            }
        }
        if (!interrupted) {
            Py_BLOCK_THREADS interrupted = PyErr_CheckSignals() < 0;
            Py_UNBLOCK_THREADS if (interrupted) {
                par.halt = true;
            }
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    Py_END_ALLOW_THREADS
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
    if (python && threads.empty()) {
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

Ref counts_dict(const ReaderState& s) {
    return Ref::steal(Py_BuildValue(
        "{s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "negative_time", static_cast<unsigned long long>(s.counts.negative_time),
        "out_of_bounds", static_cast<unsigned long long>(s.counts.out_of_bounds), "trigger_negative_time",
        static_cast<unsigned long long>(s.counts.trigger_negative_time), "frame_packets",
        static_cast<unsigned long long>(s.frame_packets), "imu_packets", static_cast<unsigned long long>(s.imu_packets),
        "other_packets", static_cast<unsigned long long>(s.other_packets), "truncated_bytes",
        static_cast<unsigned long long>(s.truncated_bytes)));
}

// ---------------------------------------------------------------------------------------------
// read_aedat and AedatReader

#define AEDAT_RULES_DOC                                                                            \
    "Reading rules: the events of one event stream are read (the first of the info node, or\n"    \
    "the one `stream` names by id or name); the first trigger stream gives the triggers (id is\n"  \
    "the trigger type, p is 1 after a rising edge); frame, IMU and other packets are skipped\n"    \
    "by their headers, unread, and counted. Events with a negative timestamp, or with x or y\n"    \
    "outside the stream's sensor size, are dropped and counted. A file cut short inside a\n"       \
    "packet gives the events of its whole packets (the rest is counted as truncated_bytes);\n"     \
    "a damaged packet raises ValueError naming the packet and its byte offset.\n"                  \
    "Time ranges [start, stop) use the file's data table to skip packets unread; without one\n"   \
    "(an interrupted recording) the packet headers are walked once to rebuild the index and\n"    \
    "the start is found by bisection, which relies on the stream's packets being in time\n"       \
    "order, as iniVation's writer keeps them.\n"                                                 \
    "A read that fails or is interrupted (Ctrl-C) loses nothing: the events it had decoded come\n" \
    "first in the next read, and a damaged packet raises again until a seek moves past it;\n"    \
    "chunks() first yields the events before a damaged packet, then raises.\n"

PyObject* read_aedat(Call& c) {
    Ref cap = open_reader(c.arg(0), c.arg(1));
    if (!cap) {
        return nullptr;
    }
    auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(cap.get(), reader_capsule));
    Records out(k::record_size, true);
    const bool ok = apply_range(*s, c.arg(2), c.arg(3)) && read_rest(*s, out);
    s->close();
    return ok ? fl::events_array(c.globals, out).release() : nullptr;
}

const FuncDef read_aedat_def = {
    .name = "read_aedat",
    .qualname = "read_aedat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_aedat,
    .doc =
        "Read the events of an AEDAT 4.0 recording, those with start <= t < stop when given.\n"
        "\n" AEDAT_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    stream: the event stream's id or name (None: the first event stream)\n"
        "    start, stop: a time range in microseconds (Unix time, as the file stores it)\n"
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is not AEDAT 4.0, is damaged, or has no such stream\n"
        "    ImportError: If the file is compressed and lz4 or zstandard is not installed\n",
    .line = 20,
    .positional = 1,
};

PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, reader_capsule)) {
            auto* s = static_cast<ReaderState*>(PyCapsule_GetPointer(old, reader_capsule));
            fl::BusyGuard busy(s->busy, "AedatReader");
            if (!busy) {
                return nullptr;
            }
            s->close();
        }
    } else {
        PyErr_Clear();
    }
    Ref cap = open_reader(c.arg(1), c.arg(2));
    if (!cap || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_init_def = {
    .name = "__init__",
    .qualname = "AedatReader.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
        },
    .body = reader_init,
    .doc =
        "Open an AEDAT 4.0 recording and read its header, info node and data table.\n"
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    stream: the event stream's id or name (None: the first event stream)\n",
    .line = 60,
    .positional = 2,
};

PyObject* reader_close(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    s->close();
    Py_RETURN_NONE;
}

const FuncDef reader_close_def = {
    .name = "close",
    .qualname = "AedatReader.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = reader_close,
    .doc = "Close the file. Closing a closed reader does nothing; the header, triggers and counts stay readable.\n",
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
    .qualname = "AedatReader.__enter__",
    .params = {{.name = "self"}},
    .returns = "AedatReader",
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
    .qualname = "AedatReader.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "None",
    .body = reader_exit,
    .doc = "Close the file.\n",
    .line = 90,
};

PyObject* reader_read_all(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    Records out(k::record_size, true);
    if (!apply_range(*s, c.arg(1), c.arg(2)) || !read_rest(*s, out)) {
        give_back(*s, out);  // Ctrl-C or a damaged packet: the events read stay the reader's
        return nullptr;
    }
    return fl::events_array(c.globals, out).release();
}

const FuncDef reader_read_all_def = {
    .name = "read_all",
    .qualname = "AedatReader.read_all",
    .params =
        {
            {.name = "self"},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = reader_read_all,
    .doc =
        "The events of the rest of the reading as one array. With start or stop, the reading\n"
        "first moves to the range [start, stop) of the file (None: its start, its end); the\n"
        "stop ends the reading, for later calls too, until the next seek.\n",
    .line = 100,
    .positional = 1,
};

PyObject* reader_seek(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    std::int64_t t;
    if (!time_argument(c.arg(1), "t", 0, t)) {
        return nullptr;
    }
    s->until = no_time_limit;
    if (!seek_to(*s, t)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef reader_seek_def = {
    .name = "seek",
    .qualname = "AedatReader.seek",
    .params = {{.name = "self"}, {.name = "t", .kind = Kind::Int, .annotation = "int"}},
    .returns = "None",
    .body = reader_seek,
    .doc =
        "Move the reading to the first event with a timestamp at or after t (microseconds) and\n"
        "clear any stop. With the data table no packet before t is read; without it the\n"
        "packet headers are walked once and the start is found by bisection.\n",
    .line = 105,
};

// The body of chunks(): arrays of exactly n events, the last one possibly shorter.
class Chunks final : public GenBody {
public:
    Chunks(const Call& c, std::size_t n, bool ranged)
        : self_(Ref::borrow(c.arg(0))), globals_(c.globals), n_(n), start_(ranged ? Ref::borrow(c.arg(2)) : Ref()),
          stop_(ranged ? Ref::borrow(c.arg(3)) : Ref()) {}

    PyObject* resume() override {
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "AedatReader");
        if (!s) {
            return nullptr;
        }
        if (start_ || stop_) {
            Ref a = std::move(start_), b = std::move(stop_);
            if (!apply_range(*s, a.get(), b.get())) {
                return nullptr;
            }
        }
        Records out;
        if (!pull(*s, out, n_)) {
            // A damaged packet or a failed read: the good events before it come first, as a
            // shorter chunk; the reading stands before the packet, so the next step raises.
            // Ctrl-C (or memory): the chunk's events are given back and read again next.
            if (out.n && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OSError))) {
                PyErr_Clear();
                return fl::events_array(globals_, out).release();
            }
            give_back(*s, out);
            return nullptr;
        }
        if (out.n == 0) {
            return nullptr;
        }
        return fl::events_array(globals_, out).release();
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        Py_VISIT(start_.get());
        Py_VISIT(stop_.get());
        return 0;
    }

private:
    Ref self_;
    PyObject* globals_;  // borrowed: the generator holds its function, which holds them
    std::size_t n_;
    Ref start_, stop_;  // applied at the first step
};

PyObject* reader_chunks(Call& c) {
    std::int64_t n = 0;
    if (!to_int64(c.arg(1), n) || !at_least(c.arg(1), 1, "n_events")) {
        return nullptr;
    }
    std::int64_t a, b;
    if (!time_argument(c.arg(2), "start", 0, a) || !time_argument(c.arg(3), "stop", 0, b)) {
        return nullptr;
    }
    if (static_cast<std::uint64_t>(n) > (std::numeric_limits<std::size_t>::max() / 4) / k::record_size) {
        PyErr_Format(PyExc_ValueError, "n_events is too large, got %S", c.arg(1));
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, static_cast<std::size_t>(n), true));
}

const FuncDef reader_chunks_def = {
    .name = "chunks",
    .qualname = "AedatReader.chunks",
    .params =
        {
            {.name = "self"},
            {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_chunks,
    .doc =
        "Yield the events of the rest of the reading in arrays of exactly n_events events; only\n"
        "the last may be shorter. start and stop apply at the first step, as in read_all.\n"
        "Memory is the chunk, one packet and one read block.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If n_events is below 1\n",
    .line = 110,
    .positional = 2,
};

PyObject* reader_iter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, 1000000, false));
}

const FuncDef reader_iter_def = {
    .name = "__iter__",
    .qualname = "AedatReader.__iter__",
    .params = {{.name = "self"}},
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_iter,
    .doc = "Iterating the reader is chunks() with its default chunk size.\n",
    .line = 120,
};

// The body of readinto(array): the next events into the caller's one-dimensional, C-contiguous,
// writeable EVENT_DTYPE array, through pull() as chunks() reads them; their count, fewer than
// the array's length only at the end. A bounded pull only copies whole records into its
// output, so the array's memory serves as that output directly.
PyObject* reader_readinto(Call& c) {
    PyArrayObject* a = fl::fill_target(c.arg(1));
    if (a == nullptr) {
        return nullptr;
    }
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(reinterpret_cast<PyObject*>(a), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        return nullptr;
    }
    const std::size_t want = static_cast<std::size_t>(view.len) / k::record_size;
    Records direct;
    direct.data = static_cast<std::uint8_t*>(view.buf);
    direct.cap = want;
    direct.bytes = want * k::record_size;
    const bool ok = want == 0 || pull(*s, direct, want);
    const std::size_t got = direct.n;
    if (!ok) {
        // Ctrl-C or a damaged packet: the events decoded into the array are read again next.
        Records back;
        if (!back.append(direct.data, got) || !give_back(*s, back)) {
            PyErr_Clear();
            PyErr_NoMemory();
        }
    }
    direct.disown();
    PyBuffer_Release(&view);
    return ok ? PyLong_FromSize_t(got) : nullptr;
}

const FuncDef reader_readinto_def = {
    .name = "readinto",
    .qualname = "AedatReader.readinto",
    .params = {{.name = "self"}, {.name = "array", .annotation = "np.ndarray"}},
    .returns = "int",
    .body = reader_readinto,
    .doc =
        "Fill `array` (one-dimensional, contiguous, writeable, of EVENT_DTYPE) with the next\n"
        "events and return how many it got, 0 at the end of the reading; fewer than its length\n"
        "only at the end.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If array is no NumPy array of EVENT_DTYPE\n"
        "    ValueError: If array is not one-dimensional, contiguous and writeable\n",
    .line = 121,
};

// The file offset of the next packet to read (the data table's place, or the file's end,
// once all are read); the events of the packets read may still wait to be handed out.
PyObject* reader_tell(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    std::uint64_t at = s->scan_at;
    if (s->indexed) {
        at = s->cursor < s->index.size() ? s->index[s->cursor].offset - ae::packet_header_size : s->data_end;
    }
    return PyLong_FromUnsignedLongLong(at);
}

const FuncDef reader_tell_def = {
    .name = "tell",
    .qualname = "AedatReader.tell",
    .params = {{.name = "self"}},
    .returns = "int",
    .body = reader_tell,
    .doc = "The bytes of the file consumed so far, header included: with `size`, the progress of a read.\n",
    .line = 122,
};

PyObject* reader_size(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    if (!s) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(s->src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(static_cast<long long>(st.st_size));
}

// The body of windows(): one array per window [k*dt, (k+1)*dt) of absolute time, from the
// window of the first event to the window of the last, empty windows included. An event
// that arrives out of order (earlier than its window) goes into the window being filled.
class Windows final : public GenBody {
public:
    Windows(const Call& c, std::uint64_t dt)
        : self_(Ref::borrow(c.arg(0))), globals_(c.globals), dt_(dt), start_(Ref::borrow(c.arg(2))),
          stop_(Ref::borrow(c.arg(3))) {}

    // A step that fails in the middle of a window (a damaged packet, Ctrl-C) keeps the
    // window's events; when the generator goes, they go back to the reader, so a later read
    // continues with them.
    ~Windows() override {
        auto* s = state_ ? static_cast<ReaderState*>(PyCapsule_GetPointer(state_.get(), reader_capsule)) : nullptr;
        if (!s || s->closed || window_.n == 0) {
            return;
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // an error on its way out stays as it was
        {
            fl::BusyGuard busy(s->busy, "AedatReader");
            if (busy) {
                give_back(*s, window_);
            }
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    PyObject* resume() override {
        if (done_) {
            return nullptr;
        }
        Ref keep;
        Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "AedatReader");
        if (!s) {
            return nullptr;
        }
        if (!state_) {
            state_ = Ref::borrow(s.keep());
        }
        if (start_ || stop_) {
            Ref a = std::move(start_), b = std::move(stop_);
            if (!apply_range(*s, a.get(), b.get())) {
                return nullptr;
            }
        }
        for (;;) {
            if (s->pending_pos == s->pending.n) {
                s->pending.n = s->pending_pos = 0;
                bool ok = true;
                while (s->pending.n == 0 && step(*s, s->pending, ok)) {
                    if (PyErr_CheckSignals() < 0) {
                        return nullptr;  // the packet's events stay pending, the window's go back
                    }
                }
                if (!ok) {
                    return nullptr;
                }
                if (s->pending.n == 0) {
                    done_ = true;
                    if (!started_) {
                        return nullptr;  // no event at all: no window
                    }
                    return fl::events_array(globals_, window_).release();
                }
            }
            const auto* recs = reinterpret_cast<const std::byte*>(s->pending.data);
            std::size_t i = s->pending_pos;
            if (!started_) {
                started_ = true;
                k_ = k::load_le64(recs + i * k::record_size) / dt_;
            }
            std::uint64_t end = 0;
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
                ++k_;
                Records out = std::move(window_);
                window_ = Records();
                return fl::events_array(globals_, out).release();
            }
        }
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        Py_VISIT(start_.get());
        Py_VISIT(stop_.get());
        return 0;
    }

private:
    Ref self_;
    PyObject* globals_;
    std::uint64_t dt_;
    Ref start_, stop_;
    Ref state_;  // the reader state the window's events came from
    std::uint64_t k_ = 0;
    bool started_ = false;
    bool done_ = false;
    Records window_;
};

PyObject* reader_windows(Call& c) {
    std::int64_t dt = 0, a, b;
    if (!to_int64(c.arg(1), dt) || !at_least(c.arg(1), 1, "delta_t")) {
        return nullptr;
    }
    if (!time_argument(c.arg(2), "start", 0, a) || !time_argument(c.arg(3), "stop", 0, b)) {
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Windows>(c, static_cast<std::uint64_t>(dt)));
}

const FuncDef reader_windows_def = {
    .name = "windows",
    .qualname = "AedatReader.windows",
    .params =
        {
            {.name = "self"},
            {.name = "delta_t", .kind = Kind::Int, .annotation = "int"},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_windows,
    .doc =
        "Yield one array per time window [k*delta_t, (k+1)*delta_t) of absolute time (us), from\n"
        "the window of the first event to the window of the last, empty windows included. An\n"
        "event earlier than the window being filled goes into that window. start and stop apply\n"
        "at the first step, as in read_all.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If delta_t is below 1\n",
    .line = 130,
    .positional = 2,
};

PyObject* reader_format(Call&) { return PyUnicode_FromString("aedat4"); }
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
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    return s ? fl::triggers_array(c.globals, s->triggers).release() : nullptr;
}
PyObject* reader_counts(Call& c) {
    Ref keep;
    Held<ReaderState> s(reader_state(c.arg(0), false, keep), keep, "AedatReader");
    return s ? counts_dict(*s).release() : nullptr;
}

#define GETTER(var, name_, qual, doc_, ret, body_, line_) \
    const FuncDef var = {.name = name_,                   \
                         .qualname = qual,                \
                         .params = {{.name = "self"}},    \
                         .returns = ret,                  \
                         .body = body_,                   \
                         .doc = doc_,                     \
                         .line = line_};

GETTER(reader_format_def, "format", "AedatReader.format", "The file format: 'aedat4'.\n", "str", reader_format, 140)
GETTER(reader_sensor_size_def, "sensor_size", "AedatReader.sensor_size",
       "(width, height) of the event stream read, from the info node, or None.\n", "Optional[Tuple[int, int]]",
       reader_sensor_size, 141)
GETTER(reader_header_def, "header", "AedatReader.header",
       "The file's header (a new dict): version, compression, streams (a list of dicts: id,\n"
       "type, name, source, sensor_size), stream (the id read), data_table (whether the file\n"
       "has one), info (the info node's XML).\n",
       "Dict[str, Any]", reader_header, 142)
GETTER(reader_closed_def, "closed", "AedatReader.closed", "Whether the file is closed.\n", "bool", reader_closed, 143)
GETTER(reader_triggers_def, "triggers", "AedatReader.triggers",
       "The triggers decoded so far (TRIGGER_DTYPE: t, id, p; id is the trigger type).\n", "np.ndarray",
       reader_triggers, 144)
GETTER(reader_counts_def, "counts", "AedatReader.counts",
       "What was dropped or skipped so far: negative_time, out_of_bounds (events),\n"
       "trigger_negative_time, frame_packets, imu_packets, other_packets (skipped unread),\n"
       "truncated_bytes (a last packet cut short).\n",
       "Dict[str, int]", reader_counts, 145)
GETTER(reader_size_def, "size", "AedatReader.size",
       "The file's size in bytes, or None when the input is no regular file.\n", "Optional[int]", reader_size, 146)

const char reader_doc[] =
    "AedatReader(path, *, stream=None)\n"
    "\n"
    "An AEDAT 4.0 recording, read natively.\n"
    "\n"
    "The file is opened and its header, info node and data table read at construction; the\n"
    "events come through chunks(n_events), iteration, windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped, and seek(t) moves the reading. The reader\n"
    "is a context manager. One thread at a time may use a reader. The frames and IMU samples\n"
    "of the file come through frames() and imu(), apart from the reading of the events.\n"
    "\n" AEDAT_RULES_DOC;

// ---------------------------------------------------------------------------------------------
// The writer

const char writer_capsule[] = "ombrix.io.aedat.AedatWriter._state";

// Room for the largest sizes in the info node: it is written at open with the sizes known
// then, padded to a fixed length, and written again in place at close.
constexpr std::size_t info_room = 256;

struct WriterState {
    fl::BusyFlag busy{false};
    bool closed = false;
    bool failed = false;
    fl::TempFile file;
    bool durable = true;  // fsync= of the call
    Ref path;
    ae::Compression compression = ae::Compression::lz4;
    bool native = false;  // the system library compresses
    ByteBuffer scratch;   // its output for the trigger packets and the table
    Ref compress;    // lz4.frame.compress or ZstdCompressor().compress
    Ref zstd_class;  // zstandard.ZstdCompressor, for the encoding threads' own
    std::int64_t width = -1, height = -1;  // given, or -1: from the events
    std::int64_t seen_w = 0, seen_h = 0;
    std::string source = "ombrix";
    std::size_t packet_events = 0;
    std::int64_t packet_duration = 0;
    std::size_t header_len = 0;
    std::uint64_t at = 0;  // the file's length so far
    std::int64_t last_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_trigger_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_frame_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_imu_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t frame_w = 0, frame_h = 0;  // the largest frame written (0: none)
    bool any_imu = false;
    std::vector<std::byte> held;  // events of the packet being filled (13-byte records)
    std::vector<ae::PacketRef> table;
    std::string out;  // bytes waiting for the file

    void discard() noexcept { file.discard(); }
};

void destroy_writer(PyObject* capsule) { delete static_cast<WriterState*>(PyCapsule_GetPointer(capsule, writer_capsule)); }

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

// Writes the bytes waiting to the file (lock released); OSError and the writer failed on error.
bool flush(WriterState& w) {
    const int err = fl::without_lock([&] { return w.file.write_all(w.out.data(), w.out.size()); });
    if (err) {
        w.failed = true;
        w.discard();
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
        return false;
    }
    w.out.clear();
    return true;
}

// The content as the file stores it: compressed when the file is.
bool stored_form(WriterState& w, const std::byte* p, std::size_t n, Ref& hold, const char*& data, std::size_t& len) {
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
        PyErr_SetString(PyExc_ValueError, "a packet would exceed the format's 2 GiB limit; write fewer events a packet");
        return false;
    }
    std::byte h[ae::packet_header_size];
    k::store_le32(h, static_cast<std::uint32_t>(stream));
    k::store_le32(h + 4, static_cast<std::uint32_t>(len));
    w.out.append(reinterpret_cast<const char*>(h), sizeof h);
    w.out.append(data, len);
    ae::PacketRef r;
    r.offset = w.at + ae::packet_header_size;
    r.stream = stream;
    r.size = static_cast<std::uint32_t>(len);
    r.elements = elements;
    r.first = first;
    r.last = last;
    w.table.push_back(r);
    w.at += ae::packet_header_size + len;
    return w.out.size() < (std::size_t{8} << 20) || flush(w);
}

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
    std::mutex lock;
    std::condition_variable ended;
    unsigned running = 0;  // workers not yet ended (under `lock`)

    void run() noexcept {
        work();
        std::lock_guard<std::mutex> g(lock);
        --running;
        ended.notify_all();
    }

    void work() noexcept {
        const bool compressed = w.compression != ae::Compression::none;
        const bool python = compressed && !w.native;
        PyThreadState* ts = nullptr;
        Ref compress;
        if (python) {
            ts = PyThreadState_New(interp);
            if (!ts) {
                stop = true;
                return;
            }
            PyEval_RestoreThread(ts);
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
            ts = PyEval_SaveThread();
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
            PyEval_RestoreThread(ts);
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
            ts = PyEval_SaveThread();
        }
        if (python) {
            PyEval_RestoreThread(ts);
            compress.reset();
            PyThreadState_Clear(ts);
            PyThreadState_DeleteCurrent();
        }
    }
};

// Uncompressed events packets: built by several threads into a buffer of a few MiB while
// this thread writes the one built before (the file takes one writer at a time; parallel
// writes would only contend for it), two buffers in turn.
bool put_plain_packets(WriterState& w, const std::byte* rec, std::vector<PacketJob>& jobs) {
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
        try {
            for (unsigned t = 0; t < workers; ++t) {
                threads.emplace_back(work);
            }
        } catch (...) {
            // fewer threads: those started do the work
        }
        if (threads.empty()) {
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
    Py_END_ALLOW_THREADS if (interrupted) {
        w.failed = true;  // part of the batch is in the file
        w.discard();
        return false;
    }
    if (err) {
        w.failed = true;
        w.discard();
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
        return false;
    }
    for (const PacketJob& job : jobs) {
        const std::byte* r = rec + job.first * k::record_size;
        ae::PacketRef e;
        e.stream = 0;
        e.elements = static_cast<std::int64_t>(job.count);
        e.first = static_cast<std::int64_t>(k::load_le64(r));
        e.last = static_cast<std::int64_t>(k::load_le64(r + (job.count - 1) * k::record_size));
        e.size = static_cast<std::uint32_t>(ae::events_content_size(job.count));
        e.offset = w.at + ae::packet_header_size;
        w.at += ae::packet_header_size + e.size;
        w.table.push_back(e);
    }
    return true;
}

// Writes the events packets `jobs` of the records at `rec`: built on several threads where
// there are several, then appended in order with their table entries.
bool put_event_packets(WriterState& w, const std::byte* rec, std::vector<PacketJob>& jobs) {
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
    std::vector<std::thread> threads;
    bool interrupted = false;
    // The workers encode while this thread runs the signal handlers every few milliseconds
    // (Ctrl-C stops the workers and fails the writer). One packet of a small batch is encoded
    // here, without a thread.
    const bool here = !python && jobs.size() == 1 && jobs[0].count <= (std::size_t{1} << 20);
    Py_BEGIN_ALLOW_THREADS try {
        for (unsigned i = 0; i < workers && !here; ++i) {
            {
                std::lock_guard<std::mutex> g(par.lock);
                ++par.running;
            }
            try {
                threads.emplace_back([&par] { par.run(); });
            } catch (...) {
                std::lock_guard<std::mutex> g(par.lock);
                --par.running;
                throw;
            }
        }
    } catch (...) {
        // fewer threads: those started do the work
    }
    if (threads.empty() && !python) {
        par.work();
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> g(par.lock);
            if (par.ended.wait_for(g, std::chrono::milliseconds(5), [&par] { return par.running == 0; })) {
                break;
            }
        }
        if (!interrupted) {
            Py_BLOCK_THREADS interrupted = PyErr_CheckSignals() < 0;
            Py_UNBLOCK_THREADS if (interrupted) {
                par.stop = true;
            }
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    Py_END_ALLOW_THREADS
    // In file order: the bytes and the table entries.
    bool ok = !interrupted && !(python && threads.empty());
    for (const PacketJob& job : jobs) {
        ok = ok && !job.failed && (!python || job.stored);
    }
    for (PacketJob& job : jobs) {
        if (ok) {
            const std::byte* r = rec + job.first * k::record_size;
            const std::size_t len = python ? static_cast<std::size_t>(PyBytes_GET_SIZE(job.stored)) : job.packed.len;
            std::byte h[ae::packet_header_size];
            k::store_le32(h, 0);
            k::store_le32(h + 4, static_cast<std::uint32_t>(len));
            w.out.append(reinterpret_cast<const char*>(h), sizeof h);
            w.out.append(python ? PyBytes_AS_STRING(job.stored) : reinterpret_cast<const char*>(job.packed.p.get()), len);
            ae::PacketRef e;
            e.stream = 0;
            e.elements = static_cast<std::int64_t>(job.count);
            e.first = static_cast<std::int64_t>(k::load_le64(r));
            e.last = static_cast<std::int64_t>(k::load_le64(r + (job.count - 1) * k::record_size));
            e.size = static_cast<std::uint32_t>(len);
            e.offset = w.at + ae::packet_header_size;
            w.at += ae::packet_header_size + e.size;
            w.table.push_back(e);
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
bool put_event_run(WriterState& w, const std::byte* rec, std::size_t n, bool final) {
    std::vector<PacketJob> jobs;
    // A time window of more events than a packet holds is cut into several packets.
    const std::size_t cap = w.packet_duration > 0 ? ae::max_packet_events : w.packet_events;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t j =
            ae::packet_end(rec, i, n, static_cast<std::uint64_t>(w.packet_duration), cap, final);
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

// An input array's records as packed 13-byte events (or 10-byte triggers), converted from
// another record type with the same fields through NumPy.
Ref packed_input(PyObject* globals, PyObject* arr, bool trigger) {
    if (!PyArray_Check(arr) || PyArray_NDIM(as_array(arr)) != 1 || !PyDataType_HASFIELDS(PyArray_DESCR(as_array(arr)))) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional structured array (%s), got %R",
                     trigger ? "triggers" : "events", trigger ? "TRIGGER_DTYPE" : "EVENT_DTYPE", Py_TYPE(arr));
        return {};
    }
    PyArray_Descr* d = PyArray_DESCR(as_array(arr));
    const bool native = trigger ? fl::detail::has_layout(d, fl::trigger_fields, fl::trigger_record_size) : native_record(d);
    if (native && PyArray_IS_C_CONTIGUOUS(as_array(arr))) {
        return Ref::borrow(arr);
    }
    Ref np = lookup_global(globals, "np");
    Ref empty = np ? getattr(np.get(), "empty") : Ref();
    Ref dt = Ref::steal(PyList_New(0));
    if (!empty || !dt) {
        return {};
    }
    const fl::OutputField* spec = trigger ? fl::trigger_fields : fl::event_fields;
    const std::size_t nf = trigger ? 3 : 4;
    for (std::size_t i = 0; i < nf; ++i) {
        Ref e = Ref::steal(Py_BuildValue("(ss)", spec[i].name, spec[i].type));
        if (!e || PyList_Append(dt.get(), e.get()) < 0) {
            return {};
        }
    }
    Ref n = Ref::steal(PyLong_FromSsize_t(PyArray_DIM(as_array(arr), 0)));
    Ref out = n ? call(empty.get(), {n.get()}, {{"dtype", dt.get()}}) : Ref();
    if (!out) {
        return {};
    }
    for (std::size_t i = 0; i < nf; ++i) {
        Ref key = fl::str(spec[i].name);
        Ref col = key ? Ref::steal(PyObject_GetItem(arr, key.get())) : Ref();
        if (!col) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s lack the field '%s'", trigger ? "triggers" : "events", spec[i].name);
            return {};
        }
        // Values the packed field cannot hold are refused, not wrapped.
        Ref kind = getattr(col.get(), "dtype");
        Ref lo = Ref(), hi = Ref();
        if (kind && PyObject_Size(col.get()) > 0) {
            Ref mn = call_method(col.get(), "min");
            Ref mx = mn ? call_method(col.get(), "max") : Ref();
            if (!mx) {
                return {};
            }
            const double limit = spec[i].size == 8 ? 18446744073709551615.0 : spec[i].size == 2 ? 65535.0 : 255.0;
            const double a = PyFloat_AsDouble(mn.get()), b = PyFloat_AsDouble(mx.get());
            if (PyErr_Occurred()) {
                return {};
            }
            if (a < 0 || b > limit) {
                PyErr_Format(PyExc_ValueError, "%s field '%s' holds values outside %s", trigger ? "triggers" : "events",
                             spec[i].name, spec[i].type);
                return {};
            }
        } else if (!kind) {
            return {};
        }
        if (!set_item(out.get(), spec[i].name, col.get())) {
            return {};
        }
    }
    return out;
}

// Checks and writes one batch; a refused batch changes nothing.
bool write_batch(PyObject* globals, WriterState& w, PyObject* events, PyObject* triggers) {
    Ref ev = packed_input(globals, events, false);
    if (!ev) {
        return false;
    }
    Ref tr;
    if (triggers != Py_None) {
        tr = packed_input(globals, triggers, true);
        if (!tr) {
            return false;
        }
    }
    const auto* rec = static_cast<const std::byte*>(PyArray_DATA(as_array(ev)));
    const std::size_t n = static_cast<std::size_t>(PyArray_DIM(as_array(ev), 0));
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
        PyErr_Format(PyExc_ValueError, "events refused: %s (at index %zu); nothing of the batch was written", problem, where);
        return false;
    }
    const std::size_t nt = tr ? static_cast<std::size_t>(PyArray_DIM(as_array(tr), 0)) : 0;
    std::vector<ae::Trigger> trig(nt);
    std::int64_t tprev = w.last_trigger_t;
    if (nt) {
        const auto* tp = static_cast<const std::byte*>(PyArray_DATA(as_array(tr)));
        for (std::size_t i = 0; i < nt; ++i) {
            const std::uint64_t t = k::load_le64(tp + 10 * i);
            const auto id = std::to_integer<std::uint8_t>(tp[10 * i + 8]);
            if (t > static_cast<std::uint64_t>(no_time_limit) || static_cast<std::int64_t>(t) < tprev || id > 127) {
                PyErr_Format(PyExc_ValueError,
                             "triggers refused: %s (at index %zu); nothing of the batch was written",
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
        w.failed = true;  // part of the batch may be in the file: the recording is void
        w.discard();
    }
    return ok;
}

std::string header_bytes(const WriterState& w, std::int64_t table_position) {
    const std::int64_t width = w.width > 0 ? w.width : std::max<std::int64_t>(w.seen_w, 1);
    const std::int64_t height = w.height > 0 ? w.height : std::max<std::int64_t>(w.seen_h, 1);
    std::string info = ae::build_info(w.compression, width, height, w.source, w.frame_w, w.frame_h, w.any_imu);
    // Padded with spaces after the document to the same length at open and at close (room
    // for the frame and IMU streams, declared at close where written).
    const std::size_t room =
        ae::build_info(w.compression, 99999, 99999, w.source, 99999, 99999, true).size() + info_room;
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
        w.failed = true;
        w.discard();
        return false;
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
        w.failed = true;
        w.discard();
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, w.path.get());
        return false;
    }
    w.closed = true;
    return true;
}

bool compression_argument(PyObject* arg, ae::Compression& out) {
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
Ref open_writer(PyObject* path, PyObject* size, PyObject* compression, PyObject* packet_events, PyObject* packet_duration,
                PyObject* source, PyObject* fsync) {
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
    if (packet_duration != Py_None && (!to_int64(packet_duration, pd) || !at_least(packet_duration, 1, "packet_duration"))) {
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

#define AEDAT_WRITER_DOC                                                                           \
    "The file holds an event stream (id 0, 'events') and a trigger stream (id 1, 'triggers')\n"    \
    "in packets cut by a number of events or by time, the info node with the sensor size (the\n"  \
    "given one, or the largest x and y written plus one), and the data table at the end. It is\n" \
    "written under a temporary name beside the target and renamed onto it when complete.\n"      \
    "A trigger's id is written as its type (p is not stored).\n"                                   \
    "\n"                                                                                          \
    "Args:\n"                                                                                     \
    "    path: the file\n"                                                                        \
    "    sensor_size: (width, height), or None for the extent of the events\n"                    \
    "    compression: 'lz4' (iniVation's default), 'zstd' or 'none'\n"                            \
    "    packet_events: events a packet\n"                                                        \
    "    packet_duration: None, or a packet's time span in microseconds (then it cuts; a\n"         \
    "        window of more than 2**26 events takes several packets)\n"         \
    "    fsync: flush the file and its folder entry to stable storage before close returns\n"

PyObject* write_aedat(Call& c) {
    // The camera name is AedatWriter's option (a declaration holds at most eight parameters).
    Ref source = fl::str("ombrix");
    Ref cap = source ? open_writer(c.arg(0), c.arg(2), c.arg(4), c.arg(5), c.arg(6), source.get(), c.arg(7)) : Ref();
    if (!cap) {
        return nullptr;
    }
    auto* w = static_cast<WriterState*>(PyCapsule_GetPointer(cap.get(), writer_capsule));
    if (!write_batch(c.globals, *w, c.arg(1), c.arg(3)) || !commit(*w)) {
        w->discard();
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef write_aedat_def = {
    .name = "write_aedat",
    .qualname = "write_aedat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "compression", .kind = Kind::Str, .annotation = "str", .value = Default::str("lz4")},
            {.name = "packet_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
            {.name = "packet_duration", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_aedat,
    .doc =
        "Write events (EVENT_DTYPE, time non-decreasing) and triggers (TRIGGER_DTYPE) to an\n"
        "AEDAT 4.0 file.\n"
        "\n" AEDAT_WRITER_DOC
        "    events, triggers: the records\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the events or triggers cannot be written (nothing is left behind)\n",
    .line = 200,
    .positional = 3,
};

PyObject* writer_init(Call& c) {
    PyObject* self = c.arg(0);
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            PyErr_SetString(PyExc_RuntimeError, "AedatWriter is already initialised");
            return nullptr;
        }
    } else {
        PyErr_Clear();
    }
    Ref cap = open_writer(c.arg(1), c.arg(2), c.arg(3), c.arg(4), c.arg(5), c.arg(6), c.arg(7));
    if (!cap || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "AedatWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "compression", .kind = Kind::Str, .annotation = "str", .value = Default::str("lz4")},
            {.name = "packet_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
            {.name = "packet_duration", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "source", .kind = Kind::Str, .annotation = "str", .value = Default::str("ombrix")},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open an AEDAT 4.0 file for writing.\n\n" AEDAT_WRITER_DOC "    source: the camera name written into the info node\n",
    .line = 220,
    .positional = 3,
};

PyObject* writer_write(Call& c) {
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), true, keep), keep, "AedatWriter");
    if (!w || !write_batch(c.globals, *w, c.arg(1), c.arg(2))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "AedatWriter.write",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = writer_write,
    .doc =
        "Write a batch of events (time non-decreasing, continuing the batches before) and\n"
        "optionally triggers. A refused batch raises ValueError and writes nothing.\n",
    .line = 230,
};

PyObject* writer_close(Call& c) {
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), false, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    if (w->closed || w->failed) {
        Py_RETURN_NONE;
    }
    if (!commit(*w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "AedatWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write the rest, the data table and the header, and rename the file onto its target.\n",
    .line = 240,
};

PyObject* writer_enter(Call& c) {
    if (Ref keep; !writer_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "AedatWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "AedatWriter",
    .body = writer_enter,
    .doc = "The writer itself.\n",
    .line = 245,
};

// Leaving the block by an exception drops the file; otherwise it is completed.
PyObject* writer_exit(Call& c) {
    Ref keep;
    Held<WriterState> w(writer_state(c.arg(0), false, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    if (c.arg(1) != Py_None) {
        w->failed = true;
        w->discard();
        Py_RETURN_FALSE;
    }
    if (!w->closed && !w->failed && !commit(*w)) {
        return nullptr;
    }
    Py_RETURN_FALSE;
}

const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "AedatWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Complete the file, or drop it when the block ends by an exception.\n",
    .line = 250,
};

PyObject* writer_closed(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), false, keep);
    return w ? Py_NewRef(w->closed || w->failed ? Py_True : Py_False) : nullptr;
}

GETTER(writer_closed_def, "closed", "AedatWriter.closed", "Whether the writer is closed (or failed).\n", "bool",
       writer_closed, 255)

const char writer_doc[] =
    "AedatWriter(path, sensor_size=None, *, compression='lz4', packet_events=10000,\n"
    "            packet_duration=None, source='ombrix', fsync=True)\n"
    "\n"
    "An AEDAT 4.0 file being written: events and triggers by write(), frames by\n"
    "write_frame(), IMU samples by write_imu(). A writer dropped without close() leaves\n"
    "nothing; a write that fails or is interrupted fails the writer, and its file goes.\n"
    "\n" AEDAT_WRITER_DOC "    source: the camera name written into the info node\n";

#include "aedat/frames_imu.hpp"

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "iniVation AEDAT 4.0 recordings, read and written natively.\n"
    "\n"
    "    read_aedat: the events of a file (or of a time range)\n"
    "    AedatReader: a file in chunks or time windows, with seek, header, triggers and counts;\n"
    "        its frames and IMU samples\n"
    "    write_aedat, AedatWriter: events and triggers into a file (the writer: frames and IMU\n"
    "        samples too)\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: trigger records (t <u8, id u1, p u1)\n"
    "    IMU_DTYPE: IMU samples (t <u8, accelerometer, gyroscope, magnetometer (3,)<f4,\n"
    "        temperature <f4)\n"
    "\n"
    "Compressed files go through the system's liblz4/libzstd where present, else the lz4 or\n"
    "zstandard package (the extra ombrix-io[aedat]); OMBRIX_SYSTEM_CODECS=0 chooses the packages.\n";

bool exec_aedat(ModuleBuilder& b) {
    b.statement(4);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    b.statement(5);
    if (!b.bind("IMU_DTYPE", record_dtype(b.dict(), {{"t", "<u8"},
                                                    {"accelerometer", "(3,)<f4"},
                                                    {"gyroscope", "(3,)<f4"},
                                                    {"magnetometer", "(3,)<f4"},
                                                    {"temperature", "<f4"}}))) {
        return false;
    }
    if (!b.def(read_aedat_def)) {
        return false;
    }
    b.statement(60);
    {
        Ref init = b.function(reader_init_def);
        Ref close = b.function(reader_close_def);
        Ref enter = b.function(reader_enter_def);
        Ref exit = b.function(reader_exit_def);
        Ref read_all = b.function(reader_read_all_def);
        Ref seek = b.function(reader_seek_def);
        Ref chunks = b.function(reader_chunks_def);
        Ref iter = b.function(reader_iter_def);
        Ref readinto = b.function(reader_readinto_def);
        Ref tell = b.function(reader_tell_def);
        Ref windows = b.function(reader_windows_def);
        Ref frames = b.function(reader_frames_def);
        Ref imu = b.function(reader_imu_def);
        Ref format = b.property(reader_format_def);
        Ref sensor_size = b.property(reader_sensor_size_def);
        Ref header = b.property(reader_header_def);
        Ref closed = b.property(reader_closed_def);
        Ref triggers = b.property(reader_triggers_def);
        Ref counts = b.property(reader_counts_def);
        Ref size = b.property(reader_size_def);
        Ref cls = b.make_class("AedatReader", reader_doc,
                               {{"__init__", init.get()},
                                {"close", close.get()},
                                {"__enter__", enter.get()},
                                {"__exit__", exit.get()},
                                {"read_all", read_all.get()},
                                {"seek", seek.get()},
                                {"chunks", chunks.get()},
                                {"__iter__", iter.get()},
                                {"readinto", readinto.get()},
                                {"tell", tell.get()},
                                {"windows", windows.get()},
                                {"frames", frames.get()},
                                {"imu", imu.get()},
                                {"format", format.get()},
                                {"sensor_size", sensor_size.get()},
                                {"header", header.get()},
                                {"closed", closed.get()},
                                {"triggers", triggers.get()},
                                {"counts", counts.get()},
                                {"size", size.get()}});
        if (!b.bind("AedatReader", std::move(cls))) {
            return false;
        }
    }
    if (!b.def(write_aedat_def)) {
        return false;
    }
    b.statement(220);
    {
        Ref init = b.function(writer_init_def);
        Ref write = b.function(writer_write_def);
        Ref write_frame = b.function(writer_write_frame_def);
        Ref write_imu = b.function(writer_write_imu_def);
        Ref close = b.function(writer_close_def);
        Ref enter = b.function(writer_enter_def);
        Ref exit = b.function(writer_exit_def);
        Ref closed = b.property(writer_closed_def);
        Ref cls = b.make_class("AedatWriter", writer_doc,
                               {{"__init__", init.get()},
                                {"write", write.get()},
                                {"write_frame", write_frame.get()},
                                {"write_imu", write_imu.get()},
                                {"close", close.get()},
                                {"__enter__", enter.get()},
                                {"__exit__", exit.get()},
                                {"closed", closed.get()}});
        if (!b.bind("AedatWriter", std::move(cls))) {
            return false;
        }
    }
    return true;
}

const ModuleSpec spec = {
    .short_name = "aedat",
    .full_name = "ombrix.io.aedat",
    .source_unit = "src/ombrix/io/aedat",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Any", "Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_aedat,
};

}  // namespace

PyMODINIT_FUNC PyInit_aedat(void) { return ombrix::frame::init_module(spec); }
