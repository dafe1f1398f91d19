// ombrix.io._h5chunk: the chunks of HDF5 datasets read straight from the file and decoded
// here, on several threads and without the interpreter lock (HDF5 itself serialises every
// call behind one lock, through h5py's). The Python side (_h5direct.py) finds the chunks'
// addresses through h5py's chunk queries and decides what to read; this module reads each
// chunk's stored bytes with pread, undoes its filters and copies the part wanted.
//
// Filters decoded: deflate (1), byte shuffling (2), LZF (32000), Blosc (32001), LZ4 (32004)
// and Zstandard (32015). Deflate, LZ4 and Zstandard go through the system's libraries
// (libdeflate or zlib, liblz4, libzstd), opened at the first use; Blosc through the libblosc2
// that the blosc2 wheel ships (its path given by the caller) or the system's. A filter whose
// library is missing is not offered: the caller reads such datasets through h5py.
#include "frame/numpy.hpp"
#include "kernels/h5filters.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ombrix::frame;
namespace h5 = ombrix::kernels::h5;

// These are the identifiers HDF5 stores in a dataset's filter pipeline. filters hands them to
// Python and parse_column compares them with what comes back, so the values must stay as they are.
enum Filter : long {
    deflate = 1,
    shuffle = 2,
    lzf = 32000,
    blosc = 32001,
    lz4 = 32004,
    zstd = 32015,
};

// The libraries' entry points, with the signatures of their public headers.
struct Codecs {
    // libdeflate (preferred) or zlib's one-shot uncompress.
    void* (*deflate_alloc)() = nullptr;
    // A context made by deflate_alloc must go back through this function of the same library,
    // which the Decoder's destructor does.
    void (*deflate_free)(void*) = nullptr;
    int (*deflate_zlib)(void* d, const void* in, std::size_t n, void* out, std::size_t cap, std::size_t* got) = nullptr;
    // Takes the capacity in *cap and leaves the decoded length there. It is looked up only when
    // libdeflate gave no usable decoder.
    int (*z_uncompress)(unsigned char* out, unsigned long* cap, const unsigned char* in, unsigned long n) = nullptr;
    int (*lz4_safe)(const char* src, char* dst, int n, int cap) = nullptr;
    void* (*zstd_create)() = nullptr;
    std::size_t (*zstd_free)(void*) = nullptr;
    std::size_t (*zstd_decompress)(void* dctx, void* dst, std::size_t cap, const void* src, std::size_t n) = nullptr;
    // ZSTD_decompressDCtx returns a length or an error code in the same size_t, and only this
    // function tells them apart.
    unsigned (*zstd_is_error)(std::size_t) = nullptr;
    // C-Blosc2 (which reads Blosc1 chunks too). Its decompression parameters are passed by
    // value: the layout of its header (nthreads, schunk, postfilter, postparams, typesize).
    struct Blosc2Params {
        std::int16_t nthreads;
        void* schunk;
        void* postfilter;
        void* postparams;
        std::int32_t typesize;
    };
    void (*blosc2_init)() = nullptr;
    void* (*blosc2_create_dctx)(Blosc2Params) = nullptr;
    void (*blosc2_free_ctx)(void*) = nullptr;
    int (*blosc2_decompress_ctx)(void* ctx, const void* src, std::int32_t n, void* dst, std::int32_t cap) = nullptr;
    // The has_ functions test one pointer per library, so the loaders must leave that pointer null
    // unless the library's other entries were found too.
    bool has_deflate() const { return deflate_zlib || z_uncompress; }
    bool has_lz4() const { return lz4_safe != nullptr; }
    bool has_zstd() const { return zstd_decompress != nullptr; }
    bool has_blosc() const { return blosc2_decompress_ctx != nullptr; }
};

// Looks a symbol up and stores it with the type of the pointer passed in. Nothing checks that type
// against the library, so the declarations in Codecs must match its headers. A missing symbol
// leaves f null and returns false.
template <class F>
bool find(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    return f != nullptr;
}

// filters holds this lock while it fills the table. The decoders read the table without it,
// through codecs().
std::mutex codecs_lock;
Codecs codecs_table;
// Set once load_system has run, whether or not it found anything. parse_column refuses every stage
// until then, so Python has to call filters before it reads filtered chunks.
bool codecs_loaded = false;
// Set after the first attempt with a path, even a failed one: later paths are then ignored. A call
// with None leaves it unset.
bool blosc_tried = false;

// Fills the table with what the system offers. A library that does not open leaves its pointers
// null, and filters then leaves out the identifier. The handles are not closed, since the pointers
// taken from them stay in use as long as the process runs.
void load_system() {
    Codecs& c = codecs_table;
    if (void* lib = ::dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL)) {
        // The entry that has_deflate tests is looked up last in the chain, so it is set only once
        // the functions that make and free its context are there. The Zstandard and Blosc lookups
        // follow the same order.
        if (!(find(lib, "libdeflate_alloc_decompressor", c.deflate_alloc) &&
              find(lib, "libdeflate_free_decompressor", c.deflate_free) &&
              find(lib, "libdeflate_zlib_decompress", c.deflate_zlib))) {
            c.deflate_zlib = nullptr;
        }
    }
    if (!c.deflate_zlib) {
        if (void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL)) {
            // The result needs no check: on failure z_uncompress stays null and deflate is not
            // offered.
            find(lib, "uncompress", c.z_uncompress);
        }
    }
    if (void* lib = ::dlopen("liblz4.so.1", RTLD_NOW | RTLD_LOCAL)) {
        find(lib, "LZ4_decompress_safe", c.lz4_safe);
    }
    if (void* lib = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL)) {
        if (!(find(lib, "ZSTD_createDCtx", c.zstd_create) && find(lib, "ZSTD_freeDCtx", c.zstd_free) &&
              find(lib, "ZSTD_isError", c.zstd_is_error) && find(lib, "ZSTD_decompressDCtx", c.zstd_decompress))) {
            c.zstd_decompress = nullptr;
        }
    }
}

// Takes the four entry points from the library at `path`. A null path or one that does not open
// changes nothing, so has_blosc stays false.
void load_blosc(const char* path) {
    Codecs& c = codecs_table;
    void* lib = path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!lib) {
        return;
    }
    if (find(lib, "blosc2_init", c.blosc2_init) && find(lib, "blosc2_create_dctx", c.blosc2_create_dctx) &&
        find(lib, "blosc2_free_ctx", c.blosc2_free_ctx) &&
        find(lib, "blosc2_decompress_ctx", c.blosc2_decompress_ctx)) {
        // The library's global set-up, done once here under codecs_lock, before a decoder can
        // create a context.
        c.blosc2_init();
    } else {
        c.blosc2_decompress_ctx = nullptr;
    }
}

const Codecs& codecs() { return codecs_table; }

// ---------------------------------------------------------------------------------------------
// One thread's decoder: its library contexts and buffers.

struct Stage {
    long filter;
    std::size_t param;  // shuffle: the element size
};

// Where one column's decoded bytes go and how its chunks were filtered. parse_column fills it from
// the Python tuple; the threads only read it and share it. `out` points into the caller's array
// and is not owned.
struct Column {
    std::uint8_t* out;
    std::size_t out_bytes;
    std::size_t chunk_bytes;
    std::vector<Stage> stages;  // in the order they were applied when writing
    // Elements of `item` bytes go to out + element * stride + offset (stride 0: packed, the
    // element at its own place); `most` bounds the values of a one-byte column. An unsigned
    // time of 4 or 8 bytes can go there as 8 bytes (`width`) with `add` added to it (a sum
    // beyond 64 bits is reported as a value beyond the bound).
    std::size_t item = 1, stride = 0, offset = 0, width = 1;
    // The default of 255 lets every byte value through.
    unsigned most = 255;
    std::uint64_t add = 0;
};

const char* const over_most = "a value exceeds the column's bound";

// The most tasks decoded together into one span of records (the event record's columns).
constexpr std::size_t max_group = 4;

// One row of the task array, in the row's order. dst counts bytes as if the column were packed,
// even when it goes into records: with item 2, dst 200 means element 100, which at stride 13 and
// offset 8 is written at byte 1308.
struct Task {
    std::uint64_t col, addr, size, mask, skip, dst, nbytes;
};

// A block that grows and is reused from chunk to chunk, so a thread allocates only when a larger
// chunk turns up. Growing does not keep the old contents, and a pointer from an earlier get is
// then dangling.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t cap = 0;
    std::uint8_t* get(std::size_t n) {
        if (n > cap) {
            // The nothrow form matters on the worker threads, where an exception that escapes
            // would end the process. A failed allocation leaves cap at 0, so the next call tries
            // again.
            p.reset(new (std::nothrow) std::uint8_t[n]);
            cap = p ? n : 0;
        }
        return p.get();
    }
};

// Decodes chunks for one thread. decode reads and unfilters a chunk, place or place_group moves
// the wanted part to the output, and run does both for a single task. Contexts and buffers are
// kept between chunks, so an object must not be used by two threads at once. Errors are static
// strings, which need no freeing and no interpreter lock.
class Decoder {
public:
    Decoder() = default;
    // A copy would free the same library contexts twice.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // A context is non-null only if its library was loaded, so the matching free function is
    // there.
    ~Decoder() {
        const Codecs& c = codecs();
        if (deflate_) {
            c.deflate_free(deflate_);
        }
        if (zstd_) {
            c.zstd_free(zstd_);
        }
        if (blosc_) {
            c.blosc2_free_ctx(blosc_);
        }
    }

    // Reads and decodes one task; returns nullptr or a description of what is wrong.
    const char* run(int fd, std::uint64_t file_size, const Column& col, const Task& t) {
        const std::uint8_t* chunk = nullptr;
        if (const char* e = decode(fd, file_size, col, t, chunk)) {
            return e;
        }
        return place(col, t, chunk);
    }

    // Reads and undoes the filters of one task's chunk: `chunk` is then the decoded chunk
    // (valid until this decoder's next call), or null when it was decoded straight into the
    // column's output (a whole chunk of a packed column).
    const char* decode(int fd, std::uint64_t file_size, const Column& col, const Task& t, const std::uint8_t*& chunk) {
        chunk = nullptr;
        // Compared by subtraction because addr + size could wrap: in a file of 1000 bytes, addr
        // 900 allows a size of at most 100. It also comes before the allocation, so a wrong size
        // cannot ask for more than the file's length.
        if (t.addr > file_size || t.size > file_size - t.addr) {
            return "its stored bytes lie beyond the end of the file";
        }
        // At least one byte is asked for, since get(0) on a new buffer returns null and would read
        // as a failed allocation.
        std::uint8_t* in = input_.get(t.size ? t.size : 1);
        if (!in) {
            return "no memory for its stored bytes";
        }
        std::size_t done = 0;
        while (done < t.size) {
            // pread takes its offset as an argument and leaves the descriptor's position alone, so
            // the threads can share one fd. It may return fewer bytes than asked, hence the loop.
            const ssize_t r = ::pread(fd, in + done, t.size - done, static_cast<off_t>(t.addr + done));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the end of the file, which can still happen here if the file was
            // shortened after its size was taken.
            if (r <= 0) {
                return r < 0 ? "reading its stored bytes failed" : "the file ends inside its stored bytes";
            }
            done += static_cast<std::size_t>(r);
        }
        // The stages to undo, last applied first; a stage whose bit is set in the chunk's
        // filter mask was skipped when the chunk was written.
        const std::size_t cb = col.chunk_bytes;
        // cur and cur_n describe the input of the next stage: first the stored bytes, then each
        // stage's output.
        const std::uint8_t* cur = in;
        std::size_t cur_n = t.size;
        // Only a packed column that wants the entire chunk can be decoded in place. A part of a
        // chunk, or elements bound for records, needs the whole chunk in a buffer first.
        const bool whole = t.skip == 0 && t.nbytes == cb && col.stride == 0;
        // Counts the stages that will really run, so that the loop below recognises the last one.
        // The shift stays below 64 because parse_column admits at most 32 stages.
        std::size_t left = 0;
        for (std::size_t k = 0; k < col.stages.size(); ++k) {
            left += (t.mask >> k & 1) ? 0 : 1;
        }
        int flip = 0;
        // With stages {shuffle, deflate} and mask 0, k = 1 inflates into scratch_[0], then k = 0
        // unshuffles into the output or scratch_[1]. With mask 2 the deflate bit is set, so only
        // the unshuffle runs, on the stored bytes themselves.
        for (std::size_t k = col.stages.size(); k-- > 0;) {
            if (t.mask >> k & 1) {
                continue;
            }
            --left;
            std::uint8_t* target = left == 0 && whole ? col.out + t.dst : scratch_[flip].get(cb ? cb : 1);
            if (!target) {
                return "no memory to decode it";
            }
            if (const char* e = stage(col.stages[k], cur, cur_n, target, cb)) {
                return e;
            }
            cur = target;
            // Every stage either fills exactly cb bytes or reports an error, so the next input has
            // that size.
            cur_n = cb;
            // The two scratch buffers alternate so that a stage never writes over the bytes it is
            // reading.
            flip ^= 1;
        }
        // This matters when no stage ran: the stored bytes are then the chunk itself and must have
        // its full size, or place would read past them.
        if (cur_n != cb) {
            return "its stored size is not the chunk's size";
        }
        // A chunk with no stage to undo still sits in input_, even when it is whole, so it is
        // returned for place to copy.
        chunk = cur == col.out + t.dst ? nullptr : cur;
        return nullptr;
    }

    // The part of a decoded chunk that the task wants into the column's output.
    static const char* place(const Column& col, const Task& t, const std::uint8_t* chunk) {
        // `chunk` is not null here, because decode writes straight to the output only when the
        // stride is 0.
        if (col.stride != 0) {
            return scatter(col, chunk + t.skip, t.dst / col.item, t.nbytes / col.item);
        }
        if (chunk != nullptr) {
            std::memcpy(col.out + t.dst, chunk + t.skip, t.nbytes);
        }
        return nullptr;
    }

    // The decoded chunks of the k tasks of one group (one span of events, one column each,
    // into the same records) into the records. For the event record (t u8 @0, x u2 @8, y u2
    // @10, p u1 @12, 13 bytes) in one pass over them; else column by column. Returns nullptr,
    // or the error and (in `bad`) the group's member it concerns.
    static const char* place_group(const Column* const* cols, const Task* const* tasks,
                                   const std::uint8_t* const* chunks, std::size_t k, std::size_t& bad) {
        static constexpr std::size_t width[4] = {8, 2, 2, 1}, offset[4] = {0, 8, 10, 12};
        // The one-pass loop has the sizes and offsets of the 13-byte record written into it, so
        // every column must match them. The time may be stored in 4 or 8 bytes and carry an
        // offset; the other three may not.
        bool record = k == 4;
        for (std::size_t c = 0; record && c < 4; ++c) {
            record = cols[c]->stride == 13 && cols[c]->width == width[c] && cols[c]->offset == offset[c] &&
                     (c == 0 ? cols[0]->item == 8 || cols[0]->item == 4 : cols[c]->item == width[c] && !cols[c]->add);
        }
        if (!record) {
            for (std::size_t c = 0; c < k; ++c) {
                if (const char* e = place(*cols[c], *tasks[c], chunks[c])) {
                    bad = c;
                    return e;
                }
            }
            return nullptr;
        }
        const std::size_t ti = cols[0]->item;
        // read_chunks groups only tasks with the same first element and the same count, so n taken
        // from the time column holds for all four.
        const std::size_t n = tasks[0]->nbytes / ti;
        const std::uint8_t* t = chunks[0] + tasks[0]->skip;
        const std::uint8_t* x = chunks[1] + tasks[1]->skip;
        const std::uint8_t* y = chunks[2] + tasks[2]->skip;
        const std::uint8_t* p = chunks[3] + tasks[3]->skip;
        std::uint8_t* const o0 = cols[0]->out + (tasks[0]->dst / ti) * 13;
        const std::uint64_t add = cols[0]->add;
        unsigned high = 0;
        bool wrapped = false;
        // The argument's value is unused; its type selects a loop compiled for 4-byte or 8-byte
        // times. memcpy is used throughout because fields of 13-byte records are mostly unaligned.
        auto fill = [&](auto zero) {
            using T = decltype(zero);
            std::uint8_t* o = o0;
            for (std::size_t i = 0; i < n; ++i, o += 13) {
                T v;
                std::memcpy(&v, t + sizeof(T) * i, sizeof(T));
                const std::uint64_t w = static_cast<std::uint64_t>(v) + add;
                // An unsigned sum wrapped exactly when it is smaller than either operand: with add
                // = 10 and v = 2^64 - 5, w is 5. The flag is gathered over the whole loop to keep
                // a branch out of it.
                wrapped |= w < add;
                std::memcpy(o, &w, 8);
                std::memcpy(o + 8, x + 2 * i, 2);
                std::memcpy(o + 10, y + 2 * i, 2);
                o[12] = p[i];
                // The OR of all values is at least as large as each of them, so if it is within
                // the bound, so are they all.
                high |= p[i];
            }
        };
        if (ti == 8) {
            fill(std::uint64_t{0});
        } else {
            fill(std::uint32_t{0});
        }
        // The check comes after the records are written, so output reported as faulty has already
        // been changed.
        if (wrapped) {
            bad = 0;
            return over_most;
        }
        // The OR can exceed the bound when no value does: 1 and 2 give 3, above a bound of 2. Only
        // then are the values looked at one by one.
        if (high > cols[3]->most) {
            for (std::size_t i = 0; i < n; ++i) {
                if (p[i] > cols[3]->most) {
                    bad = 3;
                    return over_most;
                }
            }
        }
        return nullptr;
    }

private:
    // The decoded elements into every stride-th place of the output (event records).
    static const char* scatter(const Column& col, const std::uint8_t* src, std::size_t first, std::size_t n) {
        // `first` is an element number: the record it falls in gives the base, and offset gives
        // the field within the record.
        std::uint8_t* o = col.out + first * col.stride + col.offset;
        const std::size_t stride = col.stride;
        // parse_column admits a differing width or an offset only for items of 4 or 8 bytes, which
        // is why two cases are enough here.
        if (col.width != col.item || col.add != 0) {  // an unsigned time widened and offset
            bool wrapped = false;
            auto widen = [&](auto zero) {
                using T = decltype(zero);
                for (std::size_t i = 0; i < n; ++i) {
                    T v;
                    std::memcpy(&v, src + sizeof(T) * i, sizeof(T));
                    const std::uint64_t w = static_cast<std::uint64_t>(v) + col.add;
                    wrapped |= w < col.add;
                    std::memcpy(o + i * stride, &w, 8);
                }
            };
            if (col.item == 8) {
                widen(std::uint64_t{0});
            } else {
                widen(std::uint32_t{0});
            }
            return wrapped ? over_most : nullptr;
        }
        // The fixed sizes let the compiler turn each memcpy into a plain load and store; other
        // sizes take the general loop at the end.
        switch (col.item) {
            case 8:
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(o + i * stride, src + 8 * i, 8);
                }
                break;
            case 4:
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(o + i * stride, src + 4 * i, 4);
                }
                break;
            case 2:
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(o + i * stride, src + 2 * i, 2);
                }
                break;
            case 1: {
                unsigned high = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    o[i * stride] = src[i];
                    high |= src[i];
                }
                // As in place_group, a high OR is only a hint and the second loop decides.
                if (high > col.most) {
                    for (std::size_t i = 0; i < n; ++i) {
                        if (src[i] > col.most) {
                            return over_most;
                        }
                    }
                }
                break;
            }
            default:
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(o + i * stride, src + col.item * i, col.item);
                }
        }
        return nullptr;
    }

    // Undoes one filter, from n bytes at `in` to exactly cap bytes at `out`. The two must not
    // overlap. A result shorter than cap counts as damage, since HDF5 chunks have one fixed
    // decoded size and the rest of the buffer would hold stale bytes.
    const char* stage(const Stage& s, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t cap) {
        const Codecs& c = codecs();
        switch (s.filter) {
            case shuffle:
                // Shuffling only reorders bytes, so input and output have the same size.
                if (n != cap) {
                    return "its shuffled size is not the chunk's size";
                }
                h5::unshuffle(in, out, n, s.param);
                return nullptr;
            case lzf: {
                const std::int64_t got = h5::lzf_decode(in, n, out, cap);
                return got == static_cast<std::int64_t>(cap) ? nullptr : "its LZF data is damaged";
            }
            case deflate: {
                if (c.deflate_zlib) {
                    // Contexts are created at the first chunk that needs them and kept for the
                    // decoder's later chunks.
                    if (!deflate_ && !(deflate_ = c.deflate_alloc())) {
                        return "no memory for a deflate decoder";
                    }
                    std::size_t got = 0;
                    const int r = c.deflate_zlib(deflate_, in, n, out, cap, &got);
                    // Because `got` is passed, libdeflate accepts output shorter than cap as a
                    // success, so the length has to be compared here.
                    return r == 0 && got == cap ? nullptr : "its deflate data is damaged";
                }
                unsigned long got = cap;
                const int r = c.z_uncompress(out, &got, in, n);
                return r == 0 && got == cap ? nullptr : "its deflate data is damaged";
            }
            case zstd: {
                if (!zstd_ && !(zstd_ = c.zstd_create())) {
                    return "no memory for a Zstandard decoder";
                }
                const std::size_t r = c.zstd_decompress(zstd_, out, cap, in, n);
                // The error test goes with the length test because r may be an error code and not
                // a count.
                return !c.zstd_is_error(r) && r == cap ? nullptr : "its Zstandard data is damaged";
            }
            case lz4: {
                // The block decoder handed to lz4_frames_decode, which walks the framing. The
                // limits keep both sizes within int, which LZ4_decompress_safe takes; a negative
                // result means failure.
                auto block = [&](const std::uint8_t* src, std::size_t sn, std::uint8_t* dst,
                                 std::size_t dn) -> long long {
                    if (sn > 0x7E000000 || dn > 0x7E000000) {
                        return -1;
                    }
                    return c.lz4_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                      static_cast<int>(sn), static_cast<int>(dn));
                };
                return h5::lz4_frames_decode(in, n, out, cap, block) ? nullptr : "its LZ4 data is damaged";
            }
            case blosc: {
                // The sizes are passed as 32-bit signed integers, whose largest value is
                // 0x7FFFFFFF.
                if (n > 0x7FFFFFFF || cap > 0x7FFFFFFF) {
                    return "its Blosc data is too large";
                }
                if (!blosc_) {
                    // The context runs on one thread, as the parallelism is that of read_chunks'
                    // pool.
                    blosc_ = c.blosc2_create_dctx(Codecs::Blosc2Params{1, nullptr, nullptr, nullptr, 8});
                    if (!blosc_) {
                        return "no memory for a Blosc decoder";
                    }
                }
                const int r = c.blosc2_decompress_ctx(blosc_, in, static_cast<std::int32_t>(n), out,
                                                      static_cast<std::int32_t>(cap));
                return r >= 0 && static_cast<std::size_t>(r) == cap ? nullptr : "its Blosc data is damaged";
            }
            // parse_column admits only the filters handled above; one added there needs a case
            // here too.
            default: return "its filter is not decoded here";
        }
    }

    Buffer input_;
    Buffer scratch_[2];
    void* deflate_ = nullptr;
    void* zstd_ = nullptr;
    void* blosc_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Python functions

bool int_of(PyObject* o, std::uint64_t& v) {
    if (!PyLong_Check(o)) {
        return false;
    }
    v = PyLong_AsUnsignedLongLong(o);
    // 2^64 - 1 is both the error value and a valid number, so only a pending error means failure.
    if (v == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Loads the libraries on first use and returns what can be decoded. Later calls only rebuild the
// tuple, except that the first one to give a path may add Blosc.
PyObject* filters(Call& c) {
    PyObject* path = c.arg(0);
    if (path != Py_None && !PyUnicode_Check(path)) {
        PyErr_Format(PyExc_TypeError, "filters: blosc2 must be str or None, got %s", Py_TYPE(path)->tp_name);
        return nullptr;
    }
    // A copy of the encoded path, which outlives the bytes object released at the end of the block
    // below.
    std::string where;
    if (path != Py_None) {
        Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(path));
        if (!bytes) {
            return nullptr;
        }
        where = PyBytes_AS_STRING(bytes.get());
    }
    {
        std::lock_guard<std::mutex> hold(codecs_lock);
        if (!codecs_loaded) {
            load_system();
            codecs_loaded = true;
        }
        if (!blosc_tried && path != Py_None) {
            load_blosc(where.c_str());
            blosc_tried = true;
        }
    }
    const Codecs& k = codecs();
    // These two are decoded by the kernels in h5filters.hpp and need no library.
    std::vector<long> ids = {shuffle, lzf};
    if (k.has_deflate()) {
        ids.push_back(deflate);
    }
    if (k.has_blosc()) {
        ids.push_back(blosc);
    }
    if (k.has_lz4()) {
        ids.push_back(lz4);
    }
    if (k.has_zstd()) {
        ids.push_back(zstd);
    }
    // The identifiers were added library by library, so deflate (1) stands after LZF (32000) until
    // this sort.
    std::sort(ids.begin(), ids.end());
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
    if (!out) {
        return nullptr;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* v = PyLong_FromLong(ids[i]);
        if (!v) {
            return nullptr;
        }
        // The tuple takes over the reference to v, so it is not released here. On an early return
        // `out` drops the partly filled tuple with what it holds.
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
    }
    return out.release();
}

// Turns one Python tuple into a Column and checks everything that the threads later rely on
// without checking. On failure a Python error is set and col may be partly filled. The short form
// of three parts keeps the defaults, a packed column of bytes.
bool parse_column(PyObject* item, Column& col) {
    const Py_ssize_t parts = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
    if (parts != 3 && parts != 7 && parts != 9) {
        PyErr_SetString(PyExc_TypeError,
                        "read_chunks: a column is a tuple (out, stages, chunk_bytes[, item, stride, "
                        "offset, most[, width, add]])");
        return false;
    }
    if (parts >= 7) {
        // In tuple order: item, stride, offset, most, width, add. Missing ones stay 0.
        std::uint64_t v[6] = {0, 0, 0, 0, 0, 0};
        for (Py_ssize_t i = 0; i < parts - 3; ++i) {
            if (!int_of(PyTuple_GET_ITEM(item, 3 + i), v[i])) {
                PyErr_SetString(PyExc_TypeError,
                                "read_chunks: a column's item, stride, offset, most, width and add are ints");
                return false;
            }
        }
        // The form without a width stores elements at their own size, so width equals item and
        // nothing is widened.
        if (parts == 7) {
            v[4] = v[0];
        }
        // (widened: an unsigned time of 4 or 8 bytes into 8, optionally offset)
        const bool widened = v[4] != v[0] || v[5] != 0;
        const bool bad_width = widened && !(v[4] == 8 && (v[0] == 4 || v[0] == 8));
        // An element must lie within one stride: with stride 13 a time of width 8 may have an
        // offset up to 5, a field of width 2 up to 11. The stride is tested against the width
        // first so that the subtraction cannot wrap. As the width is at least 1, a stride of 0 is
        // refused in the long forms.
        if (v[0] == 0 || v[0] > 64 || v[1] < v[4] || v[1] > 4096 || v[2] > v[1] - v[4] || v[3] > 255 || bad_width) {
            PyErr_SetString(PyExc_ValueError,
                            "read_chunks: a column's item, stride, offset, most, width or add is out of range");
            return false;
        }
        col.item = static_cast<std::size_t>(v[0]);
        col.stride = static_cast<std::size_t>(v[1]);
        col.offset = static_cast<std::size_t>(v[2]);
        col.most = static_cast<unsigned>(v[3]);
        col.width = static_cast<std::size_t>(v[4]);
        col.add = v[5];
    }
    PyObject* out = PyTuple_GET_ITEM(item, 0);
    PyObject* stages = PyTuple_GET_ITEM(item, 1);
    std::uint64_t cb = 0;
    // The decoders write through a bare pointer by byte offsets, so gaps between elements or
    // read-only memory cannot be handled. The element type is not checked: sizes here are in
    // bytes.
    if (!PyArray_Check(out) || !PyArray_IS_C_CONTIGUOUS(as_array(out)) || !PyArray_ISWRITEABLE(as_array(out))) {
        PyErr_SetString(PyExc_TypeError, "read_chunks: a column's out must be a writable C-contiguous np.ndarray");
        return false;
    }
    // At most 64 entries, or 32 stages, so that each has a bit in the chunk's 64-bit filter mask.
    if (!PyTuple_Check(stages) || PyTuple_GET_SIZE(stages) % 2 != 0 || PyTuple_GET_SIZE(stages) > 64 ||
        !int_of(PyTuple_GET_ITEM(item, 2), cb)) {
        PyErr_SetString(PyExc_TypeError, "read_chunks: a column's stages are a tuple of (filter, parameter) ints");
        return false;
    }
    col.out = static_cast<std::uint8_t*>(PyArray_DATA(as_array(out)));
    col.out_bytes = static_cast<std::size_t>(PyArray_NBYTES(as_array(out)));
    col.chunk_bytes = static_cast<std::size_t>(cb);
    const Codecs& k = codecs();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stages); i += 2) {
        std::uint64_t id = 0, param = 0;
        if (!int_of(PyTuple_GET_ITEM(stages, i), id) || !int_of(PyTuple_GET_ITEM(stages, i + 1), param)) {
            PyErr_SetString(PyExc_TypeError, "read_chunks: a column's stages are a tuple of (filter, parameter) ints");
            return false;
        }
        const bool ok = id == shuffle || id == lzf || (id == deflate && k.has_deflate()) ||
                        (id == blosc && k.has_blosc()) || (id == lz4 && k.has_lz4()) || (id == zstd && k.has_zstd());
        // A filter whose library is missing is refused here, so stage can call the table's
        // pointers without testing them.
        if (!ok || !codecs_loaded) {
            PyErr_Format(PyExc_ValueError, "read_chunks: the filter %llu is not decoded here",
                         static_cast<unsigned long long>(id));
            return false;
        }
        col.stages.push_back({static_cast<long>(id), static_cast<std::size_t>(param)});
    }
    return true;
}

// Checks all arguments under the interpreter lock, groups the tasks, then decodes the groups on a
// pool of threads without it. Wrong arguments raise before anything is written, while a fault in a
// chunk is returned as its row and a reason.
PyObject* read_chunks(Call& c) {
    std::uint64_t fd64 = 0, threads64 = 0;
    if (!int_of(c.arg(0), fd64) || fd64 > 0x7FFFFFFF || !int_of(c.arg(3), threads64) || threads64 == 0) {
        PyErr_SetString(PyExc_ValueError, "read_chunks: fd must be a descriptor and threads at least 1");
        return nullptr;
    }
    PyObject* tasks_obj = c.arg(1);
    PyObject* cols_obj = c.arg(2);
    // The rows are read below as plain uint64 values, seven to a row, which needs exactly this
    // type, shape, layout and byte order.
    if (!PyArray_CheckExact(tasks_obj) || PyArray_NDIM(as_array(tasks_obj)) != 2 ||
        PyArray_DIM(as_array(tasks_obj), 1) != 7 || PyArray_TYPE(as_array(tasks_obj)) != NPY_UINT64 ||
        !PyArray_IS_C_CONTIGUOUS(as_array(tasks_obj)) || !PyArray_ISNOTSWAPPED(as_array(tasks_obj))) {
        PyErr_SetString(PyExc_TypeError, "read_chunks: tasks must be a C-contiguous uint64 array of shape (n, 7)");
        return nullptr;
    }
    if (!PyTuple_Check(cols_obj)) {
        PyErr_SetString(PyExc_TypeError, "read_chunks: columns must be a tuple");
        return nullptr;
    }
    std::vector<Column> cols(static_cast<std::size_t>(PyTuple_GET_SIZE(cols_obj)));
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (!parse_column(PyTuple_GET_ITEM(cols_obj, static_cast<Py_ssize_t>(i)), cols[i])) {
            return nullptr;
        }
    }
    const std::size_t m = static_cast<std::size_t>(PyArray_DIM(as_array(tasks_obj), 0));
    const auto* rows = static_cast<const std::uint64_t*>(PyArray_DATA(as_array(tasks_obj)));
    // The rows are copied, so the threads work with the values checked here even if the array
    // changes once the interpreter lock is released.
    std::vector<Task> tasks(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t* r = rows + 7 * i;
        Task t{r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
        // The wanted part must lie in the decoded chunk: of 1000 bytes, nbytes 300 allows a skip
        // up to 700. The column index is tested first because the other terms use it, and nbytes
        // before skip so that the subtraction cannot wrap.
        bool fits = t.col < cols.size() && t.nbytes <= cols[t.col].chunk_bytes &&
                    t.skip <= cols[t.col].chunk_bytes - t.nbytes;
        if (fits && cols[t.col].stride == 0) {
            fits = t.dst <= cols[t.col].out_bytes && t.nbytes <= cols[t.col].out_bytes - t.dst;
        } else if (fits) {
            // Whole elements, the last one's place inside the output.
            const Column& col = cols[t.col];
            const std::uint64_t first = t.dst / col.item, n = t.nbytes / col.item;
            // Whole strides in the output: 1300 bytes at stride 13 give 100 places, so a task
            // starting at element 90 may bring at most 10.
            const std::uint64_t places = col.out_bytes / col.stride;
            fits = t.dst % col.item == 0 && t.nbytes % col.item == 0 && first <= places && n <= places - first;
        }
        if (!fits) {
            PyErr_Format(PyExc_ValueError, "read_chunks: task %zu does not fit its column", i);
            return nullptr;
        }
        tasks[i] = t;
    }
    // Groups: runs of tasks that put one span of events of different columns into the same
    // records (the caller orders a read's tasks by event, then column), decoded by one thread
    // and put into the records together; every other task is a group of its own.
    std::vector<std::size_t> starts;
    starts.reserve(m + 1);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t i0 = starts.empty() ? 0 : starts.back();
        // Tasks are compared with the group's first one, and a group stops growing at max_group
        // because each worker has that many decoders.
        bool joins = i > 0 && i - i0 < max_group;
        if (joins) {
            const Task& a = tasks[i0];
            const Task& b = tasks[i];
            const Column& ca = cols[a.col];
            const Column& cb = cols[b.col];
            // Spans are compared in elements since item sizes differ: dst 800 with nbytes 800 at
            // item 8 and dst 200 with nbytes 200 at item 2 both mean 100 elements from element
            // 100. Strictly rising columns keep a column from appearing twice in a group, and
            // packed columns do not join.
            joins = ca.stride != 0 && ca.stride == cb.stride && ca.out == cb.out && a.col < b.col &&
                    tasks[i - 1].col < b.col && a.dst / ca.item == b.dst / cb.item &&
                    a.nbytes / ca.item == b.nbytes / cb.item;
        }
        if (!joins) {
            starts.push_back(i);
        }
    }
    starts.push_back(m);
    const int fd = static_cast<int>(fd64);
    struct stat st{};
    // The lowest failing task; m, which is no task's index, stands for none.
    std::size_t bad = m;
    std::string why;
    // Only noted here, as a Python exception cannot be raised until the interpreter lock is held
    // again.
    bool stat_failed = false;
    Py_BEGIN_ALLOW_THREADS if (::fstat(fd, &st) != 0) { stat_failed = true; }
    else {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // The next group to take. Relaxed order is enough: the counter only hands out numbers, the
        // groups were complete before the threads started, and the results are read after they are
        // joined.
        std::atomic<std::size_t> next{0};
        std::mutex error_lock;
        auto fail = [&](std::size_t i, const char* e) {
            std::lock_guard<std::mutex> hold(error_lock);
            // Keeping the lowest index makes the reported row independent of the order in which
            // the threads finish.
            if (i < bad) {
                bad = i;
                why = e;
            }
        };
        auto work = [&]() {
            // One decoder per member of a group, because a decoded chunk stays valid only until
            // its decoder's next call and place_group needs all of them at once.
            Decoder d[max_group];
            for (;;) {
                const std::size_t g = next.fetch_add(1, std::memory_order_relaxed);
                // starts has one entry more than there are groups, so this ends the loop after the
                // last group, and at once when there are no tasks.
                if (g + 1 >= starts.size()) {
                    return;
                }
                const std::size_t i0 = starts[g], k = starts[g + 1] - i0;
                if (k == 1) {
                    if (const char* e = d[0].run(fd, size, cols[tasks[i0].col], tasks[i0])) {
                        fail(i0, e);
                    }
                    continue;
                }
                const Column* gc[max_group];
                const Task* gt[max_group];
                const std::uint8_t* chunks[max_group];
                const char* e = nullptr;
                std::size_t c = 0;
                for (; c < k && !e; ++c) {
                    gc[c] = &cols[tasks[i0 + c].col];
                    gt[c] = &tasks[i0 + c];
                    e = d[c].decode(fd, size, *gc[c], *gt[c], chunks[c]);
                }
                if (e) {
                    // The loop steps c once more after the decode that failed, so the failing
                    // member is c - 1.
                    fail(i0 + c - 1, e);
                    continue;
                }
                std::size_t which = 0;
                if ((e = Decoder::place_group(gc, gt, chunks, k, which))) {
                    fail(i0 + which, e);
                }
            }
        };
        // No more threads than groups, and at most 256. The calling thread is one of them, so the
        // pool starts at k = 1.
        const std::size_t n_threads = std::min<std::size_t>(
            static_cast<std::size_t>(std::min<std::uint64_t>(threads64, 256)), starts.size() - 1);
        std::vector<std::thread> pool;
        try {
            for (std::size_t k = 1; k < n_threads; ++k) {
                pool.emplace_back(work);
            }
        } catch (...) {
            // Fewer threads than asked (the system refused one): the rest still do the work.
        }
        work();
        // The threads hold references to locals of this block and write into the caller's arrays,
        // so all must have ended before the block is left.
        for (auto& t : pool) {
            t.join();
        }
    }
    Py_END_ALLOW_THREADS if (stat_failed) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    if (bad == m) {
        Py_RETURN_NONE;
    }
    // The row counts from 0 in the order of `tasks`, and Python gets its own copy of the reason.
    return Py_BuildValue("(ns)", static_cast<Py_ssize_t>(bad), why.c_str());
}

// Besides listing the filters, this call is what opens the libraries, so the Python side makes it
// before read_chunks.
const FuncDef filters_def = {
    .name = "filters",
    .qualname = "filters",
    .params = {{.name = "blosc2", .annotation = "str | None"}},
    .returns = "tuple[int, ...]",
    .body = filters,
    .doc =
        "The HDF5 filter identifiers that read_chunks decodes on this machine, in ascending\n"
        "order. The system's libraries are opened at the first call; `blosc2` is the path of\n"
        "a libblosc2 to open for the Blosc filter (taken at the first call that gives one).\n",
    .line = 6,
};

const FuncDef read_chunks_def = {
    .name = "read_chunks",
    .qualname = "read_chunks",
    .params =
        {
            {.name = "fd", .annotation = "int"},
            {.name = "tasks", .annotation = "np.ndarray"},
            {.name = "columns", .annotation = "tuple[tuple[np.ndarray, tuple[int, ...], int], ...]"},
            {.name = "threads", .annotation = "int"},
        },
    .returns = "tuple[int, str] | None",
    .body = read_chunks,
    .doc =
        "Reads chunks from the file descriptor `fd` and decodes them into the columns, on up\n"
        "to `threads` threads without the interpreter lock. `columns` are tuples (out, stages,\n"
        "chunk_bytes[, item, stride, offset, most[, width, add]]): the output array, the\n"
        "filter pipeline as flat (filter, parameter) pairs in the order applied when writing,\n"
        "a chunk's decoded size, and optionally the place of each element of `item` bytes, at\n"
        "element * stride + offset of the output (a field of records), with `most` the bound\n"
        "of a one-byte column's values (a value above it is reported as its row); `width` 8\n"
        "and `add` put an unsigned time of 4 or 8 bytes there as 8 bytes with `add` added (a\n"
        "sum beyond 64 bits is reported as a value above the bound). Each row of `tasks`\n"
        "(uint64) is (column, address, stored size, filter mask, skip, dst, nbytes): nbytes of\n"
        "the decoded chunk from byte skip on go to byte dst of the column's output. Returns\n"
        "None, or (row, reason) for the first row that could not be read or decoded (the rows\n"
        "without fault are decoded all the same).\n",
    .line = 7,
};

const char module_doc[] = "The chunks of HDF5 datasets read from the file and decoded on threads.\n";

// Registers both functions and stops at the first that fails, passing the failure on to the
// module's initialisation.
bool exec_h5chunk(ModuleBuilder& b) { return b.def(filters_def) && b.def(read_chunks_def); }

const ModuleSpec spec = {
    .short_name = "_h5chunk",
    .full_name = "ombrix.io._h5chunk",
    .source_unit = "src/ombrix/io/_h5chunk",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "numpy", .as = "np"},
        },
    .exec = exec_h5chunk,
};

}  // namespace

// Python looks this symbol up by the module's last name, so _h5chunk gives two underscores after
// PyInit. Everything else is in the unnamed namespace and stays local to the library.
PyMODINIT_FUNC PyInit__h5chunk(void) { return ombrix::frame::init_module(spec); }
