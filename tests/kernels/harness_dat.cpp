// The DAT kernels: the decoder against a plain formulation of the format's rules, on seeded
// random records cut at random points, and the encoder's records decoded back.
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "kernels/dat.hpp"

namespace harness {

namespace kd = ombrix::kernels::dat;

namespace {

struct Plain {
    std::uint64_t t;
    std::uint32_t x, y, p;
};

// The rules written out: the first time starts epoch 0; a fall of more than 2^31 from the last
// time moves the epoch on; polarity fields other than 0 and 1 are dropped.
std::vector<Plain> plain_decode(const std::vector<std::uint8_t>& file, const kd::Layout& l, std::uint64_t& wraps,
                                std::uint64_t& dropped) {
    std::vector<Plain> out;
    std::uint64_t epoch = 0;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
        std::uint32_t t = 0, w = 0;
        for (int b = 0; b < 4; ++b) {
            t |= std::uint32_t{file[i + b]} << (8 * b);
            w |= std::uint32_t{file[i + 4 + b]} << (8 * b);
        }
        if (i > 0 && t < last && last - t > (1u << 31)) {
            ++epoch;
            ++wraps;
        }
        last = t;
        if ((w >> l.p_shift) > 1) {
            ++dropped;
            continue;
        }
        out.push_back({(epoch << 32) + t, w & l.x_mask, (w >> l.y_shift) & l.y_mask, w >> l.p_shift});
    }
    return out;
}

std::uint64_t le(const std::byte* p, int n) {
    std::uint64_t v = 0;
    for (int b = 0; b < n; ++b) {
        v |= std::uint64_t(std::to_integer<unsigned>(p[b])) << (8 * b);
    }
    return v;
}

}  // namespace

void fuzz_dat(Case& c) {
    const kd::Layout& layout = c.rng.below(3) == 0 ? kd::version1 : kd::version2;
    const std::size_t n = c.rng.size(3000);
    std::vector<std::uint8_t> file(n * 8);
    std::uint32_t t = static_cast<std::uint32_t>(c.rng.next());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = c.rng.below(16);
        // Mostly small steps, some falls (small and past half the range), some big rises.
        t += r < 11 ? static_cast<std::uint32_t>(c.rng.below(50)) : r < 13 ? static_cast<std::uint32_t>(c.rng.next())
                                                                            : -static_cast<std::uint32_t>(c.rng.below(100));
        const std::uint32_t w = c.rng.below(20) == 0 ? static_cast<std::uint32_t>(c.rng.next())
                                                     : static_cast<std::uint32_t>(c.rng.below(2u << layout.p_shift));
        for (int b = 0; b < 4; ++b) {
            file[i * 8 + b] = static_cast<std::uint8_t>(t >> (8 * b));
            file[i * 8 + 4 + b] = static_cast<std::uint8_t>(w >> (8 * b));
        }
    }
    std::uint64_t wraps = 0, dropped = 0;
    const std::vector<Plain> want = plain_decode(file, layout, wraps, dropped);

    // The native decoder, fed in random pieces, into an output of exactly the size it may touch.
    kd::Decoder dec(layout);
    Buffer out(n * ombrix::kernels::record_size + 3);
    std::size_t got = 0;
    for (std::size_t at = 0; at < n;) {
        const std::size_t m = 1 + c.rng.below(n - at);
        got += dec.decode(file.data() + at * 8, m, reinterpret_cast<std::uint8_t*>(out.data()) + got * ombrix::kernels::record_size);
        at += m;
    }
    c.check(got == want.size(), "dat: the decoder gives another number of events");
    c.check(dec.counts.wraps == wraps && dec.counts.dropped_polarity == dropped, "dat: the decoder's counts differ");
    for (std::size_t i = 0; i < got; ++i) {
        const std::byte* r = out.data() + i * ombrix::kernels::record_size;
        const bool same = le(r, 8) == want[i].t && le(r + 8, 2) == want[i].x && le(r + 10, 2) == want[i].y &&
                          le(r + 12, 1) == want[i].p;
        c.check(same, "dat: a decoded event differs from the plain decoding");
    }
    c.digest.add(out.data(), got * ombrix::kernels::record_size);

    // The wrap count of the time access over a random run of the records, after a random time.
    if (n) {
        const std::size_t a = c.rng.below(n);
        const std::size_t len = c.rng.below(n - a + 1);
        std::uint32_t prev = c.rng.below(2) ? static_cast<std::uint32_t>(c.rng.next()) : 0;
        const std::uint32_t before = prev;
        std::uint64_t plain = 0;
        for (std::size_t i = a; i < a + len; ++i) {
            const auto t = static_cast<std::uint32_t>(le(reinterpret_cast<const std::byte*>(&file[i * 8]), 4));
            plain += t < prev && prev - t > (1u << 31);
            prev = t;
        }
        // (a copy of exactly the run: a read past it is a fault the sanitizer sees)
        std::vector<std::uint8_t> run(file.begin() + static_cast<std::ptrdiff_t>(a * 8),
                                      file.begin() + static_cast<std::ptrdiff_t>((a + len) * 8));
        c.check(kd::count_wraps(run.data(), len, before) == plain, "dat: count_wraps differs from the plain count");
        const auto first = static_cast<std::uint32_t>(le(reinterpret_cast<const std::byte*>(file.data()), 4));
        c.check(kd::count_wraps(file.data(), n, first) == wraps, "dat: count_wraps over the file differs");
    }

    // The encoder: checked events encode to records that decode back to them.
    const std::size_t m = c.rng.size(2000);
    Buffer ev(m * ombrix::kernels::record_size);
    std::uint64_t tt = c.rng.next() >> c.rng.below(64);
    for (std::size_t i = 0; i < m; ++i) {
        tt += c.rng.below(4) == 0 ? c.rng.below(1u << 31) : c.rng.below(20);
        std::byte* r = ev.data() + i * ombrix::kernels::record_size;
        ombrix::kernels::store_le64(r, tt);
        ombrix::kernels::store_le16(r + 8, static_cast<std::uint16_t>(c.rng.below(kd::coordinate_limit)));
        ombrix::kernels::store_le16(r + 10, static_cast<std::uint16_t>(c.rng.below(kd::coordinate_limit)));
        r[12] = static_cast<std::byte>(c.rng.below(2));
    }
    const auto* evp = reinterpret_cast<const std::uint8_t*>(ev.data());
    kd::Encoder enc(m ? kd::Encoder::t0_for(le(ev.data(), 8)) : 0);
    // Sensor bounds that some events break now and then, for the fused encode-and-check.
    const std::uint32_t bound = c.rng.below(4) == 0 ? static_cast<std::uint32_t>(c.rng.below(kd::coordinate_limit)) + 1
                                                    : kd::coordinate_limit;
    kd::Encoder fused = enc;
    Buffer fused_words(m * 8);
    const bool passed = fused.encode_checked(evp, m, bound, kd::coordinate_limit, reinterpret_cast<std::uint8_t*>(fused_words.data()));
    c.check(passed == (enc.check(evp, m, bound, kd::coordinate_limit).fault == kd::Fault::none),
            "dat: the fused check disagrees with check()");
    const kd::Problem pr = enc.check(evp, m, kd::coordinate_limit, kd::coordinate_limit);
    if (pr.fault != kd::Fault::none) {
        c.check(pr.fault == kd::Fault::time_gap, "dat: the encoder refused valid events");
        return;  // a wrap of the 64-bit time in the random walk
    }
    Buffer words(m * 8);
    enc.encode(evp, m, reinterpret_cast<std::uint8_t*>(words.data()));
    if (passed) {
        c.check(m == 0 || std::memcmp(words.data(), fused_words.data(), m * 8) == 0, "dat: the fused encode writes other words");
    }
    kd::Decoder back;
    Buffer again(m * ombrix::kernels::record_size + 3);
    const std::size_t k = back.decode(reinterpret_cast<const std::uint8_t*>(words.data()), m,
                                      reinterpret_cast<std::uint8_t*>(again.data()));
    c.check(k == m, "dat: encoded events decode to another number");
    for (std::size_t i = 0; i < m; ++i) {
        const std::byte* a = ev.data() + i * ombrix::kernels::record_size;
        const std::byte* b = again.data() + i * ombrix::kernels::record_size;
        c.check(le(a, 8) == le(b, 8) + enc.t0() && le(a + 8, 5) == le(b + 8, 5), "dat: an encoded event decodes to another");
    }
    c.digest.add(words.data(), m * 8);
}

}  // namespace harness
