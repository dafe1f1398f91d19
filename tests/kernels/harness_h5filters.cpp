// HDF5 chunk filters: unshuffling against the plane layout, LZF streams made at random with the
// output they stand for, damaged streams into buffers of exactly their room, and the LZ4
// filter's framing with a stand-in block decoder.
#include <algorithm>
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "kernels/h5filters.hpp"

namespace h5 = ombrix::kernels::h5;

namespace harness {
namespace {

void check_unshuffle(Case& c) {
    // The size need not be a multiple of elem, and may be smaller than it, which leaves no whole
    // element at all.
    const std::size_t elem = 1 + c.rng.below(9);
    const std::size_t size = c.rng.size(4000);
    Buffer in(size), out(size);
    fill_random(c.rng, in.data(), size);
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    h5::unshuffle(src, reinterpret_cast<std::uint8_t*>(out.data()), size, elem);
    const std::size_t n = size / elem;
    const auto* got = reinterpret_cast<const std::uint8_t*>(out.data());
    for (std::size_t i = 0; i < size; ++i) {
        // Byte b of element e comes from place b * n + e, and bytes after the last whole element
        // stay where they are. With size 7 and elem 3, n is 2: output byte 4 (element 1, byte 1)
        // comes from 1 * 2 + 1 = 3, and byte 6 from 6.
        const std::size_t want = i < n * elem ? (i % elem) * n + i / elem : i;
        c.check(got[i] == src[want], "unshuffle differs from the plane layout");
    }
    c.digest.add(out.data(), size);
}

// A valid LZF stream of random runs and the bytes it decodes to.
void lzf_stream(Rng& rng, std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>& plain) {
    const std::size_t runs = rng.below(40);
    for (std::size_t r = 0; r < runs; ++r) {
        // The first run has to be literal, as a back reference needs earlier output to copy.
        if (plain.empty() || rng.below(3) == 0) {
            const std::size_t len = 1 + rng.below(32);
            // A literal run of 1 to 32 bytes has a control byte of 0 to 31, so its top three bits
            // are zero; a back reference has 1 to 7 there.
            stream.push_back(static_cast<std::uint8_t>(len - 1));
            for (std::size_t k = 0; k < len; ++k) {
                const auto b = static_cast<std::uint8_t>(rng.next() >> 56);
                stream.push_back(b);
                plain.push_back(b);
            }
            continue;
        }
        // The distance is stored less one in 13 bits, five in the control byte and eight in the
        // last byte, hence the limit of 8192.
        const std::size_t dist = 1 + rng.below(std::min<std::size_t>(plain.size(), 8192));
        const std::size_t len = 3 + rng.below(rng.below(2) ? 6 : 262);  // 3..264
        const std::size_t code = len - 2, d = dist - 1;
        // Codes 1 to 6 fit in the top three bits; 7 there says that a byte with the rest follows,
        // before the low distance byte. Length 20 at distance 300 gives code 18 and d 299, so the
        // bytes e1 0b 2b; length 5 gives just 61 2b.
        if (code < 7) {
            stream.push_back(static_cast<std::uint8_t>((code << 5) | (d >> 8)));
        } else {
            stream.push_back(static_cast<std::uint8_t>((7 << 5) | (d >> 8)));
            stream.push_back(static_cast<std::uint8_t>(code - 7));
        }
        stream.push_back(static_cast<std::uint8_t>(d & 0xFF));
        // Copied one byte at a time because the run may overlap its own output: at distance 1 the
        // last byte is repeated len times.
        for (std::size_t k = 0; k < len; ++k) {
            plain.push_back(plain[plain.size() - dist]);
        }
    }
}

void check_lzf(Case& c) {
    std::vector<std::uint8_t> stream, plain;
    lzf_stream(c.rng, stream, plain);
    Buffer in(stream.size()), out(plain.size());
    if (!stream.empty()) {
        std::memcpy(in.data(), stream.data(), stream.size());
    }
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* i = reinterpret_cast<const std::uint8_t*>(in.data());
    const std::int64_t got = h5::lzf_decode(i, stream.size(), o, plain.size());
    c.check(got == static_cast<std::int64_t>(plain.size()) && (plain.empty() || std::memcmp(o, plain.data(), plain.size()) == 0),
            "lzf_decode differs from the stream's bytes");
    // One byte less room is refused, never overrun.
    if (!plain.empty()) {
        Buffer small(plain.size() - 1);
        c.check(h5::lzf_decode(i, stream.size(), reinterpret_cast<std::uint8_t*>(small.data()), small.n) < 0,
                "lzf_decode wrote past its room");
    }
    // Damaged: random bytes, or the stream cut short; whatever it returns stays in bounds.
    const std::size_t junk_n = c.rng.size(300);
    Buffer junk(junk_n), room(c.rng.size(2000));
    fill_random(c.rng, junk.data(), junk_n);
    const std::int64_t r = h5::lzf_decode(reinterpret_cast<const std::uint8_t*>(junk.data()), junk_n,
                                          reinterpret_cast<std::uint8_t*>(room.data()), room.n);
    c.check(r <= static_cast<std::int64_t>(room.n), "lzf_decode reported more than its room");
    if (!stream.empty()) {
        const std::size_t cut = c.rng.below(stream.size());
        // The result is not checked, because a cut between two runs leaves a valid shorter stream.
        // The call writes over the output, so the digest below takes plain instead.
        h5::lzf_decode(i, cut, o, plain.size());
    }
    c.digest.add(plain.data(), plain.size());
    c.digest.add_value(r);
}

// Appends the low `bytes` bytes of x, the highest first: 300 in 4 bytes becomes 0, 0, 1, 44.
void put_be(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        v.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
    }
}

// The LZ4 filter's framing, with "blocks" that a stand-in decoder expands: a stored block of
// s bytes != its size holds one byte repeated to the block's size.
void check_lz4_frames(Case& c) {
    const std::size_t total = c.rng.size(5000);
    // The block size goes up to total + 1, so a single block may cover everything; a total of 10
    // with blocks of 4 gives 4, 4 and 2. With a total of 0 the frame is just its 12 header bytes.
    const std::size_t bsize = 1 + c.rng.below(total + 1);
    std::vector<std::uint8_t> frame, plain;
    put_be(frame, total, 8);
    put_be(frame, bsize, 4);
    for (std::size_t at = 0; at < total; at += bsize) {
        const std::size_t want = std::min(bsize, total - at);
        // A stored size equal to the block's size marks plain bytes. A block of one byte has to go
        // this way, since a stored size of 1 could not mark it as compressed.
        if (c.rng.below(2) || want == 1) {
            put_be(frame, want, 4);
            for (std::size_t k = 0; k < want; ++k) {
                const auto b = static_cast<std::uint8_t>(c.rng.next() >> 56);
                frame.push_back(b);
                plain.push_back(b);
            }
        } else {
            const auto b = static_cast<std::uint8_t>(c.rng.next() >> 56);
            put_be(frame, 1, 4);
            frame.push_back(b);
            plain.insert(plain.end(), want, b);
        }
    }
    // The fill covers all of cap, so the result is right only if the framing passes the size of
    // the block at hand, including the shorter last one.
    auto block = [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t cap) -> long long {
        if (n != 1) {
            return -1;
        }
        std::memset(dst, src[0], cap);
        return static_cast<long long>(cap);
    };
    // Exactly the frame's bytes, so that a read past them is seen.
    Buffer in(frame.size()), out(total);
    std::memcpy(in.data(), frame.data(), frame.size());
    const auto* i = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    c.check(h5::lz4_frames_decode(i, frame.size(), o, total, block) &&
                (total == 0 || std::memcmp(o, plain.data(), total) == 0),
            "lz4_frames_decode differs from the blocks");
    const std::size_t cut = c.rng.below(frame.size());
    // An empty total is let through, since no output depends on the bytes cut off.
    c.check(!h5::lz4_frames_decode(i, cut, o, total, block) || total == 0,
            "lz4_frames_decode took a frame cut short");
    // The test of total comes first so that total - 1 cannot wrap round at zero.
    c.check(total == 0 || !h5::lz4_frames_decode(i, frame.size(), o, total - 1, block),
            "lz4_frames_decode took a frame of another size");
    c.digest.add(plain.data(), plain.size());
}

}  // namespace

// The checks share c.rng and c.digest, so their order is part of what a seed stands for: swapping
// them changes both the inputs and the digest.
void fuzz_h5filters(Case& c) {
    check_unshuffle(c);
    check_lzf(c);
    check_lz4_frames(c);
}

}  // namespace harness
