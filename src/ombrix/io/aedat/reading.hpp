// ombrix.io.aedat: the reader's state and its steps, shared by the module's parts (reading.cpp
// holds the steps, reading_threads.cpp the whole read on several threads, reader.cpp the
// AedatReader class and read_aedat, frames_imu.cpp the frames and IMU samples).
//
// The FlatBuffers are parsed by kernels/aedat4.hpp with a check on every offset and length.
// The file reads and the decoding release the interpreter lock. A whole read of a file with a
// data table runs on several threads. The result memory, the arrays, the busy guard and the
// opening of the file are the file layer's (filelayer/); its byte-stream reader is not used:
// AEDAT's packets are found through the data table, read where they lie, and their
// decompression may need the interpreter.
#pragma once

#include "frame/numpy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "aedat/codecs.hpp"
#include "filelayer/guard.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/records.hpp"
#include "kernels/aedat4.hpp"

namespace ombrix::aedat {

namespace fl = ombrix::filelayer;

inline constexpr std::size_t block_bytes = std::size_t{4} << 20;  // one read of the file ahead
inline constexpr std::int64_t no_time = std::numeric_limits<std::int64_t>::min();

// Text of the file (the info node) as str; undecodable bytes replaced.
inline Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Result memory and arrays come from the file layer: packed 13-byte events (10-byte
// triggers), a large result in huge pages, the array taking the memory over.
using Records = fl::RecordBuffer;

inline std::byte* bytes_at(Records& r) noexcept { return reinterpret_cast<std::byte*>(r.end()); }

// An int argument of the int64 range (beyond it: its ends, and `*beyond` +1 or -1), or None
// (`fallback`).
bool time_argument(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out, int* beyond = nullptr);
// `start=` and `stop=` of a range [start, stop) (None: the earliest, the latest time) as the
// times from <= t <= until it holds: both ends inclusive, so that the largest time can be
// read. A start past every int64 time holds none.
bool time_range(PyObject* start, PyObject* stop, std::int64_t& from, std::int64_t& until);
// `start=` alone (`name` the argument's): `until` set to hold none when it lies past every
// int64 time, else left as it is.
bool start_argument(PyObject* arg, const char* name, std::int64_t& from, std::int64_t& until);
// `stop=` alone: the last time before it (None: the latest time).
bool stop_argument(PyObject* arg, std::int64_t& until);

// ---------------------------------------------------------------------------------------------
// The file: read where the packets lie

// An open file for reading and the block of it read last.
struct PacketFile {
    int fd = -1;
    std::uint64_t size = 0;
    std::unique_ptr<std::byte[]> block;
    std::size_t block_cap = 0;
    std::uint64_t block_at = 0;  // file offset of block[0]
    std::size_t block_len = 0;

    PacketFile() = default;
    PacketFile(const PacketFile&) = delete;
    PacketFile& operator=(const PacketFile&) = delete;
    ~PacketFile() { close(); }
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

// Opens `path` for reading (the file layer's open: the lock released, a directory refused)
// and takes its size.
bool open_packet_file(PyObject* path, PacketFile& f);

// ---------------------------------------------------------------------------------------------
// The reader's state

extern const char reader_capsule[];

enum class StreamKind : std::uint8_t { events, triggers, frames, imu, other };

struct ReaderState {
    fl::BusyFlag busy{false};
    bool closed = false;
    PacketFile src;
    Ref path;         // the path as given, for messages (its fspath form)
    Ref header;       // dict
    Ref sensor_size;  // (width, height) or None
    ae::Header head;
    std::string info;
    std::vector<ae::Stream> streams;
    Decompressor dec;
    bool native = false;    // the system library decompresses
    bool packages = false;  // the package's functions are ready
    SystemDecoder sysdec;
    ByteBuffer scratch;  // the last packet decompressed by the system library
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
    std::size_t cursor = 0;       // the next packet of the index
    std::uint64_t scan_at = 0;    // the next packet header of the scan
    std::uint64_t packet_no = 0;  // the number of the next packet in file order
    bool done = false;

    // The times read: from <= t <= until (both ends inclusive, so the largest time is read).
    std::int64_t from = no_time;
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

    // Whether a packet of the table's times lies outside the times read.
    bool outside(const ae::PacketRef& r) const noexcept { return r.timed && (r.last < from || r.first > until); }

    void close() noexcept {
        closed = true;
        src.close();
        pending = Records();
        pending_pos = 0;
        std::vector<ae::PacketRef>().swap(index);
    }
};

// The state behind `self` (`keep` holds its capsule): RuntimeError when there is none,
// ValueError when `need_open` and it is closed.
ReaderState* reader_state(PyObject* self, bool need_open, Ref& keep);

// ValueError "<path>: <what>", and "<path>: packet <number> at byte <at>: <what>"; the OSError
// (or MemoryError) of a failed read.
void raise_bad(const ReaderState& s, const char* what);
void raise_packet(const ReaderState& s, std::uint64_t number, std::uint64_t at, const char* what);
void raise_read(const ReaderState& s, int err);

// ---------------------------------------------------------------------------------------------
// The reader's steps (reading.cpp)

// Opens the file, reads its header, info node and data table, and settles the stream read:
// the capsule of a new ReaderState.
Ref open_reader(PyObject* path, PyObject* stream_arg);
// Applies `start`/`stop` of a call (see reading.cpp).
bool apply_range(ReaderState& s, PyObject* start, PyObject* stop);
// Moves the reading to the first event at or after `t` (and its triggers).
bool seek_to(ReaderState& s, std::int64_t t);
// A packet's content, decompressed (`hold` keeps a decompressed one alive).
bool packet_content(ReaderState& s, const ae::PacketRef& r, std::uint64_t number, Ref& hold, const std::byte*& p,
                    std::size_t& n);
// Decodes a trigger packet's triggers of the times read.
bool decode_trigger_packet(ReaderState& s, const ae::PacketRef& r, std::uint64_t number);
// One packet step into `out`; false at the end or on error (`ok`), the reading then before it.
bool step(ReaderState& s, Records& out, bool& ok);
// Puts the records of `out` back before the pending ones (a failed read loses nothing).
bool give_back(ReaderState& s, Records& out) noexcept;
// Fills `out` towards `want` records, pending ones first.
bool pull(ReaderState& s, Records& out, std::size_t want);
// The packet index rebuilt from the packet headers, for a file without a data table.
bool walk_headers(ReaderState& s, std::vector<ae::PacketRef>& index);

// The rest of the reading as one buffer (reading_threads.cpp): on several threads where the
// file has a data table, else packet by packet.
bool read_rest(ReaderState& s, Records& out);

}  // namespace ombrix::aedat
