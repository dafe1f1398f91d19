// The Event Stream kernels: the DVS and ATIS decoders against a plain formulation of the
// format's rules, on seeded random streams fed in random pieces with random room; the walk
// that makes keyframes, whose places decode to the rest of the events; the DVS encoder's
// bytes decoded back, in random rooms.
#include <cstring>
#include <vector>

#include "files/es/kernel.hpp"
#include "harness.hpp"

namespace harness {

namespace ke = ombrix::kernels::es;

namespace {

// One event as the rules give it: t is the sum of the time steps up to and including the event, so
// it never falls from one event to the next, and p is 0 or 1.
struct Plain {
    std::uint64_t t;
    std::uint32_t x, y, p;
};

// The rules written out, one byte at a time.
std::vector<Plain> plain_decode(const std::vector<std::uint8_t>& s, bool atis, bool exposure, std::uint32_t w,
                                std::uint32_t h, std::uint64_t t = 0, std::size_t from = 0) {
    std::vector<Plain> out;
    // i sits on the first byte of an item at each turn: a control byte takes one byte, an event
    // five. The stream holds only time steps, so a start at another place needs the time reached
    // there in t.
    std::size_t i = from;
    while (i < s.size()) {
        const unsigned b = s[i];
        // A DVS 0xff only moves time on. The bytes ff ff 07 give 127 + 127 + (7 >> 1) = 257 for
        // the event that starts at 07, with polarity 1.
        if (!atis && b == 0xff) {
            t += 127;
            ++i;
            continue;
        }
        // A DVS 0xfe leaves the time as it is. In ATIS the low two bits count steps of 63, so 0xfc
        // adds 0 and 0xff adds 189. Both tests come before the event branch, which would otherwise
        // take these bytes as the start of five.
        if ((!atis && b == 0xfe) || (atis && b >= 0xfc)) {
            t += atis ? 63 * (b & 3) : 0;
            ++i;
            continue;
        }
        if (i + 5 > s.size()) {
            break;
        }
        // The step counts before any filtering: an event of the other kind or outside the sensor
        // is not returned, yet the times after it depend on its step.
        t += atis ? b >> 2 : b >> 1;
        const std::uint32_t x = s[i + 1] | (std::uint32_t{s[i + 2]} << 8);
        const std::uint32_t y = s[i + 3] | (std::uint32_t{s[i + 4]} << 8);
        // In ATIS bit 0 tells the two kinds of event apart and bit 1 is the polarity; in DVS bit 0
        // is the polarity and every event is wanted.
        const bool wanted = !atis || (b & 1) == (exposure ? 1u : 0u);
        if (wanted && x < w && y < h) {
            out.push_back({t, x, y, atis ? (b >> 1) & 1 : b & 1});
        }
        i += 5;
    }
    return out;
}

// Reads n little-endian bytes, n from 0 to 8. Records are read with it as time at 0 (8 bytes), x
// at 8, y at 10 (2 bytes each) and polarity at 12.
std::uint64_t le(const std::byte* p, int n) {
    std::uint64_t v = 0;
    for (int b = 0; b < n; ++b) {
        v |= std::uint64_t(std::to_integer<unsigned>(p[b])) << (8 * b);
    }
    return v;
}

// Decodes `s` from byte `from` (time `t`) with the kernel, in random pieces and room.
std::vector<std::uint8_t> kernel_decode(Case& c, const std::vector<std::uint8_t>& s, ke::Decoder& dec, std::size_t from,
                                        std::size_t& n_out) {
    std::vector<std::uint8_t> out;
    n_out = 0;
    std::size_t at = from;
    std::size_t end = from;  // the bytes handed over so far
    // Bytes from at to end are held but not yet consumed. The bound ends the loop even if the
    // decoder stops making progress.
    for (int guard = 0; guard < 1000000; ++guard) {
        // More bytes must come once all held ones are consumed; otherwise they come one time in
        // three, so an event split between pieces is offered again with a longer tail. The step is
        // at most s.size() - end, so end never passes the stream.
        if (end < s.size() && (at == end || c.rng.below(3) == 0)) {
            end += 1 + c.rng.below(s.size() - end);
        }
        const bool at_end = end == s.size();
        const std::size_t cap = 1 + c.rng.below(40);
        // (a copy of exactly the bytes held, and room for exactly cap records and the slack)
        std::vector<std::uint8_t> held(s.begin() + static_cast<std::ptrdiff_t>(at),
                                       s.begin() + static_cast<std::ptrdiff_t>(end));
        Buffer room(cap * ombrix::kernels::record_size + 3);
        std::size_t consumed = 0;
        const std::size_t k = dec.decode(held.data(), held.size(), at_end, reinterpret_cast<std::uint8_t*>(room.data()),
                                         cap, consumed);
        c.check(k <= cap && consumed <= held.size(), "es: the decoder passed its room or its bytes");
        const auto* r = reinterpret_cast<const std::uint8_t*>(room.data());
        out.insert(out.end(), r, r + k * ombrix::kernels::record_size);
        n_out += k;
        at += consumed;
        // With k == cap the room may have run out before the events did, so the loop calls once
        // more even though no bytes are left.
        if (at_end && at == end && k < cap) {
            break;
        }
        // A cut event at the end is never consumed, so at stays short of end; a last call that
        // takes and gives nothing is the way out.
        if (at_end && consumed == 0 && k == 0) {
            break;
        }
    }
    return out;
}

}  // namespace

// All parts draw from the one c.rng, so adding or moving a draw changes every input after it for
// the same seed. The encoder part reuses w and h but writes DVS, whatever type was drawn for the
// decoder.
void fuzz_es(Case& c) {
    const bool atis = c.rng.below(2) == 0;
    const bool exposure = atis && c.rng.below(2) == 0;
    const std::uint32_t w = 1 + static_cast<std::uint32_t>(c.rng.below(c.rng.below(4) == 0 ? 65535 : 300));
    const std::uint32_t h = 1 + static_cast<std::uint32_t>(c.rng.below(300));
    const std::size_t n = c.rng.size(3000);
    std::vector<std::uint8_t> s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = c.rng.below(16);
        if (r == 0) {
            s.push_back(static_cast<std::uint8_t>(atis ? 0xfc + c.rng.below(4) : 0xfe + c.rng.below(2)));
            continue;
        }
        // The step stays below 63 or 127 so that the first byte cannot turn into a control byte:
        // the largest are (62 << 2) | 3 = 0xfb for ATIS and (126 << 1) | 1 = 0xfd for DVS.
        const unsigned delta = static_cast<unsigned>(c.rng.below(atis ? 63 : 127));
        const unsigned b = atis ? (delta << 2) | static_cast<unsigned>(c.rng.below(4))
                                : (delta << 1) | static_cast<unsigned>(c.rng.below(2));
        // For r of 1 or 2 one coordinate spans all 16 bits, so some events fall outside w by h and
        // the decoder has to drop them while keeping their time steps.
        const std::uint32_t x = r == 1 ? static_cast<std::uint32_t>(c.rng.below(65536))
                                       : static_cast<std::uint32_t>(c.rng.below(w));
        const std::uint32_t y = r == 2 ? static_cast<std::uint32_t>(c.rng.below(65536))
                                       : static_cast<std::uint32_t>(c.rng.below(h));
        s.insert(s.end(),
                 {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                  static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y >> 8)});
    }
    if (c.rng.below(3) == 0 && !s.empty()) {
        s.resize(s.size() - c.rng.below(5));  // cut inside the last event
    }
    const std::vector<Plain> want = plain_decode(s, atis, exposure, w, h);
    ke::Decoder dec;
    dec.type = atis ? ke::Type::atis : ke::Type::dvs;
    dec.exposure = exposure;
    dec.width = w;
    dec.height = h;
    std::size_t got = 0;
    const std::vector<std::uint8_t> out = kernel_decode(c, s, dec, 0, got);
    c.check(got == want.size(), "es: the decoder gives another number of events");
    for (std::size_t i = 0; i < got; ++i) {
        const auto* r = reinterpret_cast<const std::byte*>(out.data() + i * ombrix::kernels::record_size);
        c.check(le(r, 8) == want[i].t && le(r + 8, 2) == want[i].x && le(r + 10, 2) == want[i].y &&
                    le(r + 12, 1) == want[i].p,
                "es: a decoded event differs from the plain decoding");
    }
    c.digest.add(out.data(), out.size());

    // A walk to a random place stops at the start of an event (or of an overflow or reset
    // byte), with the time before it: decoding from there gives the rest of the events.
    if (!s.empty()) {
        const std::size_t stop = c.rng.below(s.size() + 1);
        std::uint64_t t = 0;
        const std::size_t at = ke::walk(dec.type, s.data(), s.size(), stop, t);
        c.check(at <= s.size(), "es: the walk passed the bytes");
        const std::vector<Plain> rest = plain_decode(s, atis, exposure, w, h, t, at);
        std::size_t tail = 0;
        // Times never fall, so what follows the walk's place is at t or later. The count is an
        // upper bound, since events before the place may share the time t.
        for (const Plain& e : want) {
            tail += e.t >= t;
        }
        c.check(rest.size() <= want.size(), "es: the walk's place gives more events than the file");
        bool same = true;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // The rest is matched with the end of the full list: with 10 events in want and 4 in
            // rest, rest[0] is compared with want[6].
            const Plain& e = want[want.size() - rest.size() + i];
            same = same && e.t == rest[i].t && e.x == rest[i].x && e.y == rest[i].y && e.p == rest[i].p;
        }
        c.check(same && rest.size() <= tail, "es: decoding from the walk's place differs from the file's end");
        c.digest.add_value(t);
    }

    // The encoder: checked events encode, in random rooms, to bytes that decode back to them.
    const std::size_t m = c.rng.size(2000);
    Buffer ev(m * ombrix::kernels::record_size);
    std::uint64_t tt = c.rng.below(3) == 0 ? c.rng.below(100000) : 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t r = c.rng.below(8);
        // Times never fall: one event in eight has a gap of up to 19999, which needs many overflow
        // bytes, and two in eight repeat the last time.
        tt += r == 0 ? c.rng.below(20000) : r < 3 ? 0 : c.rng.below(200);
        std::byte* rec = ev.data() + i * ombrix::kernels::record_size;
        ombrix::kernels::store_le64(rec, tt);
        ombrix::kernels::store_le16(rec + 8, static_cast<std::uint16_t>(c.rng.below(w)));
        ombrix::kernels::store_le16(rec + 10, static_cast<std::uint16_t>(c.rng.below(h)));
        rec[12] = static_cast<std::byte>(c.rng.below(2));
    }
    const auto* evp = reinterpret_cast<const std::uint8_t*>(ev.data());
    ke::Encoder enc;
    std::uint64_t extra = 0;
    c.check(enc.check(evp, m, w, h, extra).fault == ke::Fault::none, "es: the encoder refused valid events");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < m;) {
        // Five bytes is the least room, enough for an event without overflow bytes, so each event
        // fits once its gap is below 127.
        const std::size_t room = 5 + c.rng.below(c.rng.below(2) ? 40 : 400);
        Buffer to(room);
        std::size_t written = 0;
        const std::size_t took = enc.encode(evp + i * ombrix::kernels::record_size, m - i,
                                            reinterpret_cast<std::uint8_t*>(to.data()), room, written);
        c.check(written <= room, "es: the encoder passed its room");
        const auto* b = reinterpret_cast<const std::uint8_t*>(to.data());
        bytes.insert(bytes.end(), b, b + written);
        i += took;
        if (took == 0) {  // a gap longer than the room: its overflow bytes, as the writer adds them
            // For a gap of 300 and a room of 5, k is 2: two 0xff bytes go out, enc.t moves on by
            // 254, and the same event is tried again with 46 left. Without the change to enc.t the
            // gap would be written twice.
            const std::uint64_t k = (le(ev.data() + i * ombrix::kernels::record_size, 8) - enc.t) / 127;
            bytes.insert(bytes.end(), static_cast<std::size_t>(k), std::uint8_t{0xff});
            enc.t += 127 * k;
        }
    }
    // Each event takes 5 bytes and each overflow one, whether the encoder or the loop above wrote
    // it.
    c.check(bytes.size() == 5 * m + extra, "es: the encoder wrote other than the checked overflow bytes");
    // Every coordinate was drawn inside w by h, so the plain decoder drops none and the count must
    // be m.
    const std::vector<Plain> back = plain_decode(bytes, false, false, w, h);
    bool same = back.size() == m;
    for (std::size_t i = 0; same && i < m; ++i) {
        const std::byte* r = ev.data() + i * ombrix::kernels::record_size;
        same = back[i].t == le(r, 8) && back[i].x == le(r + 8, 2) && back[i].y == le(r + 10, 2) &&
               back[i].p == le(r + 12, 1);
    }
    c.check(same, "es: encoded events decode to others");
    c.digest.add(bytes.data(), bytes.size());
}

}  // namespace harness
