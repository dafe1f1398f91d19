// ombrix.io.aedat: the compression of AEDAT 4.0 packets. LZ4 and Zstandard frames are
// decompressed (and compressed) by the system's liblz4 and libzstd where the machine has them,
// on any thread without the interpreter; otherwise by the `lz4` and `zstandard` packages,
// called through their Python API (both release the lock while they work).
#pragma once

#include "frame/numpy.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "kernels/aedat4.hpp"

namespace ombrix::aedat {

namespace k = ombrix::kernels;
namespace ae = ombrix::kernels::aedat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// The largest time (and size) a signed 64-bit field holds.
inline constexpr std::int64_t no_time_limit = std::numeric_limits<std::int64_t>::max();

// Whether a frame of `n` bytes can hold `size` bytes of content at all: LZ4 expands a byte
// to at most 255, Zstandard a 3-byte block header to at most a 128 KiB block. A frame that
// claims more is damaged; nothing is allocated for its claim.
inline bool plausible_size(ae::Compression c, std::size_t n, std::uint64_t size) noexcept {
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
    std::size_t (*lz4f_compress)(void* dst, std::size_t cap, const void* src, std::size_t n,
                                 const void* prefs) = nullptr;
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
                   find(lib, "ZSTD_getFrameContentSize", zstd_content_size) &&
                   find(lib, "ZSTD_isError", zstd_is_error) && find(lib, "ZSTD_compressBound", zstd_bound) &&
                   find(lib, "ZSTD_compress", zstd_compress);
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
        return c == ae::Compression::lz4 || c == ae::Compression::lz4_high     ? s.lz4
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
inline bool system_compress(ae::Compression c, const std::byte* p, std::size_t n, ByteBuffer& out) noexcept {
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
    Ref lz4_decompress;   // lz4.frame.decompress
    Ref zstd_decompress;  // ZstdDecompressor().decompress
    Ref zstd_stream;      // ZstdDecompressor().decompressobj
    Ref zstd_class;       // zstandard.ZstdDecompressor, for the reading threads' own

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
        Ref view = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::byte*>(p)),
                                                      static_cast<Py_ssize_t>(n), PyBUF_READ));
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

}  // namespace ombrix::aedat
