// ombrix.io kernels: AEDAT 4.0 (iniVation) FlatBuffers, read with a check on every offset and
// length, and written in the layout iniVation's own writer uses.
//
// Pure C++ over bytes: no Python, no NumPy. The file side (blocks, decompression, arrays) lives
// in aedat/; everything here is a function of a byte range, so it can be fuzzed.
//
// The layout, as checked against files that dv-processing 2.1.1 (MonoCameraWriter) wrote with
// every compression (NONE, LZ4, LZ4_HIGH, ZSTD, ZSTD_HIGH), with events of two streams,
// triggers, frames and IMU samples, and against what the `aedat` package and faery read from
// the files this writer makes:
// - The file starts with "#!AER-DAT4.0\r\n", then the IOHeader as a size-prefixed FlatBuffer
//   (a little-endian u32 length, then that many bytes), file identifier "IOHE", never
//   compressed. Its fields: 0 compression (int32: NONE 0, LZ4 1, LZ4_HIGH 2, ZSTD 3,
//   ZSTD_HIGH 4), 1 dataTablePosition (int64, -1 when absent), 2 infoNode (a string: an XML
//   document with one <node name="ID"> per stream under "outInfo", holding the attributes
//   typeIdentifier, originalOutputName, compression, and a child node "info" with sizeX and
//   sizeY for events and frames).
// - Then packets: an 8-byte header (int32 stream id, int32 content size) and the content. With
//   compression the content is one LZ4 or Zstandard frame (LZ4 frames carry no content size;
//   Zstandard frames do); decompressed it is a size-prefixed FlatBuffer whose identifier names
//   the type: EVTS events, TRIG triggers, FRME frames, IMUS IMU samples.
// - EVTS: a table whose field 0 is a vector of 16-byte structs {int64 timestamp; int16 x;
//   int16 y; bool polarity; 3 bytes padding}; the vector data starts 8-aligned.
// - TRIG: a table whose field 0 is a vector of tables (not structs): field 0 timestamp
//   (int64), field 1 type (int8; absent for type 0, TIMESTAMP_RESET).
// - The FileDataTable ("FTAB"): at dataTablePosition, to the end of the file. With
//   compression the whole size-prefixed buffer is one compressed frame (with no length before
//   it). Field 0 is a vector of tables: 0 ByteOffset (int64: the position of the packet's
//   content, i.e. 8 past its header), 1 PacketInfo (a struct {int32 stream id; int32 size}:
//   the packet header), 2 NumElements (int64), 3 TimestampStart, 4 TimestampEnd (int64, the
//   first and last timestamp of the packet).
// - Timestamps are Unix time in microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"

namespace ombrix::kernels::aedat {

inline constexpr char version_line[] = "#!AER-DAT4.0\r\n";
inline constexpr std::size_t version_size = 14;
inline constexpr std::size_t packet_header_size = 8;
inline constexpr std::size_t event_element_size = 16;
// FlatBuffers address at most 2 GiB; no length or size of the format may exceed this.
inline constexpr std::uint64_t flatbuffer_limit = 0x7FFFFFFF;

enum class Compression : std::int32_t { none = 0, lz4 = 1, lz4_high = 2, zstd = 3, zstd_high = 4 };

inline const char* compression_name(Compression c) noexcept {
    switch (c) {
        case Compression::none: return "NONE";
        case Compression::lz4: return "LZ4";
        case Compression::lz4_high: return "LZ4_HIGH";
        case Compression::zstd: return "ZSTD";
        case Compression::zstd_high: return "ZSTD_HIGH";
    }
    return "NONE";
}

inline std::int32_t load_i32(const std::byte* p) noexcept { return static_cast<std::int32_t>(load_le32(p)); }
inline std::int64_t load_i64(const std::byte* p) noexcept { return static_cast<std::int64_t>(load_le64(p)); }
inline std::int16_t load_i16(const std::byte* p) noexcept { return static_cast<std::int16_t>(load_le16(p)); }

// ---------------------------------------------------------------------------------------------
// Checked FlatBuffer access. Every position is an index into [0, n) of one buffer; every step
// checks that what it reads lies inside it, so a hostile buffer can only fail the check.

struct Flat {
    const std::byte* p = nullptr;
    std::size_t n = 0;

    bool has(std::size_t at, std::size_t len) const noexcept { return at <= n && len <= n - at; }
};

struct Table {
    std::size_t pos = 0;    // the table's start (its soffset to the vtable)
    std::size_t vt = 0;     // the vtable's start
    std::size_t vsize = 0;  // bytes of the vtable
    std::size_t tsize = 0;  // bytes of the table
};

// The table at `pos`: its soffset must lead to a vtable inside the buffer whose sizes are
// sane and whose table lies inside the buffer too.
inline bool table_at(const Flat& b, std::size_t pos, Table& t) noexcept {
    if (!b.has(pos, 4)) {
        return false;
    }
    const std::int64_t vt = static_cast<std::int64_t>(pos) - load_i32(b.p + pos);
    if (vt < 0 || !b.has(static_cast<std::size_t>(vt), 4)) {
        return false;
    }
    t.pos = pos;
    t.vt = static_cast<std::size_t>(vt);
    t.vsize = load_le16(b.p + t.vt);
    t.tsize = load_le16(b.p + t.vt + 2);
    return t.vsize >= 4 && (t.vsize & 1) == 0 && b.has(t.vt, t.vsize) && t.tsize >= 4 && b.has(pos, t.tsize);
}

// Where field `i` of `width` bytes lies: `at` is 0 when the field is absent (its default
// applies). False when the field would reach past its table.
inline bool field_at(const Flat& b, const Table& t, unsigned i, std::size_t width, std::size_t& at) noexcept {
    at = 0;
    const std::size_t slot = 4 + 2 * std::size_t{i};
    if (slot + 2 > t.vsize) {
        return true;
    }
    const std::size_t off = load_le16(b.p + t.vt + slot);
    if (off == 0) {
        return true;
    }
    if (off < 4 || off > t.tsize || width > t.tsize - off) {
        return false;
    }
    at = t.pos + off;
    return true;
}

// Follows the unsigned offset stored at `at` (relative to `at`).
inline bool follow(const Flat& b, std::size_t at, std::size_t& to) noexcept {
    if (!b.has(at, 4)) {
        return false;
    }
    const std::uint64_t target = std::uint64_t{at} + load_le32(b.p + at);
    if (target >= b.n) {
        return false;
    }
    to = static_cast<std::size_t>(target);
    return true;
}

// The vector that field `i` points to: its data start and element count, the elements of
// `elem` bytes all inside the buffer. An absent field is an empty vector.
inline bool vector_field(const Flat& b, const Table& t, unsigned i, std::size_t elem, std::size_t& data,
                         std::size_t& count) noexcept {
    std::size_t at;
    data = count = 0;
    if (!field_at(b, t, i, 4, at)) {
        return false;
    }
    if (at == 0) {
        return true;
    }
    std::size_t v;
    if (!follow(b, at, v) || !b.has(v, 4)) {
        return false;
    }
    const std::uint64_t len = load_le32(b.p + v);
    if (elem && len > (b.n - v - 4) / elem) {
        return false;
    }
    data = v + 4;
    count = static_cast<std::size_t>(len);
    return true;
}

// The string that field `i` points to (its bytes, without the NUL).
inline bool string_field(const Flat& b, const Table& t, unsigned i, std::string_view& out) noexcept {
    std::size_t data, count;
    if (!vector_field(b, t, i, 1, data, count)) {
        return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(b.p + data), count);
    return true;
}

// Scalars of a field, or `fallback` when absent; false when the field is out of its table.
inline bool i64_field(const Flat& b, const Table& t, unsigned i, std::int64_t fallback, std::int64_t& out) noexcept {
    std::size_t at;
    if (!field_at(b, t, i, 8, at)) {
        return false;
    }
    out = at ? load_i64(b.p + at) : fallback;
    return true;
}
inline bool i32_field(const Flat& b, const Table& t, unsigned i, std::int32_t fallback, std::int32_t& out) noexcept {
    std::size_t at;
    if (!field_at(b, t, i, 4, at)) {
        return false;
    }
    out = at ? load_i32(b.p + at) : fallback;
    return true;
}
inline bool i8_field(const Flat& b, const Table& t, unsigned i, std::int8_t fallback, std::int8_t& out) noexcept {
    std::size_t at;
    if (!field_at(b, t, i, 1, at)) {
        return false;
    }
    out = at ? static_cast<std::int8_t>(std::to_integer<std::uint8_t>(b.p[at])) : fallback;
    return true;
}

// The FlatBuffer of a size-prefixed buffer (`p`, `n` with the prefix) and its root table. The
// prefix must not claim more than the bytes there are (trailing bytes are allowed). With
// `ident`, the 4-byte file identifier must equal it.
enum class Root : std::uint8_t { ok, damaged, other_type };

inline Root size_prefixed_root(const std::byte* p, std::size_t n, const char* ident, Flat& fb, Table& root) noexcept {
    if (n < 4) {
        return Root::damaged;
    }
    const std::uint64_t size = load_le32(p);
    if (size > n - 4 || size < 8) {
        return Root::damaged;
    }
    // Offsets are relative to the FlatBuffer, which starts after the prefix; positions here
    // count from the prefix, so the alignment the writer gave (from the prefix) is kept.
    fb = Flat{p, static_cast<std::size_t>(size) + 4};
    std::size_t at;
    if (!follow(fb, 4, at) || !table_at(fb, at, root)) {
        return Root::damaged;
    }
    if (ident && std::memcmp(p + 8, ident, 4) != 0) {
        return Root::other_type;
    }
    return Root::ok;
}

// ---------------------------------------------------------------------------------------------
// The IOHeader

struct Header {
    Compression compression = Compression::none;
    std::int64_t table_position = -1;
    std::string_view info;  // the info node's XML, inside the header buffer
};

// Parses the IOHeader FlatBuffer (`p`, `n`: the size prefix and its bytes).
inline bool parse_header(const std::byte* p, std::size_t n, Header& h) noexcept {
    Flat fb;
    Table t;
    if (size_prefixed_root(p, n, "IOHE", fb, t) != Root::ok) {
        return false;
    }
    std::int32_t c;
    if (!i32_field(fb, t, 0, 0, c) || c < 0 || c > 4 || !i64_field(fb, t, 1, -1, h.table_position) ||
        !string_field(fb, t, 2, h.info)) {
        return false;
    }
    h.compression = static_cast<Compression>(c);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The info node: the streams it declares

struct Stream {
    std::int64_t id = -1;
    std::string type;  // "EVTS", "TRIG", "FRME", "IMUS", ...
    std::string name;  // originalOutputName
    std::string source;
    std::int64_t width = -1;  // sizeX / sizeY, when the stream has them
    std::int64_t height = -1;
};

namespace detail {

inline std::string_view attr_value(std::string_view body, std::string_view key) noexcept {
    // <attr key="KEY" type="...">VALUE</attr>
    const std::string needle = std::string("key=\"") + std::string(key) + "\"";
    const std::size_t k = body.find(needle);
    if (k == std::string_view::npos) {
        return {};
    }
    const std::size_t gt = body.find('>', k);
    if (gt == std::string_view::npos) {
        return {};
    }
    const std::size_t end = body.find("</attr>", gt);
    if (end == std::string_view::npos) {
        return {};
    }
    return body.substr(gt + 1, end - gt - 1);
}

inline bool parse_int(std::string_view s, std::int64_t& out) noexcept {
    if (s.empty() || s.size() > 12) {
        return false;
    }
    std::int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
}

// The XML text with the five predefined entities replaced.
inline std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            static constexpr std::pair<std::string_view, char> ents[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool done = false;
            for (const auto& [e, ch] : ents) {
                if (s.substr(i, e.size()) == e) {
                    out.push_back(ch);
                    i += e.size() - 1;
                    done = true;
                    break;
                }
            }
            if (done) {
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace detail

// The streams of the info node: each `<node name="ID" path=".../outInfo/ID/">` with its
// attributes (the text up to the next stream's node). The path's prefix is the recording
// module's: "/outInfo/" from iniVation's writer, "/mainloop/Recorder/outInfo/" from DV's
// recorder (as faery writes it). Streams whose name is not a number are passed over; an info
// node that is not this XML gives no streams.
inline std::vector<Stream> parse_streams(std::string_view xml) {
    std::vector<Stream> out;
    constexpr std::string_view marker = "outInfo/";
    std::size_t at = xml.find(marker);
    while (at != std::string_view::npos) {
        const std::size_t id_start = at + marker.size();
        const std::size_t id_end = xml.find('/', id_start);
        if (id_end == std::string_view::npos) {
            break;
        }
        const std::string_view id_text = xml.substr(id_start, id_end - id_start);
        std::int64_t id;
        if (!detail::parse_int(id_text, id)) {
            at = xml.find(marker, id_start);  // the "outInfo" node itself, or not a stream
            continue;
        }
        std::size_t next = xml.find(marker, id_end);
        // The stream's own "info" child node has a path "/outInfo/ID/info/": part of it.
        while (next != std::string_view::npos) {
            const std::size_t s = next + marker.size();
            const std::size_t e = xml.find('/', s);
            if (e == std::string_view::npos || xml.substr(s, e - s) != id_text) {
                break;
            }
            next = xml.find(marker, e);
        }
        const std::string_view body = xml.substr(id_end, next == std::string_view::npos ? xml.npos : next - id_end);
        Stream st;
        st.id = id;
        {
            st.type = detail::unescape(detail::attr_value(body, "typeIdentifier"));
            st.name = detail::unescape(detail::attr_value(body, "originalOutputName"));
            st.source = detail::unescape(detail::attr_value(body, "source"));
            std::int64_t v;
            if (detail::parse_int(detail::attr_value(body, "sizeX"), v) && v > 0) {
                st.width = v;
            }
            if (detail::parse_int(detail::attr_value(body, "sizeY"), v) && v > 0) {
                st.height = v;
            }
            out.push_back(std::move(st));
        }
        at = next;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Packets

// One packet as the walker or the data table gives it.
struct PacketRef {
    std::uint64_t offset = 0;  // of its content (8 past its header)
    std::int32_t stream = 0;
    std::uint32_t size = 0;
    std::int64_t elements = -1;  // from the data table, -1 when unknown
    std::int64_t first = 0;      // first and last timestamp, from the data table
    std::int64_t last = 0;
    bool timed = false;  // first and last are known
};

// Reads the 8-byte packet header at `p`. False when the content size is absurd.
inline bool packet_header(const std::byte* p, std::int32_t& stream, std::uint32_t& size) noexcept {
    stream = load_i32(p);
    size = load_le32(p + 4);
    return size <= flatbuffer_limit;
}

// Walks packet headers in the bytes [p, p + n) that start at file offset `base`, appending
// whole packets to `out` and stopping before the first one that does not fit. Returns the
// bytes walked (the start of the first packet not taken).
inline std::size_t walk_packets(const std::byte* p, std::size_t n, std::uint64_t base, std::vector<PacketRef>& out,
                                bool& bad) {
    std::size_t at = 0;
    bad = false;
    while (n - at >= packet_header_size) {
        PacketRef r;
        if (!packet_header(p + at, r.stream, r.size)) {
            bad = true;
            break;
        }
        if (n - at - packet_header_size < r.size) {
            break;
        }
        r.offset = base + at + packet_header_size;
        out.push_back(r);
        at += packet_header_size + r.size;
    }
    return at;
}

// ---------------------------------------------------------------------------------------------
// Event and trigger packets

// What decoding dropped, and why.
struct Counts {
    std::uint64_t negative_time = 0;  // events with a timestamp below zero
    std::uint64_t out_of_bounds = 0;  // events with x or y outside the sensor (or negative)
    std::uint64_t trigger_negative_time = 0;
};

// The elements of an EVTS packet (`p`, `n`: decompressed content, size prefix included):
// where its 16-byte structs start and how many there are.
inline Root event_elements(const std::byte* p, std::size_t n, const std::byte*& data, std::size_t& count) noexcept {
    Flat fb;
    Table t;
    const Root r = size_prefixed_root(p, n, "EVTS", fb, t);
    if (r != Root::ok) {
        return r;
    }
    std::size_t at;
    if (!vector_field(fb, t, 0, event_element_size, at, count)) {
        return Root::damaged;
    }
    data = p + at;
    return Root::ok;
}

// Decodes `count` event structs at `el` into packed records at `out` (room for `count`),
// keeping those with t >= 0, 0 <= x < width and 0 <= y < height (a bound below 1 means none:
// x and y then need only fit the record's 16 bits, which the format's int16 always do when
// they are not negative), and those with `from` <= t <= `until` (both inclusive, so that the
// largest time can be read). Returns the records written.
inline std::size_t decode_events(const std::byte* el, std::size_t count, std::int64_t width, std::int64_t height,
                                 std::int64_t from, std::int64_t until, std::byte* out, Counts& c) noexcept {
    const std::uint32_t w = width > 0 ? static_cast<std::uint32_t>(width) : 0x8000;
    const std::uint32_t h = height > 0 ? static_cast<std::uint32_t>(height) : 0x8000;
    std::byte* q = out;
    std::uint64_t neg = 0, oob = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* e = el + i * event_element_size;
        const std::int64_t t = load_i64(e);
        const std::uint32_t xy = load_le32(e + 8);
        // As unsigned, a negative int16 is 0x8000 or more: past every bound.
        const std::uint32_t x = xy & 0xFFFF;
        const std::uint32_t y = xy >> 16;
        const bool keep_t = t >= 0;
        const bool keep_xy = x < w && y < h;
        neg += !keep_t;
        oob += keep_t && !keep_xy;
        if (keep_t && keep_xy && t >= from && t <= until) {
            store_le64(q, static_cast<std::uint64_t>(t));
            store_le32(q + 8, xy);
            q[12] = static_cast<std::byte>(std::to_integer<std::uint8_t>(e[12]) != 0);
            q += record_size;
        }
    }
    c.negative_time += neg;
    c.out_of_bounds += oob;
    return static_cast<std::size_t>(q - out) / record_size;
}

// The first and last timestamp of an event packet's elements (for seeking without a data
// table): false when it has none.
inline bool event_time_span(const std::byte* el, std::size_t count, std::int64_t& first, std::int64_t& last) noexcept {
    if (count == 0) {
        return false;
    }
    first = load_i64(el);
    last = load_i64(el + (count - 1) * event_element_size);
    return true;
}

struct Trigger {
    std::uint64_t t;
    std::uint8_t id;
    std::uint8_t p;
};

// The trigger types whose level is high after them (rising edges), for the record's p.
inline std::uint8_t trigger_level(std::int8_t type) noexcept { return type == 1 || type == 4 ? 1 : 0; }

// Decodes a TRIG packet (decompressed content, size prefix included) into `out`: id is the
// trigger type, p is 1 after a rising edge (external signal or generator), else 0.
// Triggers with a negative timestamp are dropped and counted.
inline Root decode_triggers(const std::byte* p, std::size_t n, std::vector<Trigger>& out, Counts& c) {
    Flat fb;
    Table t;
    const Root r = size_prefixed_root(p, n, "TRIG", fb, t);
    if (r != Root::ok) {
        return r;
    }
    std::size_t at, count;
    if (!vector_field(fb, t, 0, 4, at, count)) {
        return Root::damaged;
    }
    const std::size_t before = out.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t tp;
        Table tt;
        std::int64_t ts;
        std::int8_t type;
        if (!follow(fb, at + 4 * i, tp) || !table_at(fb, tp, tt) || !i64_field(fb, tt, 0, 0, ts) ||
            !i8_field(fb, tt, 1, 0, type)) {
            out.resize(before);
            return Root::damaged;
        }
        if (ts < 0) {
            ++c.trigger_negative_time;
            continue;
        }
        out.push_back(Trigger{static_cast<std::uint64_t>(ts), static_cast<std::uint8_t>(type), trigger_level(type)});
    }
    return Root::ok;
}

// ---------------------------------------------------------------------------------------------
// The FileDataTable

// Parses a FileDataTable (decompressed, size prefix included) into packet references.
inline bool parse_table(const std::byte* p, std::size_t n, std::vector<PacketRef>& out) {
    Flat fb;
    Table t;
    if (size_prefixed_root(p, n, "FTAB", fb, t) != Root::ok) {
        return false;
    }
    std::size_t at, count;
    if (!vector_field(fb, t, 0, 4, at, count)) {
        return false;
    }
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t tp, info;
        Table e;
        PacketRef r;
        std::int64_t offset;
        if (!follow(fb, at + 4 * i, tp) || !table_at(fb, tp, e) || !i64_field(fb, e, 0, -1, offset) ||
            !field_at(fb, e, 1, 8, info) || info == 0 || !i64_field(fb, e, 2, -1, r.elements) ||
            !i64_field(fb, e, 3, 0, r.first) || !i64_field(fb, e, 4, 0, r.last)) {
            return false;
        }
        if (offset < static_cast<std::int64_t>(packet_header_size)) {
            return false;
        }
        r.offset = static_cast<std::uint64_t>(offset);
        if (!packet_header(fb.p + info, r.stream, r.size)) {
            return false;
        }
        r.timed = true;
        out.push_back(r);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing: FlatBuffers in the layout of iniVation's writer (alignment included: 8-byte
// values at positions that are multiples of 8 from the start of the size prefix)

// The IOHeader, size prefix included. The dataTablePosition lies at `table_field` bytes
// from its start, to be overwritten when the file is complete.
inline constexpr std::size_t header_table_field = 40;

inline std::string build_header(Compression c, std::int64_t table_position, std::string_view info) {
    std::string b(52, '\0');
    auto* p = reinterpret_cast<std::byte*>(b.data());
    store_le32(p + 4, 24);  // root: the table at 28 (24 past the offset's own place)
    std::memcpy(p + 8, "IOHE", 4);
    // vtable at 18: 10 bytes, table of 20 bytes, fields at 4, 12, 8
    store_le16(p + 18, 10);
    store_le16(p + 20, 20);
    store_le16(p + 22, 4);
    store_le16(p + 24, 12);
    store_le16(p + 26, 8);
    store_le32(p + 28, 10);  // soffset: 28 - 18
    store_le32(p + 32, static_cast<std::uint32_t>(c));
    store_le32(p + 36, 12);  // the string at 48
    store_le64(p + 40, static_cast<std::uint64_t>(table_position));
    store_le32(p + 48, static_cast<std::uint32_t>(info.size()));
    b.append(info);
    b.push_back('\0');
    while (b.size() % 4) {
        b.push_back('\0');
    }
    store_le32(reinterpret_cast<std::byte*>(b.data()), static_cast<std::uint32_t>(b.size() - 4));
    return b;
}

// Events a packet holds at most: its content, 16 bytes an event, stays well under the
// FlatBuffer limit (compressed too: LZ4 and Zstandard add a fraction of a percent at worst).
inline constexpr std::size_t max_packet_events = std::size_t{1} << 26;

// Where the packet that starts at record `i` of the `n` time-ordered records at `rec` ends:
// after `count` records (`duration` 0), or before the first record at or after its first
// record's time plus `duration`; never after `cap` records (at least 1). `i` when the packet
// is not complete within the records and `last` is false: its records wait for more.
inline std::size_t packet_end(const std::byte* rec, std::size_t i, std::size_t n, std::uint64_t duration,
                              std::size_t cap, bool last) noexcept {
    const std::size_t limit = n - i < cap ? n : i + cap;
    std::size_t j = limit;
    if (duration > 0) {
        // Times are below 2^63 (the writer checks them): the sum cannot wrap.
        const std::uint64_t end = load_le64(rec + i * record_size) + duration;
        j = i + 1;
        while (j < limit && load_le64(rec + j * record_size) < end) {
            ++j;
        }
    }
    if (j == n && j - i < cap && !last) {
        return i;
    }
    return j;
}

// Bytes of an EVTS packet's content for `n` events.
inline std::size_t events_content_size(std::size_t n) noexcept { return 32 + event_element_size * n; }

// Writes an EVTS packet's content for `n` records at `rec` into `out` (events_content_size(n)
// bytes).
inline void build_events(const std::byte* rec, std::size_t n, std::byte* out) noexcept {
    std::memset(out, 0, 32);
    store_le32(out, static_cast<std::uint32_t>(events_content_size(n) - 4));
    store_le32(out + 4, 16);  // root: the table at 20
    std::memcpy(out + 8, "EVTS", 4);
    store_le16(out + 14, 6);  // vtable: 6 bytes, table of 8, field 0 at 4
    store_le16(out + 16, 8);
    store_le16(out + 18, 4);
    store_le32(out + 20, 6);  // soffset: 20 - 14
    store_le32(out + 24, 4);  // the vector at 28
    store_le32(out + 28, static_cast<std::uint32_t>(n));
    std::byte* e = out + 32;
    for (std::size_t i = 0; i < n; ++i, rec += record_size, e += event_element_size) {
        std::memcpy(e, rec, 8);                       // t: u64 written as int64 (checked below 2^63)
        std::memcpy(e + 8, rec + 8, 4);               // x, y
        store_le32(e + 12, rec[12] != std::byte{0});  // polarity and the padding
    }
}

// A FlatBuffer whose root table holds one vector of tables of a shape (TRIG, IMUS, FTAB), in
// the layout of iniVation's writer: the size prefix, the root offset and the identifier, `lead`
// bytes of padding (0 or 4), the root's vtable and table, the vector of offsets, then (at a
// multiple of 8) the elements' shared vtable and, `gap` bytes after it, the tables `stride`
// bytes apart (the gap puts their 8-byte fields at multiples of 8).
struct TableVector {
    const char* ident;            // the 4-byte file identifier
    std::size_t lead;             // padding before the root's vtable
    const std::uint16_t* vtable;  // the elements' vtable: its size, the table's size, the fields
    std::size_t vtable_entries;
    std::size_t gap, stride;
};

// The buffer of `n` tables of the layout; `fill(p, i)` writes the fields of table `i` at `p`
// (its soffset written before).
template <class Fill>
inline std::string build_table_vector(const TableVector& l, std::size_t n, Fill&& fill) {
    const std::size_t vec = 28 + l.lead;  // the vector's length, its offsets after it
    const std::size_t vt = (vec + 4 + 4 * n + 7) & ~std::size_t{7};
    const std::size_t first = vt + l.gap;
    std::string b(first + l.stride * n, '\0');
    auto* p = reinterpret_cast<std::byte*>(b.data());
    store_le32(p, static_cast<std::uint32_t>(b.size() - 4));
    store_le32(p + 4, static_cast<std::uint32_t>(16 + l.lead));  // root: the table at 20 + lead
    std::memcpy(p + 8, l.ident, 4);
    store_le16(p + 14 + l.lead, 6);  // the root's vtable: 6 bytes, table of 8, field 0 at 4
    store_le16(p + 16 + l.lead, 8);
    store_le16(p + 18 + l.lead, 4);
    store_le32(p + 20 + l.lead, 6);  // soffset: to the vtable 6 bytes before
    store_le32(p + 24 + l.lead, 4);  // the vector just after
    store_le32(p + vec, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < l.vtable_entries; ++i) {
        store_le16(p + vt + 2 * i, l.vtable[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = first + l.stride * i;
        const std::size_t slot = vec + 4 + 4 * i;
        store_le32(p + slot, static_cast<std::uint32_t>(at - slot));
        store_le32(p + at, static_cast<std::uint32_t>(at - vt));
        fill(p + at, i);
    }
    return b;
}

// The TRIG packet's content for the triggers: tables of 16 bytes, the type at 7 and the
// timestamp at 8.
inline std::string build_triggers(const Trigger* tr, std::size_t n) {
    static constexpr std::uint16_t vtable[] = {8, 16, 8, 7};
    return build_table_vector({"TRIG", 4, vtable, 4, 8, 16}, n, [tr](std::byte* t, std::size_t i) {
        t[7] = static_cast<std::byte>(tr[i].id);
        store_le64(t + 8, tr[i].t);
    });
}

// The FileDataTable for the packets written, size prefix included: tables of 44 bytes 48
// apart (at 4 mod 8, their 8-byte fields at 12, 20, 28, 36 then 8-aligned).
inline std::string build_table(const std::vector<PacketRef>& packets) {
    static constexpr std::uint16_t vtable[] = {14, 44, 12, 4, 20, 28, 36};
    const PacketRef* r = packets.data();
    return build_table_vector({"FTAB", 0, vtable, 7, 20, 48}, packets.size(), [r](std::byte* t, std::size_t i) {
        store_le32(t + 4, static_cast<std::uint32_t>(r[i].stream));
        store_le32(t + 8, r[i].size);
        store_le64(t + 12, r[i].offset);
        store_le64(t + 20, static_cast<std::uint64_t>(r[i].elements));
        store_le64(t + 28, static_cast<std::uint64_t>(r[i].first));
        store_le64(t + 36, static_cast<std::uint64_t>(r[i].last));
    });
}

// XML text with &, <, > and " escaped.
inline std::string xml_escape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(ch);
        }
    }
    return out;
}

// The info node for an event stream (id 0, "events") and a trigger stream (id 1,
// "triggers"), and where written a frame stream (id 2, "frames", of `frame_width` by
// `frame_height`: 0 for none) and an IMU stream (id 3, "imu"), as iniVation's writer lays it
// out.
inline std::string build_info(Compression c, std::int64_t width, std::int64_t height, std::string_view source,
                              std::int64_t frame_width = 0, std::int64_t frame_height = 0, bool imu = false) {
    const std::string comp = compression_name(c);
    const std::string src = xml_escape(source);
    auto stream = [&](int id, const char* name, const char* type, bool sized, std::int64_t width, std::int64_t height) {
        const std::string i = std::to_string(id);
        std::string s = "        <node name=\"" + i + "\" path=\"/outInfo/" + i + "/\">\n";
        s += "            <attr key=\"compression\" type=\"string\">" + comp + "</attr>\n";
        s += "            <attr key=\"originalModuleName\" type=\"string\">ombrix</attr>\n";
        s += std::string("            <attr key=\"originalOutputName\" type=\"string\">") + name + "</attr>\n";
        s += "            <attr key=\"typeDescription\" type=\"string\">Custom data type output.</attr>\n";
        s += std::string("            <attr key=\"typeIdentifier\" type=\"string\">") + type + "</attr>\n";
        s += "            <node name=\"info\" path=\"/outInfo/" + i + "/info/\">\n";
        if (sized) {
            s += "                <attr key=\"sizeX\" type=\"int\">" + std::to_string(width) + "</attr>\n";
            s += "                <attr key=\"sizeY\" type=\"int\">" + std::to_string(height) + "</attr>\n";
        }
        s += "                <attr key=\"source\" type=\"string\">" + src + "</attr>\n";
        s += "            </node>\n        </node>\n";
        return s;
    };
    std::string x = "<dv version=\"2.0\">\n    <node name=\"outInfo\" path=\"/outInfo/\">\n";
    x += stream(0, "events", "EVTS", true, width, height);
    x += stream(1, "triggers", "TRIG", false, 0, 0);
    if (frame_width > 0 && frame_height > 0) {
        x += stream(2, "frames", "FRME", true, frame_width, frame_height);
    }
    if (imu) {
        x += stream(3, "imu", "IMUS", false, 0, 0);
    }
    x += "    </node>\n</dv>\n";
    return x;
}

}  // namespace ombrix::kernels::aedat
