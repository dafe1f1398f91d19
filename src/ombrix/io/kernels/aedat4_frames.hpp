// ombrix.io kernels: AEDAT 4.0 frame (FRME) and IMU (IMUS) packets, read with a check on every
// offset and length, and written in the layout of iniVation's writer.
//
// Pure C++ over bytes, as aedat4.hpp. The layouts, as seen in files that dv-processing 2.1.1
// (MonoCameraWriter.writeFrame / writeImu) wrote, and as the `aedat` package reads them:
// - FRME: one frame a packet, a table: 0 timestamp (int64), 1 begin and 2 end of the frame's
//   readout (int64; dv-processing leaves them out), 3 begin and 4 end of the exposure (int64;
//   it writes the timestamp and the timestamp plus the exposure), 5 format (int8: the OpenCV
//   type, 0 grey CV_8UC1, 16 BGR CV_8UC3, 24 BGRA CV_8UC4; absent for grey), 6 sizeX,
//   7 sizeY, 8 positionX, 9 positionY (int16), 10 pixels (a vector of bytes: the rows one
//   after the other, the channels of a pixel together, no padding), 11 exposure (int64, in
//   microseconds), 12 source (int8: the FrameSource, 1 for a camera's sensor).
// - IMUS: a table whose field 0 is a vector of tables: 0 timestamp (int64), 1 temperature
//   (float, °C), 2-4 accelerometer x, y, z (float, g), 5-7 gyroscope x, y, z (float, °/s),
//   8-10 magnetometer x, y, z (float, µT). A field left out is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aedat4.hpp"

namespace ombrix::kernels::aedat {

// The frame formats: OpenCV's type numbers.
inline constexpr std::int8_t frame_grey = 0, frame_bgr = 16, frame_bgra = 24;

// Channels of a frame format: 0 for a format this reader does not know.
inline unsigned frame_channels(std::int32_t format) noexcept {
    return format == frame_grey ? 1 : format == frame_bgr ? 3 : format == frame_bgra ? 4 : 0;
}

struct Frame {
    std::int64_t t = 0;
    std::int64_t begin = 0, end = 0;  // the readout
    std::int64_t exposure_begin = 0, exposure_end = 0;
    std::int64_t exposure = 0;
    std::int8_t format = frame_grey;
    std::int8_t source = 0;
    std::int16_t width = 0, height = 0, x = 0, y = 0;
    const std::byte* pixels = nullptr;  // width * height * channels bytes
};

enum class FrameResult : std::uint8_t { ok, damaged, other_type, unknown_format };

// Parses a FRME packet (decompressed content, size prefix included). The pixels must be
// exactly the frame's size; a frame of a format not listed above is `unknown_format`.
inline FrameResult parse_frame(const std::byte* p, std::size_t n, Frame& f) noexcept {
    Flat fb;
    Table t;
    const Root r = size_prefixed_root(p, n, "FRME", fb, t);
    if (r != Root::ok) {
        return r == Root::other_type ? FrameResult::other_type : FrameResult::damaged;
    }
    std::int8_t format = 0;
    std::int16_t sizes[4] = {0, 0, 0, 0};
    if (!i64_field(fb, t, 0, 0, f.t) || !i64_field(fb, t, 1, 0, f.begin) || !i64_field(fb, t, 2, 0, f.end) ||
        !i64_field(fb, t, 3, 0, f.exposure_begin) || !i64_field(fb, t, 4, 0, f.exposure_end) ||
        !i8_field(fb, t, 5, 0, format) || !i64_field(fb, t, 11, 0, f.exposure) || !i8_field(fb, t, 12, 0, f.source)) {
        return FrameResult::damaged;
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::size_t at;
        if (!field_at(fb, t, 6 + i, 2, at)) {
            return FrameResult::damaged;
        }
        sizes[i] = at ? load_i16(fb.p + at) : 0;
    }
    f.format = format;
    f.width = sizes[0];
    f.height = sizes[1];
    f.x = sizes[2];
    f.y = sizes[3];
    std::size_t data, count;
    if (!vector_field(fb, t, 10, 1, data, count)) {
        return FrameResult::damaged;
    }
    const unsigned channels = frame_channels(format);
    if (channels == 0) {
        return FrameResult::unknown_format;
    }
    if (f.width < 0 || f.height < 0 ||
        count != static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * channels) {
        return FrameResult::damaged;
    }
    f.pixels = p + data;
    return FrameResult::ok;
}

struct Imu {
    std::int64_t t;
    float temperature;
    float accelerometer[3];
    float gyroscope[3];
    float magnetometer[3];
};

inline float load_f32(const std::byte* p) noexcept {
    const std::uint32_t u = load_le32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline void store_f32(std::byte* p, float f) noexcept {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    store_le32(p, u);
}

// Decodes an IMUS packet into `out`; samples with a negative timestamp are dropped and
// counted in `negative`. On damage `out` is left as it was.
inline Root decode_imu(const std::byte* p, std::size_t n, std::vector<Imu>& out, std::uint64_t& negative) {
    Flat fb;
    Table t;
    const Root r = size_prefixed_root(p, n, "IMUS", fb, t);
    if (r != Root::ok) {
        return r;
    }
    std::size_t at, count;
    if (!vector_field(fb, t, 0, 4, at, count)) {
        return Root::damaged;
    }
    const std::size_t before = out.size();
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t tp;
        Table e;
        Imu s{};
        if (!follow(fb, at + 4 * i, tp) || !table_at(fb, tp, e) || !i64_field(fb, e, 0, 0, s.t)) {
            out.resize(before);
            return Root::damaged;
        }
        float* const values[10] = {&s.temperature,     &s.accelerometer[0], &s.accelerometer[1], &s.accelerometer[2],
                                   &s.gyroscope[0],    &s.gyroscope[1],     &s.gyroscope[2],     &s.magnetometer[0],
                                   &s.magnetometer[1], &s.magnetometer[2]};
        for (unsigned k = 0; k < 10; ++k) {
            std::size_t v;
            if (!field_at(fb, e, 1 + k, 4, v)) {
                out.resize(before);
                return Root::damaged;
            }
            *values[k] = v ? load_f32(fb.p + v) : 0.0f;
        }
        if (s.t < 0) {
            ++dropped;
            continue;
        }
        out.push_back(s);
    }
    negative += dropped;
    return Root::ok;
}

// The FRME packet's content for one frame (`f.pixels`: width * height * channels bytes).
inline std::string build_frame(const Frame& f) {
    const std::size_t bytes = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) *
                              frame_channels(f.format);
    // 0 prefix, 4 root, 8 "FRME", 12 padding, 16 vtable (30 bytes), 48 the table (56 bytes:
    // soffset; 7 source, 6 format; 8 sizeX, 10 sizeY, 12 positionX, 14 positionY; 16 pixels;
    // 20 padding; 24 timestamp, 32 exposure begin, 40 exposure end, 48 exposure), 104 the
    // pixels' length, 108 the pixels.
    constexpr std::size_t vt = 16, table = 48, vec = 104;
    std::string b(vec + 4 + bytes, '\0');
    while (b.size() % 4) {
        b.push_back('\0');
    }
    auto* p = reinterpret_cast<std::byte*>(b.data());
    store_le32(p, static_cast<std::uint32_t>(b.size() - 4));
    store_le32(p + 4, static_cast<std::uint32_t>(table - 4));
    std::memcpy(p + 8, "FRME", 4);
    const std::uint16_t fields[] = {30, 56, 24, 0, 0, 32, 40, 6, 8, 10, 12, 14, 16, 48, 7};
    for (std::size_t i = 0; i < 15; ++i) {
        store_le16(p + vt + 2 * i, fields[i]);
    }
    store_le32(p + table, static_cast<std::uint32_t>(table - vt));
    p[table + 6] = static_cast<std::byte>(f.format);
    p[table + 7] = static_cast<std::byte>(f.source);
    store_le16(p + table + 8, static_cast<std::uint16_t>(f.width));
    store_le16(p + table + 10, static_cast<std::uint16_t>(f.height));
    store_le16(p + table + 12, static_cast<std::uint16_t>(f.x));
    store_le16(p + table + 14, static_cast<std::uint16_t>(f.y));
    store_le32(p + table + 16, static_cast<std::uint32_t>(vec - (table + 16)));
    store_le64(p + table + 24, static_cast<std::uint64_t>(f.t));
    store_le64(p + table + 32, static_cast<std::uint64_t>(f.exposure_begin));
    store_le64(p + table + 40, static_cast<std::uint64_t>(f.exposure_end));
    store_le64(p + table + 48, static_cast<std::uint64_t>(f.exposure));
    store_le32(p + vec, static_cast<std::uint32_t>(bytes));
    if (bytes) {
        std::memcpy(p + vec + 4, f.pixels, bytes);
    }
    return b;
}

// The IMUS packet's content for `n` samples: tables of 52 bytes 56 apart at 4 mod 8
// (soffset, ten floats at 4..40, the timestamp at 44: 8-aligned).
inline std::string build_imu(const Imu* s, std::size_t n) {
    static constexpr std::uint16_t vtable[] = {26, 52, 44, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40};
    return build_table_vector({"IMUS", 0, vtable, 13, 28, 56}, n, [s](std::byte* t, std::size_t i) {
        const float values[10] = {s[i].temperature,      s[i].accelerometer[0], s[i].accelerometer[1],
                                  s[i].accelerometer[2], s[i].gyroscope[0],     s[i].gyroscope[1],
                                  s[i].gyroscope[2],     s[i].magnetometer[0],  s[i].magnetometer[1],
                                  s[i].magnetometer[2]};
        for (unsigned k = 0; k < 10; ++k) {
            store_f32(t + 4 + 4 * k, values[k]);
        }
        store_le64(t + 44, static_cast<std::uint64_t>(s[i].t));
    });
}

}  // namespace ombrix::kernels::aedat
