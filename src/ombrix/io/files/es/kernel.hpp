// Event Stream 2.x: the decoders of its event bytes into packed event records, the walk that
// finds where each event starts (the keyframes of a reader), the reader of generic events and
// the encoder of DVS events. No Python here.
//
// The layout, as checked byte for byte against the `event_stream` package (its Encoder's
// files and its Decoder's reading of hand-made ones):
// - the header: the 12 bytes "Event Stream", the version (major, minor, patch; 2.x is read),
//   a type byte (0 generic, 1 DVS, 2 ATIS, 4 color), then for DVS, ATIS and color the width
//   and height as little-endian u16;
// - DVS: a byte (delta << 1) | on, delta 0..126, then x and y (u16 LE). 0xFF adds 127 us to
//   the time and 0xFE is a reset, which changes nothing (the oracle gives the next event the
//   time it would have had without it);
// - ATIS: a byte (delta << 2) | (polarity << 1) | exposure, delta 0..62, then x and y. The
//   bytes 0xFC..0xFF: the low two bits count overflows of 63 us (0xFF adds 189), 0 (0xFC) is
//   the reset;
// - generic: a byte delta 0..253 (0xFF adds 254, 0xFE the reset), the payload's size as a
//   varint of 7-bit groups, least significant first, each byte's bit 0 telling that another
//   follows (a size of 200 is 0x91 0x02), then the payload;
// - color: the generic delta byte, then x and y (u16 LE) and r, g, b (not read here).
// An event outside the header's width and height is refused by the oracle; here it is left
// out and counted, so that a damaged file gives what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/record.hpp"

namespace ombrix::kernels::es {

inline constexpr char signature[] = "Event Stream";
inline constexpr std::size_t signature_bytes = 12;
// Signature, version, type, then width and height (DVS, ATIS, color).
inline constexpr std::size_t header_bytes = signature_bytes + 3 + 1 + 4;
inline constexpr std::size_t generic_header_bytes = signature_bytes + 3 + 1;
inline constexpr std::size_t event_bytes = 5;  // the delta byte, x and y

enum class Type : std::uint8_t { generic = 0, dvs = 1, atis = 2, display = 3, color = 4 };

// What the stream gave besides its events.
struct Counts {
    std::uint64_t overflows = 0;         // overflow bytes (DVS: 127 us; ATIS: 63 us each counted)
    std::uint64_t resets = 0;            // reset bytes
    std::uint64_t outside = 0;           // events outside the width and height, left out
    std::uint64_t skipped_exposure = 0;  // ATIS exposure events, when the change events are read
    std::uint64_t skipped_change = 0;    // ATIS change events, when the exposure events are read
    std::uint64_t partial_event = 0;     // an event cut by the end of the file
};

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le32(reinterpret_cast<const std::byte*>(p));
}

// One record at `out` (13 bytes, and up to 3 bytes of the slack after it): t, then the four
// bytes of x and y as the stream holds them (little-endian, as the record does), then p.
inline void put(std::uint8_t* out, std::uint64_t t, std::uint32_t xy, std::uint8_t p) noexcept {
    ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(out), t);
    ombrix::kernels::store_le32(reinterpret_cast<std::byte*>(out + 8), xy);
    out[12] = p;
}

// The resumable decoder of DVS or ATIS event bytes. `t` is the time before the next byte;
// the caller may set it (a keyframe's time) together with the place it reads from.
struct Decoder {
    Type type = Type::dvs;
    bool exposure = false;  // ATIS: give the exposure events (and skip the change events)
    std::uint32_t width = 0, height = 0;
    std::uint64_t t = 0;
    Counts counts;

    // Decodes the whole events of the `n` bytes at `p` into `out` (room for `cap` records and
    // the record slack), and the overflow and reset bytes before each. Stops before an event
    // cut by the end of the bytes (with `at_end`, it is counted and its bytes taken) or when
    // `cap` records are written. Sets `consumed`; returns the records written.
    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) noexcept {
        const std::size_t k = type == Type::atis ? decode_atis(p, n, out, cap, consumed)
                                                 : decode_dvs(p, n, out, cap, consumed);
        if (at_end && k < cap && consumed < n) {
            // What is left is an event's first bytes (overflow bytes were all taken).
            counts.partial_event += 1;
            consumed = n;
        }
        return k;
    }

    std::size_t decode_dvs(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t cap,
                           std::size_t& consumed) noexcept {
        std::uint64_t time = t;
        const std::uint32_t w = width, h = height;
        std::size_t i = 0, k = 0;
        // While five bytes are left, any byte starts a whole event or is one byte on its own.
        while (k < cap && i + event_bytes <= n) {
            const std::uint8_t b = p[i];
            if (b >= 0xfe) [[unlikely]] {
                if (b == 0xff) {
                    time += 127;
                    counts.overflows += 1;
                } else {
                    counts.resets += 1;
                }
                ++i;
                continue;
            }
            time += b >> 1;
            const std::uint32_t xy = load32(p + i + 1);
            if ((xy & 0xffff) < w && (xy >> 16) < h) [[likely]] {
                put(out + k * record_size, time, xy, b & 1);
                ++k;
            } else {
                counts.outside += 1;
            }
            i += event_bytes;
        }
        // Overflow and reset bytes among the last four.
        while (i < n && p[i] >= 0xfe && k < cap) {
            if (p[i] == 0xff) {
                time += 127;
                counts.overflows += 1;
            } else {
                counts.resets += 1;
            }
            ++i;
        }
        t = time;
        consumed = i;
        return k;
    }

    std::size_t decode_atis(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t cap,
                            std::size_t& consumed) noexcept {
        std::uint64_t time = t;
        const std::uint32_t w = width, h = height;
        const std::uint8_t want = exposure ? 1 : 0;
        std::size_t i = 0, k = 0;
        while (k < cap && i + event_bytes <= n) {
            const std::uint8_t b = p[i];
            if (b >= 0xfc) [[unlikely]] {
                if (b & 3) {
                    time += 63 * static_cast<std::uint64_t>(b & 3);
                    counts.overflows += b & 3;
                } else {
                    counts.resets += 1;
                }
                ++i;
                continue;
            }
            time += b >> 2;
            const std::uint32_t xy = load32(p + i + 1);
            if ((b & 1) != want) {
                (want ? counts.skipped_change : counts.skipped_exposure) += 1;
            } else if ((xy & 0xffff) < w && (xy >> 16) < h) [[likely]] {
                put(out + k * record_size, time, xy, (b >> 1) & 1);
                ++k;
            } else {
                counts.outside += 1;
            }
            i += event_bytes;
        }
        while (i < n && p[i] >= 0xfc && k < cap) {
            if (p[i] & 3) {
                time += 63 * static_cast<std::uint64_t>(p[i] & 3);
                counts.overflows += p[i] & 3;
            } else {
                counts.resets += 1;
            }
            ++i;
        }
        t = time;
        consumed = i;
        return k;
    }
};

// Walks the DVS or ATIS bytes at `p` (n of them) from the time `t`, over whole events and the
// overflow and reset bytes, up to the first event that starts at or after `stop` (or the
// first event cut by the end of the bytes). Returns the bytes walked; `t` becomes the time
// before the byte where it stopped. The keyframes of a reader are such places.
inline std::size_t walk(Type type, const std::uint8_t* p, std::size_t n, std::size_t stop, std::uint64_t& t) noexcept {
    std::uint64_t time = t;
    std::size_t i = 0;
    const std::uint8_t special = type == Type::atis ? 0xfc : 0xfe;
    const unsigned shift = type == Type::atis ? 2 : 1;
    while (i < stop && i < n) {
        const std::uint8_t b = p[i];
        if (b >= special) {
            time += type == Type::atis ? 63 * static_cast<std::uint64_t>(b & 3) : (b == 0xff ? 127 : 0);
            ++i;
            continue;
        }
        if (i + event_bytes > n) {
            break;
        }
        time += b >> shift;
        i += event_bytes;
    }
    t = time;
    return i;
}

// The reader of generic events: per event its time and its payload's place in the bytes.
struct GenericWalk {
    std::uint64_t t = 0;
    Counts counts;

    // One event from the `n` bytes at `p` (after any overflow and reset bytes): true with its
    // time, the payload's offset from `p` and size, and the bytes it takes in all; false when
    // the bytes end before the event does (`used` then holds the bytes taken: overflow and
    // reset bytes only).
    bool next(const std::uint8_t* p, std::size_t n, std::uint64_t& time, std::size_t& payload, std::uint64_t& size,
              std::size_t& used) noexcept {
        std::size_t i = 0;
        while (i < n && p[i] >= 0xfe) {
            if (p[i] == 0xff) {
                t += 254;
                counts.overflows += 1;
            } else {
                counts.resets += 1;
            }
            ++i;
        }
        used = i;
        if (i >= n) {
            return false;
        }
        const std::uint64_t at = t + p[i];
        std::size_t j = i + 1;
        std::uint64_t s = 0;
        unsigned shift = 0;
        for (;;) {
            if (j >= n || shift > 63) {
                return false;  // cut (or a size beyond 64 bits: no file holds it)
            }
            const std::uint8_t v = p[j++];
            s |= static_cast<std::uint64_t>(v >> 1) << shift;
            shift += 7;
            if (!(v & 1)) {
                break;
            }
        }
        if (s > n - j) {
            return false;
        }
        t = at;
        time = at;
        payload = j;
        size = s;
        used = j + static_cast<std::size_t>(s);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// The DVS encoder

// The largest gap between consecutive times (and the first time) a file is written with: a
// gap takes one overflow byte per 127 us, so this one takes about a GiB of them.
inline constexpr std::uint64_t max_gap = std::uint64_t{1} << 37;

enum class Fault : std::uint8_t { none, time_back, time_gap, x_range, y_range, p_range };

struct Problem {
    Fault fault = Fault::none;
    std::size_t index = 0;
    std::uint64_t value = 0, bound = 0;
};

struct Encoder {
    std::uint64_t t = 0;  // the time of the last event written (0 before the first)
    std::uint32_t max_x = 0, max_y = 0;
    bool any = false;

    // Checks `n` packed records against the encoder's time and the bounds of x and y, without
    // changing anything. Sets `overflow_bytes` to the overflow bytes they take.
    Problem check(const std::uint8_t* rec, std::size_t n, std::uint32_t width, std::uint32_t height,
                  std::uint64_t& overflow_bytes) const noexcept {
        Problem pr;
        std::uint64_t prev = t, extra = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* r = rec + i * record_size;
            const std::uint64_t time = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(r));
            const std::uint32_t xy = load32(r + 8);
            if (time < prev) {
                return {Fault::time_back, i, time, prev};
            }
            if (time - prev >= max_gap) {
                return {Fault::time_gap, i, time, prev};
            }
            if ((xy & 0xffff) >= width) {
                return {Fault::x_range, i, xy & 0xffff, width};
            }
            if ((xy >> 16) >= height) {
                return {Fault::y_range, i, xy >> 16, height};
            }
            if (r[12] > 1) {
                return {Fault::p_range, i, r[12], 1};
            }
            extra += (time - prev) / 127;
            prev = time;
        }
        overflow_bytes = extra;
        return pr;
    }

    // The bytes of the events whose gaps take no more than `room` bytes in all, encoded
    // from the checked records at `rec` into `out`: returns the events written; `written`
    // the bytes. An event whose overflow bytes alone pass `room` is left for encode_gap().
    std::size_t encode(const std::uint8_t* rec, std::size_t n, std::uint8_t* out, std::size_t room,
                       std::size_t& written) noexcept {
        std::uint64_t prev = t;
        std::uint32_t mx = max_x, my = max_y;
        std::size_t o = 0, i = 0;
        for (; i < n; ++i) {
            const std::uint8_t* r = rec + i * record_size;
            const std::uint64_t time = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(r));
            std::uint64_t d = time - prev;
            if (d > 126) [[unlikely]] {
                const std::uint64_t k = d / 127;
                if (k + event_bytes > room - o) {
                    break;
                }
                std::memset(out + o, 0xff, static_cast<std::size_t>(k));
                o += static_cast<std::size_t>(k);
                d -= k * 127;
            } else if (event_bytes > room - o) {
                break;
            }
            const std::uint32_t xy = load32(r + 8);
            out[o] = static_cast<std::uint8_t>((d << 1) | r[12]);
            std::memcpy(out + o + 1, r + 8, 4);
            o += event_bytes;
            mx = (xy & 0xffff) > mx ? (xy & 0xffff) : mx;
            my = (xy >> 16) > my ? (xy >> 16) : my;
            prev = time;
        }
        if (i) {
            any = true;
        }
        t = prev;
        max_x = mx;
        max_y = my;
        written = o;
        return i;
    }
};

}  // namespace ombrix::kernels::es
