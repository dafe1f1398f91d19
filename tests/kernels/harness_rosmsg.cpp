// The ROS message kernels: event arrays in the ROS 1 and CDR serialisations, built here byte by
// byte from the layouts, decoded and compared with the events they were built from (times
// rounded to the nearest microsecond, ties to even, written out plainly); then the same bytes
// cut short and with bytes changed, in buffers of their exact size, and a chunk of message
// records walked with random connections.
#include <cstring>
#include <vector>

#include "files/rosbag/rosmsg.hpp"
#include "harness.hpp"

namespace harness {

namespace rm = ombrix::rosmsg;

namespace {

// Events as generated, with seconds and nanoseconds kept apart as both layouts store them; the
// decoded records are compared against these.
struct Ev {
    std::uint16_t x, y;
    std::uint32_t sec, nsec;
    std::uint8_t p;
};

// A little-endian byte writer. Alignment is counted from `origin`, not from the start of `b`, so
// bytes placed before `origin` do not shift the padding.
struct Bytes {
    std::vector<std::uint8_t> b;
    std::size_t origin = 0;
    void pad(std::size_t k) {
        while ((b.size() - origin) % k)
            b.push_back(0);
    }
    // Writes the low `size` bytes of `v`, lowest first, and drops the rest. With `aligned` set,
    // `size` doubles as the alignment and must not be zero.
    void put(std::uint64_t v, std::size_t size, bool aligned) {
        if (aligned)
            pad(size);
        for (std::size_t i = 0; i < size; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

// ROS 1 events are packed at 13 bytes each. CDR events are padded field by field, so their spacing
// varies: from an offset divisible by 4, the first event takes offsets 0 to 12, the second has x
// at 14, y at 16 and sec at 20, and the third starts at 30. Nothing is padded after the last
// event.
std::vector<std::uint8_t> message(const std::vector<Ev>& ev, bool cdr, std::size_t frame) {
    Bytes o;
    if (cdr) {
        // The encapsulation header marks little-endian CDR; alignment starts after these four
        // bytes.
        o.b = {0, 1, 0, 0};
        o.origin = 4;
        o.put(7, 4, true);
        o.put(9, 4, true);
        // A CDR string's length includes its terminating zero, so an empty frame is written as
        // length 1. The ROS 1 string below has neither the zero nor the extra count.
        o.put(frame + 1, 4, true);
        for (std::size_t i = 0; i < frame; ++i)
            o.b.push_back('f');
        o.b.push_back(0);
    } else {
        o.put(1, 4, false);
        o.put(7, 4, false);
        o.put(9, 4, false);
        o.put(frame, 4, false);
        for (std::size_t i = 0; i < frame; ++i)
            o.b.push_back('f');
    }
    o.put(260, 4, cdr);
    o.put(346, 4, cdr);
    o.put(ev.size(), 4, cdr);
    for (const Ev& e : ev) {
        o.put(e.x, 2, cdr);
        o.put(e.y, 2, cdr);
        o.put(e.sec, 4, cdr);
        o.put(e.nsec, 4, cdr);
        o.b.push_back(e.p);
    }
    return o.b;
}

// The reference rounding: 1500 ns gives 1 with remainder 500, and 1 is odd, so 2; 2500 ns stays at
// 2. The largest 32-bit second count times 10^9 still fits in 64 bits.
std::uint64_t plain_us(std::uint64_t sec, std::uint64_t nsec) {
    const std::uint64_t ns = sec * 1000000000ULL + nsec;
    std::uint64_t us = ns / 1000;
    const std::uint64_t rem = ns % 1000;
    if (rem > 500 || (rem == 500 && us % 2 == 1))
        ++us;
    return us;
}

// Decodes a message in a buffer of its exact size; the fault, and the records when none.
rm::Fault decode(const std::uint8_t* src, std::size_t n, bool cdr, std::vector<std::uint8_t>& out,
                 std::uint64_t& rounded, std::uint32_t& count) {
    Buffer buf(n);
    if (n)
        std::memcpy(buf.data(), src, n);
    const auto* d = reinterpret_cast<const std::uint8_t*>(buf.data());
    rm::ArrayInfo a;
    bool swap = false;
    rm::Fault f = cdr ? rm::cdr_array(d, n, a, swap) : rm::ros1_array(d, n, a);
    count = a.count;
    // Returning here leaves `out` as the caller passed it, so its contents mean something only
    // when the result is `none`.
    if (f != rm::Fault::none)
        return f;
    // For a changed message the count comes from the changed bytes, so this allocation relies on
    // the array step having held the count against `n`.
    Buffer records(static_cast<std::size_t>(a.count) * rm::record_size);
    auto* r = reinterpret_cast<std::uint8_t*>(records.data());
    if (cdr) {
        f = rm::cdr_events(d, n, a, swap, r, rounded);
    } else {
        // This call gets no length: its reads stay in bounds only because `ros1_array` accepted
        // the count for these `n` bytes.
        rm::ros1_events(d + a.events_at, a.count, r, rounded);
    }
    out.assign(r, r + static_cast<std::size_t>(a.count) * rm::record_size);
    return f;
}

}  // namespace

void fuzz_rosmsg(Case& c) {
    const std::size_t n = c.rng.size(300);
    std::vector<Ev> ev(n);
    for (Ev& e : ev) {
        e.x = static_cast<std::uint16_t>(c.rng.next());
        e.y = static_cast<std::uint16_t>(c.rng.next());
        // A shift of 33 keeps the value below 2^31; a shift of 32 also reaches the upper half,
        // which CDR reads as negative.
        e.sec = static_cast<std::uint32_t>(c.rng.next() >> (c.rng.below(2) ? 33 : 32));  // CDR's are below 2^31
        // A quarter of the times are exact ties such as 1500 ns, a quarter are whole microseconds,
        // and the rest are arbitrary.
        const std::uint64_t kind = c.rng.below(4);
        e.nsec = static_cast<std::uint32_t>(kind == 0   ? c.rng.below(1000000) * 1000 + 500
                                            : kind == 1 ? c.rng.below(1000000) * 1000
                                                        : c.rng.below(1000000000));
        // The value 2 tests that any nonzero polarity decodes to 1.
        e.p = static_cast<std::uint8_t>(c.rng.below(3));
    }
    const std::size_t frame = c.rng.below(9);
    for (bool cdr : {false, true}) {
        const std::vector<std::uint8_t> msg = message(ev, cdr, frame);
        std::vector<std::uint8_t> out;
        std::uint64_t rounded = 0;
        std::uint32_t count = 0;
        const rm::Fault f = decode(msg.data(), msg.size(), cdr, out, rounded, count);
        bool negative = false;
        std::uint64_t expect_rounded = 0;
        for (const Ev& e : ev) {
            // One such event is enough for the whole CDR message to be refused; ROS 1 seconds are
            // unsigned and pass.
            negative |= cdr && e.sec >= (1u << 31);
            // Counts each time that is not a whole microsecond, whether it rounds up or down: 1400
            // and 1500 count, 2000 does not.
            expect_rounded += e.nsec % 1000 != 0;
        }
        if (negative) {
            c.check(f == rm::Fault::negative_time, "rosmsg: a negative CDR time is refused");
        } else {
            c.check(f == rm::Fault::none && count == n, "rosmsg: a valid message decodes");
            c.check(rounded == expect_rounded, "rosmsg: the rounded times are counted");
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t t;
                std::uint16_t x, y;
                // A record is time, x, y and polarity in 8, 2, 2 and 1 bytes. Records after the
                // first can be unaligned, hence the copies.
                std::memcpy(&t, &out[i * 13], 8);
                std::memcpy(&x, &out[i * 13 + 8], 2);
                std::memcpy(&y, &out[i * 13 + 10], 2);
                c.check(t == plain_us(ev[i].sec, ev[i].nsec) && x == ev[i].x && y == ev[i].y &&
                            out[i * 13 + 12] == (ev[i].p != 0),
                        "rosmsg: the events are those written");
            }
            c.digest.add(out.data(), out.size());
        }
        // Cut short: a fault, never a read past the end.
        const std::size_t cut = c.rng.below(msg.size() + 1);
        // The message ends in a needed byte, the last polarity or, with no events, the end of the
        // count, so losing even one byte must give a fault.
        if (cut < msg.size()) {
            c.check(decode(msg.data(), cut, cdr, out, rounded, count) != rm::Fault::none,
                    "rosmsg: a cut message is refused");
        }
        // Changed bytes: anything but a read or write out of bounds.
        std::vector<std::uint8_t> bad = msg;
        for (int k = 0; k < 3 && !bad.empty(); ++k)
            bad[c.rng.below(bad.size())] = static_cast<std::uint8_t>(c.rng.next());
        // Either outcome is accepted, since a changed byte may only alter an event's value; the
        // digest records which one occurred.
        const rm::Fault g = decode(bad.data(), bad.size(), cdr, out, rounded, count);
        c.digest.add_value(static_cast<int>(g));
    }
    // A chunk: message records on random connections, another record type between them.
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> ros1 = message(std::vector<Ev>(ev.begin(), ev.begin() + static_cast<long>(n / 2)), false,
                                             0);
    std::size_t wanted_events = 0;
    // Indexed by connection number; connections 3 and 4 fall outside the table and must be
    // skipped.
    const std::uint8_t wanted[3] = {1, 0, 1};
    for (int k = 0, m = static_cast<int>(c.rng.below(5)); k < m; ++k) {
        const auto conn = static_cast<std::uint32_t>(c.rng.below(5));
        const bool msg_record = c.rng.below(4) != 0;
        Bytes h;
        h.put(4, 4, false);
        // Each header field is preceded by its length: 4 covers `op=` and one byte, 9 covers
        // `conn=` and a 32-bit number. In the bag format op 2 is message data and 7 a connection
        // record.
        h.b.insert(h.b.end(), {'o', 'p', '=', static_cast<std::uint8_t>(msg_record ? 2 : 7)});
        h.put(9, 4, false);
        h.b.insert(h.b.end(), {'c', 'o', 'n', 'n', '='});
        h.put(conn, 4, false);
        Bytes rec;
        rec.put(h.b.size(), 4, false);
        rec.b.insert(rec.b.end(), h.b.begin(), h.b.end());
        // Records of the other type carry the same payload, so wrongly visiting one with events
        // would raise `seen` above `wanted_events`.
        rec.put(ros1.size(), 4, false);
        rec.b.insert(rec.b.end(), ros1.begin(), ros1.end());
        chunk.insert(chunk.end(), rec.b.begin(), rec.b.end());
        if (msg_record && conn < 3 && wanted[conn])
            wanted_events += n / 2;
    }
    for (bool damage : {false, true}) {
        std::vector<std::uint8_t> bytes = chunk;
        if (damage && !bytes.empty()) {
            // The cut may keep everything or leave nothing; flipping all bits guarantees that the
            // chosen byte really changes.
            bytes.resize(c.rng.below(bytes.size() + 1));
            if (!bytes.empty())
                bytes[c.rng.below(bytes.size())] ^= 0xFF;
        }
        Buffer buf(bytes.size());
        if (!bytes.empty())
            std::memcpy(buf.data(), bytes.data(), bytes.size());
        std::size_t seen = 0;
        const rm::Fault f = rm::walk_chunk(reinterpret_cast<const std::uint8_t*>(buf.data()), bytes.size(), wanted, 3,
                                           [&](std::uint32_t, const std::uint8_t* d, std::size_t len) {
                                               rm::ArrayInfo a;
                                               const rm::Fault g = rm::ros1_array(d, len, a);
                                               seen += g == rm::Fault::none ? a.count : 0;
                                               return g;
                                           });
        if (!damage)
            c.check(f == rm::Fault::none && seen == wanted_events, "rosmsg: the chunk's wanted messages");
        c.digest.add_value(seen);
    }
}

}  // namespace harness
