// 2-bit packed frames: the count, single frames and runs, both roads, both sinks.
#include <cstring>

#include "harness.hpp"
#include "kernels/unpack2bit.hpp"

namespace k = ombrix::kernels;

namespace harness {
namespace {

// Packed bytes with each pixel active with a random probability (codes 1 and 2), sometimes
// code 3, or plain random bytes.
Buffer frames(Case& c, std::size_t n) {
    Buffer b(n);
    // A value of 256 also serves as the mark for plain random codes, tested in the loop below. The
    // second draw can give it too, and can give 0, which leaves no active pixel at all.
    const std::uint64_t activity = c.rng.below(5) == 0 ? 256 : c.rng.below(257);  // of 256
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        for (int pix = 0; pix < 4; ++pix) {
            const std::uint64_t r = c.rng.next();
            // The low byte of r decides whether the pixel is active, so an activity of 64 makes
            // about a quarter of them active. Bit 8 then picks code 1 or 2, and bits 9 to 12 turn
            // one in sixteen of the inactive pixels into code 3.
            unsigned code = (r & 0xFF) < activity ? 1 + ((r >> 8) & 1) : ((r >> 9) & 15) == 0 ? 3 : 0;
            if (activity == 256) {
                code = (r >> 20) & 3;
            }
            // The first pixel ends up in the top two bits: codes 1, 2, 0, 3 give 0x63. code_of
            // relies on this order.
            v = (v << 2) | code;
        }
        b.data()[i] = static_cast<std::byte>(v);
    }
    return b;
}

unsigned code_of(const std::byte* data, std::uint64_t pixel) {
    // Pixel 5 is in byte 1 at shift 4, the second pair of bits from the top.
    return (static_cast<unsigned>(data[pixel / 4]) >> (6 - 2 * (pixel % 4))) & 3;
}

// Reads n bytes, at most 8, as a little-endian number, starting from the last: 0x34 0x12 gives
// 0x1234.
std::uint64_t le(const std::byte* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    }
    return v;
}

// The records of frames of `frame_bytes` bytes at `width`, pixel by pixel.
Buffer reference(const std::byte* data, std::size_t frame_bytes, std::size_t n_frames, std::uint64_t width,
                 std::uint64_t start, std::uint64_t interval, std::size_t n) {
    // n must be the number of codes 1 and 2 in these frames, because j is not checked against it
    // while records are written.
    Buffer out(n * k::record_size);
    std::size_t j = 0;
    for (std::size_t f = 0; f < n_frames; ++f) {
        const std::byte* frame = data + f * frame_bytes;
        // start and interval can be any 64-bit values, so this product may wrap modulo 2^64, and
        // the kernels have to wrap the same way.
        const std::uint64_t t = (start + f) * interval;
        for (std::uint64_t i = 0; i < 4 * static_cast<std::uint64_t>(frame_bytes); ++i) {
            const unsigned code = code_of(frame, i);
            if (code != 1 && code != 2) {
                continue;
            }
            const std::uint32_t pix = static_cast<std::uint32_t>(i);
            std::byte* r = out.data() + j++ * k::record_size;
            // Pixels run row by row without padding: at width 70, pixel 145 is x 5, y 2.
            const std::uint64_t x = pix % width, y = pix / width;
            for (int b = 0; b < 8; ++b) r[b] = static_cast<std::byte>(t >> (8 * b));
            for (int b = 0; b < 2; ++b) r[8 + b] = static_cast<std::byte>(x >> (8 * b));
            for (int b = 0; b < 2; ++b) r[10 + b] = static_cast<std::byte>(y >> (8 * b));
            r[12] = static_cast<std::byte>(code == 1 ? 1 : 0);
        }
    }
    return out;
}

}  // namespace

void fuzz_unpack(Case& c) {
    const std::uint64_t width = 1 + c.rng.below(c.rng.below(4) ? 70 : 5000);
    const std::uint64_t height = 1 + c.rng.below(70);
    // The division rounds down, so 5 by 3 pixels give 3 bytes, or 12 pixels, and the last row is
    // cut short. The width need not be a multiple of 4, so a row can start in the middle of a
    // byte.
    const std::size_t frame_bytes = static_cast<std::size_t>(width * height / 4);
    if (frame_bytes == 0) {
        return;
    }
    const std::size_t n_frames = 1 + c.rng.below(c.rng.below(2) ? 3 : 40);
    const std::size_t total = frame_bytes * n_frames;
    if (total > (std::size_t{1} << 18)) {
        return;
    }
    Buffer in = frames(c, total);
    const std::size_t n = k::count_active_pixels(in.data(), total);
    std::size_t want = 0;
    // Frames are whole bytes with no gap between them, so the run can be counted as one sequence
    // of pixels.
    for (std::uint64_t i = 0; i < 4 * static_cast<std::uint64_t>(total); ++i) {
        const unsigned code = code_of(in.data(), i);
        want += code == 1 || code == 2;
    }
    c.check(n == want, "count_active_pixels differs from the codes");
    const std::uint64_t start = c.rng.below(2) ? c.rng.below(100) : c.rng.next();
    const std::uint64_t interval = c.rng.below(2) ? c.rng.below(2000) : c.rng.next();
    Buffer expected = reference(in.data(), frame_bytes, n_frames, width, start, interval, n);

    // Both values of dense decode the same input and must match the same expected records, into
    // outputs with room for exactly n.
    for (const bool dense : {false, true}) {
        Buffer out(n * k::record_size);
        k::RecordSink sink{out.data(), n};
        c.check(k::decode_frames(in.data(), frame_bytes, n_frames, width, start, interval, sink, dense),
                "decode_frames refused its input");
        c.check(sink.written == n && std::memcmp(out.data(), expected.data(), out.n) == 0,
                "decode_frames records differ from the pixels");
        Buffer t(n * 8), x(n * 2), y(n * 2), p(n);
        k::ColumnSink cols{reinterpret_cast<std::uint64_t*>(t.data()), reinterpret_cast<std::uint16_t*>(x.data()),
                           reinterpret_cast<std::uint16_t*>(y.data()), reinterpret_cast<std::uint8_t*>(p.data()), n};
        k::decode_frames(in.data(), frame_bytes, n_frames, width, start, interval, cols, dense);
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* r = expected.data() + i * k::record_size;
            c.check(cols.t[i] == le(r, 8) && cols.x[i] == le(r + 8, 2) && cols.y[i] == le(r + 10, 2) &&
                        cols.p[i] == static_cast<std::uint8_t>(r[12]),
                    "decode_frames columns differ from the pixels");
        }
    }
    // The first frame alone, as unpack_frame decodes it, with one timestamp.
    const std::size_t n0 = k::count_active_pixels(in.data(), frame_bytes);
    // With a single frame, f stays 0, so an interval of 1 makes the timestamp equal to start.
    Buffer expected0 = reference(in.data(), frame_bytes, 1, width, start, 1, n0);
    Buffer one(n0 * k::record_size);
    k::RecordSink sink{one.data(), n0};
    c.check(k::decode_frame_u32_pixels(in.data(), frame_bytes, width, start, sink, c.rng.below(2)),
            "decode_frame_u32_pixels refused its input");
    c.check(sink.written == n0 && std::memcmp(one.data(), expected0.data(), one.n) == 0,
            "decode_frame_u32_pixels differs from the pixels");
    // The expected records go in once, standing for the outputs compared with them above.
    c.digest.add(expected.data(), expected.n);
    c.digest.add(one.data(), one.n);
}

}  // namespace harness
