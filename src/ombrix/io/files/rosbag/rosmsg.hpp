// The payloads of ROS event messages, and the records of a ROS 1 bag chunk, decoded into event
// records. No Python here: the module (_rosmsg.cpp) and the kernel harness call these.
//
// The event arrays (dvs_msgs/EventArray, prophesee_event_msgs/EventArray,
// dv_ros_msgs/EventArray) share one layout: a std_msgs/Header, uint32 height, uint32 width, and
// an array of events of uint16 x, uint16 y, a time (seconds and nanoseconds) and a bool
// polarity. What was checked against rosbags' serialiser (0.11), on messages it wrote:
//  - ROS 1: little-endian, no padding; the header is uint32 seq, uint32 sec, uint32 nsec and a
//    string (uint32 length, its bytes); an array is a uint32 count then its items, so an event
//    is 13 bytes (x, y, sec, nsec, polarity).
//  - CDR (ROS 2): a 4-byte encapsulation header (0x00 0x01 little-endian, 0x00 0x00 big-endian),
//    then each primitive aligned to its size from the byte after it; the header is int32 sec,
//    uint32 nanosec and a string (uint32 length counting a closing NUL, its bytes); the events
//    are aligned field by field, so their stride depends on where the array starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix::rosmsg {

inline constexpr std::size_t record_size = 13;

// A message that a decoder could not read.
enum class Fault : std::uint8_t {
    none,
    short_message,  // the message ends inside a field (an absurd count or length)
    bad_encapsulation,
    negative_time,  // a CDR time before 1970
    bad_record,     // a chunk record whose header or length does not fit
    changed,        // the bytes changed between the count and the decoding
};

inline const char* fault_text(Fault f) noexcept {
    switch (f) {
        case Fault::none: return "no fault";
        case Fault::short_message: return "a message ends inside its fields (a count or a length is too large)";
        case Fault::bad_encapsulation: return "a message has no CDR encapsulation header";
        case Fault::negative_time: return "an event's time is before 1970 (a negative count of seconds)";
        case Fault::bad_record: return "a chunk holds a record whose header or length does not fit";
        case Fault::changed: return "the bag changed while it was read";
    }
    return "unknown fault";
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t i = 0;

    bool have(std::size_t k) const noexcept { return k <= n && i <= n - k; }
    std::uint32_t u32le() noexcept {
        std::uint32_t v;
        std::memcpy(&v, p + i, 4);
        i += 4;
        return v;
    }
};

inline std::uint16_t ld16(const std::uint8_t* p, bool swap) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}
inline std::uint32_t ld32(const std::uint8_t* p, bool swap) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// Where an event array's events start, their count, and the sensor size the message gives.
struct ArrayInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t count = 0;
    std::size_t events_at = 0;  // offset of the first event in the message
};

// Seconds and nanoseconds as integer microseconds, the nanoseconds rounded to the nearest
// microsecond, ties to even; `rounded` counts the times that had a sub-microsecond part.
inline std::uint64_t to_us(std::uint64_t sec, std::uint32_t nsec, std::uint64_t& rounded) noexcept {
    const std::uint64_t ns = sec * 1000000000ULL + nsec;  // < 2^63 for 32-bit seconds
    std::uint64_t us = ns / 1000;
    const std::uint64_t rem = ns - us * 1000;
    rounded += rem != 0;
    us += (rem > 500) | ((rem == 500) & (us & 1));
    return us;
}

inline void put(std::uint8_t* r, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
    std::memcpy(r, &t, 8);
    std::memcpy(r + 8, &x, 2);
    std::memcpy(r + 10, &y, 2);
    r[12] = p;
}

// --- ROS 1 serialisation

inline Fault ros1_array(const std::uint8_t* d, std::size_t n, ArrayInfo& a) noexcept {
    Reader r{d, n};
    if (!r.have(16))
        return Fault::short_message;
    r.i = 12;  // seq, stamp
    const std::uint32_t frame = r.u32le();
    if (!r.have(frame))
        return Fault::short_message;
    r.i += frame;
    if (!r.have(12))
        return Fault::short_message;
    a.height = r.u32le();
    a.width = r.u32le();
    a.count = r.u32le();
    if (a.count > (r.n - r.i) / 13)
        return Fault::short_message;
    a.events_at = r.i;
    return Fault::none;
}

// Decodes `count` ROS 1 events of 13 bytes from `ev` into `out`.
inline void ros1_events(const std::uint8_t* ev, std::size_t count, std::uint8_t* out, std::uint64_t& rounded) noexcept {
    for (std::size_t k = 0; k < count; ++k, ev += 13, out += record_size) {
        std::uint16_t x, y;
        std::uint32_t sec, nsec;
        std::memcpy(&x, ev, 2);
        std::memcpy(&y, ev + 2, 2);
        std::memcpy(&sec, ev + 4, 4);
        std::memcpy(&nsec, ev + 8, 4);
        put(out, to_us(sec, nsec, rounded), x, y, ev[12] != 0);
    }
}

// --- CDR serialisation

inline std::size_t align(std::size_t i, std::size_t k) noexcept { return (i + k - 1) & ~(k - 1); }

// Offsets within a CDR message count from the byte after its 4-byte encapsulation header.
inline Fault cdr_array(const std::uint8_t* d, std::size_t n, ArrayInfo& a, bool& swap) noexcept {
    if (n < 4 || d[0] != 0 || d[1] > 1)
        return Fault::bad_encapsulation;
    swap = d[1] == 0;
    const std::uint8_t* b = d + 4;
    const std::size_t m = n - 4;
    std::size_t i = 8;  // sec, nanosec
    if (m < 12)
        return Fault::short_message;
    const std::uint32_t frame = ld32(b + 8, swap);
    i = 12;
    if (frame > m - i)
        return Fault::short_message;
    i = align(i + frame, 4);
    if (i > m || m - i < 12)
        return Fault::short_message;
    a.height = ld32(b + i, swap);
    a.width = ld32(b + i + 4, swap);
    a.count = ld32(b + i + 8, swap);
    i += 12;
    // Every event takes at least 13 bytes, with its padding at most 16.
    if (a.count > (m - i) / 13)
        return Fault::short_message;
    a.events_at = i + 4;
    return Fault::none;
}

// Decodes a CDR message's events (after cdr_array) into `out`; the events' fields are aligned
// from the message's start, so each one's place is worked out as CDR lays it.
inline Fault cdr_events(const std::uint8_t* d, std::size_t n, const ArrayInfo& a, bool swap, std::uint8_t* out,
                        std::uint64_t& rounded) noexcept {
    const std::uint8_t* b = d + 4;
    const std::size_t m = n - 4;
    std::size_t i = a.events_at - 4;
    for (std::uint32_t k = 0; k < a.count; ++k, out += record_size) {
        i = align(i, 2);
        if (i > m || m - i < 4)
            return Fault::short_message;
        const std::uint16_t x = ld16(b + i, swap);
        const std::uint16_t y = ld16(b + i + 2, swap);
        i = align(i + 4, 4);
        if (i > m || m - i < 9)
            return Fault::short_message;
        const std::int32_t sec = static_cast<std::int32_t>(ld32(b + i, swap));
        const std::uint32_t nsec = ld32(b + i + 4, swap);
        const std::uint8_t pol = b[i + 8];
        i += 9;
        if (sec < 0)
            return Fault::negative_time;
        put(out, to_us(static_cast<std::uint64_t>(sec), nsec, rounded), x, y, pol != 0);
    }
    return Fault::none;
}

// --- ROS 1 bag chunks

// The fields of a record header that a chunk walk needs.
struct RecordHeader {
    int op = -1;
    std::uint32_t conn = 0;
    bool has_conn = false;
};

// Reads the fields (uint32 length, "name=value") of a record header.
inline bool parse_header(const std::uint8_t* h, std::size_t n, RecordHeader& out) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (n - i < 4)
            return false;
        std::uint32_t len;
        std::memcpy(&len, h + i, 4);
        i += 4;
        if (len > n - i)
            return false;
        const std::uint8_t* f = h + i;
        i += len;
        const void* eq = std::memchr(f, '=', len);
        if (eq == nullptr)
            return false;
        const std::size_t name = static_cast<std::size_t>(static_cast<const std::uint8_t*>(eq) - f);
        const std::uint8_t* v = f + name + 1;
        const std::size_t vlen = len - name - 1;
        if (name == 2 && f[0] == 'o' && f[1] == 'p' && vlen == 1) {
            out.op = v[0];
        } else if (name == 4 && std::memcmp(f, "conn", 4) == 0 && vlen == 4) {
            std::memcpy(&out.conn, v, 4);
            out.has_conn = true;
        }
    }
    return true;
}

// Calls on_message(conn, data, length) for each message data record of the chunk whose
// connection `wanted` marks (wanted[conn] != 0, conn < n_wanted); on_message returns a Fault.
template <class F>
Fault walk_chunk(const std::uint8_t* d, std::size_t n, const std::uint8_t* wanted, std::size_t n_wanted,
                 F&& on_message) {
    std::size_t i = 0;
    while (i < n) {
        if (n - i < 4)
            return Fault::bad_record;
        std::uint32_t hlen;
        std::memcpy(&hlen, d + i, 4);
        i += 4;
        if (hlen > n - i)
            return Fault::bad_record;
        RecordHeader h;
        if (!parse_header(d + i, hlen, h))
            return Fault::bad_record;
        i += hlen;
        if (n - i < 4)
            return Fault::bad_record;
        std::uint32_t dlen;
        std::memcpy(&dlen, d + i, 4);
        i += 4;
        if (dlen > n - i)
            return Fault::bad_record;
        if (h.op == 0x02 && h.has_conn && h.conn < n_wanted && wanted[h.conn]) {
            const Fault f = on_message(h.conn, d + i, static_cast<std::size_t>(dlen));
            if (f != Fault::none)
                return f;
        }
        i += dlen;
    }
    return Fault::none;
}

}  // namespace ombrix::rosmsg
