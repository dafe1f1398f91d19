// The AEDAT 4.0 FlatBuffer kernels: packets the encoder builds parse back to the records,
// triggers and table entries they came from (checked against a plain formulation of the
// keep rule), and the same packets with flipped bytes, cut short or with random lengths are
// parsed in buffers of exactly their size, so any read outside them is AddressSanitizer's.
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "kernels/aedat4.hpp"
#include "kernels/aedat4_frames.hpp"

namespace ae = ombrix::kernels::aedat;

namespace harness {
namespace {

// Returns a heap copy of exactly n bytes, so a parser reading one byte past a shortened packet
// lands outside the allocation. Taking the bytes from a longer packet with a smaller n is how the
// callers cut one short.
Buffer copy_of(const std::byte* p, std::size_t n) {
    Buffer b(n);
    // With n zero the source is not touched, and the result still has an address because Buffer
    // allocates one byte.
    if (n) {
        std::memcpy(b.data(), p, n);
    }
    return b;
}

// Overwrites one to four bytes in place and leaves the length alone. Positions may repeat and a
// random byte may equal the old one, so a damaged copy can still be a valid packet; callers must
// therefore accept success as well as failure.
void damage(Case& c, Buffer& b) {
    if (b.n == 0) {
        return;
    }
    const std::size_t flips = 1 + c.rng.below(4);
    for (std::size_t i = 0; i < flips; ++i) {
        // Mostly the first bytes (prefix, root, vtables, offsets), sometimes anywhere.
        const std::size_t at = c.rng.below(2) ? c.rng.below(b.n < 48 ? b.n : 48) : c.rng.below(b.n);
        b.data()[at] = static_cast<std::byte>(c.rng.next() >> 56);
    }
}

// Parses an events packet of `b` whatever it holds; the output has room for every element.
void parse_events_any(Case& c, const Buffer& b) {
    // Both are set by event_elements and are used only after it reports ok.
    const std::byte* el = nullptr;
    std::size_t count = 0;
    if (ae::event_elements(b.p.get(), b.n, el, count) == ae::Root::ok) {
        // The lower bound is tested first, so the subtraction that gives the bytes left after el
        // cannot go negative. With a 100-byte buffer and el at offset 32, count elements may take
        // at most 68 bytes.
        c.check(el >= b.p.get() && count * ae::event_element_size <= b.n - static_cast<std::size_t>(el - b.p.get()),
                "aedat events vector reaches outside its buffer");
        // Sized for the case where decode_events keeps every element, since damaged data gives no
        // hint of how many pass.
        Buffer out(count * ombrix::kernels::record_size);
        ae::Counts counts;
        const std::size_t n = ae::decode_events(el, count, 640, 480, 0, INT64_MAX, out.data(), counts);
        // Only the number kept goes into the digest here; the records themselves are not compared,
        // as there is no expected value for damaged input.
        c.digest.add_value(n);
    }
}

}  // namespace

// Runs one iteration over each aedat kernel in turn: build, parse back, compare, then parse
// damaged copies of the same packets. All choices come from c.rng in sequence, so adding or moving
// a draw changes every later input for a given seed. The first failed check aborts with the seed
// and iteration.
void fuzz_aedat(Case& c) {
    // Events: random records (some negative times, some out of the sensor) through the
    // encoder's struct layout and back.
    const std::size_t n = c.rng.size(2000);
    std::vector<std::byte> rec(n * ombrix::kernels::record_size);
    std::vector<std::int64_t> ts(n);
    std::vector<std::int32_t> xs(n), ys(n);
    std::vector<std::uint8_t> ps(n);
    for (std::size_t i = 0; i < n; ++i) {
        ts[i] = static_cast<std::int64_t>(c.rng.below(1ULL << 50));
        // The decode below uses a 640 by 480 sensor, so x from 640 to 699 and y from 480 to 519
        // are out of bounds, while most events stay inside.
        xs[i] = static_cast<std::int32_t>(c.rng.below(700));
        ys[i] = static_cast<std::int32_t>(c.rng.below(520));
        ps[i] = static_cast<std::uint8_t>(c.rng.below(2));
        ombrix::kernels::store_record(rec.data() + i * ombrix::kernels::record_size, static_cast<std::uint64_t>(ts[i]),
                                      static_cast<std::uint16_t>(xs[i]), static_cast<std::uint16_t>(ys[i]), ps[i]);
    }
    Buffer pkt(ae::events_content_size(n));
    ae::build_events(rec.data(), n, pkt.data());
    // Some elements get a negative time or a negative x, written into the struct as int64/int16.
    for (std::size_t i = 0; i < n; ++i) {
        // The struct is patched in place, with elements starting at byte 32, time at offset 0 and
        // x at offset 8. This must follow the layout build_events writes, or the expected values
        // in ts and xs no longer match the packet.
        std::byte* e = pkt.data() + 32 + i * ae::event_element_size;
        if (c.rng.below(16) == 0) {
            // The extra 1 keeps the result from being zero, which counts as a valid time: the
            // range is -1 to -1000. ts is updated along with the packet because the keep rule
            // below reads it.
            ts[i] = -static_cast<std::int64_t>(c.rng.below(1000)) - 1;
            ombrix::kernels::store_le64(e, static_cast<std::uint64_t>(ts[i]));
        }
        if (c.rng.below(16) == 0) {
            xs[i] = -1 - static_cast<std::int32_t>(c.rng.below(5));
            ombrix::kernels::store_le16(e + 8, static_cast<std::uint16_t>(xs[i]));
        }
    }
    // Drawn from the same range as the event times, so the lower limit usually falls among them
    // and drops some.
    const std::int64_t from = static_cast<std::int64_t>(c.rng.below(1ULL << 50));
    const std::byte* el = nullptr;
    std::size_t count = 0;
    c.check(ae::event_elements(pkt.data(), pkt.n, el, count) == ae::Root::ok && count == n,
            "aedat events packet does not parse back");
    Buffer out(n * ombrix::kernels::record_size);
    ae::Counts counts;
    const std::size_t kept = ae::decode_events(el, count, 640, 480, from, INT64_MAX, out.data(), counts);
    std::size_t want = 0, neg = 0, oob = 0;
    // The order of the tests decides which counter an event lands in. One with time -5 and x -1
    // adds to neg only, and one out of bounds before `from` still adds to oob. An event that is
    // merely too early is dropped without being counted.
    for (std::size_t i = 0; i < n; ++i) {
        if (ts[i] < 0) {
            ++neg;
            continue;
        }
        if (xs[i] < 0 || xs[i] >= 640 || ys[i] >= 480) {
            ++oob;
            continue;
        }
        if (ts[i] < from) {
            continue;
        }
        const std::byte* q = out.data() + want * ombrix::kernels::record_size;
        // want < kept comes first so that the loads do not read a record the decoder did not
        // write. Kept records must be packed in input order, which is why want serves as the
        // output index.
        c.check(want < kept && ombrix::kernels::load_le64(q) == static_cast<std::uint64_t>(ts[i]) &&
                    ombrix::kernels::load_le16(q + 8) == xs[i] && ombrix::kernels::load_le16(q + 10) == ys[i] &&
                    std::to_integer<std::uint8_t>(q[12]) == ps[i],
                "aedat event decode differs from the keep rule");
        ++want;
    }
    // The loop catches missing or wrong records; want == kept also catches extra ones after the
    // last expected.
    c.check(want == kept && counts.negative_time == neg && counts.out_of_bounds == oob,
            "aedat event counts differ from the keep rule");
    // Limited to the kept records, because Buffer does not initialise its memory and the rest of
    // out could differ from run to run.
    c.digest.add(out.data(), kept * ombrix::kernels::record_size);

    // Triggers and the data table.
    const std::size_t nt = c.rng.size(50);
    std::vector<ae::Trigger> tr(nt);
    for (auto& t : tr) {
        const auto type = static_cast<std::uint8_t>(c.rng.below(10));
        // The level is derived from the type with trigger_level, not drawn, so the comparison of p
        // below expects the decoder to arrive at the same level for that type.
        t = ae::Trigger{c.rng.below(1ULL << 50), type, ae::trigger_level(static_cast<std::int8_t>(type))};
    }
    const std::string tp = ae::build_triggers(tr.data(), nt);
    std::vector<ae::Trigger> back;
    // counts is passed on from the event decode; its values were already checked above, so what
    // this call does to it affects no check.
    c.check(ae::decode_triggers(reinterpret_cast<const std::byte*>(tp.data()), tp.size(), back, counts) ==
                    ae::Root::ok &&
                back.size() == nt,
            "aedat trigger packet does not parse back");
    for (std::size_t i = 0; i < nt; ++i) {
        c.check(back[i].t == tr[i].t && back[i].id == tr[i].id && back[i].p == tr[i].p, "aedat trigger differs");
    }
    std::vector<ae::PacketRef> refs(c.rng.size(40));
    for (auto& r : refs) {
        r.offset = 8 + c.rng.below(1ULL << 40);
        r.stream = static_cast<std::int32_t>(c.rng.below(4));
        r.size = static_cast<std::uint32_t>(c.rng.below(1U << 30));
        r.elements = static_cast<std::int64_t>(c.rng.below(100000));
        // first spans 50 bits, so a table that kept only 32 bits of a time would fail the
        // comparison. last is at most 999 later and never earlier.
        r.first = static_cast<std::int64_t>(c.rng.below(1ULL << 50));
        r.last = r.first + static_cast<std::int64_t>(c.rng.below(1000));
    }
    const std::string tb = ae::build_table(refs);
    std::vector<ae::PacketRef> parsed;
    c.check(ae::parse_table(reinterpret_cast<const std::byte*>(tb.data()), tb.size(), parsed) &&
                parsed.size() == refs.size(),
            "aedat data table does not parse back");
    for (std::size_t i = 0; i < refs.size(); ++i) {
        c.check(parsed[i].offset == refs[i].offset && parsed[i].stream == refs[i].stream &&
                    parsed[i].size == refs[i].size && parsed[i].elements == refs[i].elements &&
                    parsed[i].first == refs[i].first && parsed[i].last == refs[i].last,
                "aedat data table entry differs");
    }
    const std::string hd = ae::build_header(ae::Compression::zstd, 12345, "<dv/>");
    ae::Header h;
    c.check(ae::parse_header(reinterpret_cast<const std::byte*>(hd.data()), hd.size(), h) &&
                h.compression == ae::Compression::zstd && h.table_position == 12345 && h.info == "<dv/>",
            "aedat header does not parse back");

    // Hostile forms of each: damaged, cut short, or random bytes with a plausible prefix.
    for (int round = 0; round < 4; ++round) {
        // Half of the copies keep the full length, the others get any length from zero up to and
        // including the full one. The same pattern is used for each packet kind below.
        Buffer e = copy_of(pkt.data(), c.rng.below(2) ? pkt.n : c.rng.below(pkt.n + 1));
        damage(c, e);
        parse_events_any(c, e);
        Buffer t = copy_of(reinterpret_cast<const std::byte*>(tp.data()), c.rng.below(2) ? tp.size() : c.rng.below(tp.size() + 1));
        damage(c, t);
        std::vector<ae::Trigger> tt;
        // Damaged input has no expected outcome, so the result code is digested instead of
        // checked: both builds have to reject or accept the same bytes.
        c.digest.add_value(static_cast<int>(ae::decode_triggers(t.p.get(), t.n, tt, counts)));
        Buffer f = copy_of(reinterpret_cast<const std::byte*>(tb.data()), c.rng.below(2) ? tb.size() : c.rng.below(tb.size() + 1));
        damage(c, f);
        std::vector<ae::PacketRef> pr;
        c.digest.add_value(ae::parse_table(f.p.get(), f.n, pr));
        Buffer hh = copy_of(reinterpret_cast<const std::byte*>(hd.data()), c.rng.below(2) ? hd.size() : c.rng.below(hd.size() + 1));
        damage(c, hh);
        ae::Header h2;
        c.digest.add_value(ae::parse_header(hh.p.get(), hh.n, h2));
        Buffer r(c.rng.size(200));
        fill_random(c.rng, r.data(), r.n);
        // Twelve bytes are needed for the length prefix, the root offset and the identifier. The
        // prefix does not count itself, so a 100-byte buffer stores 96. The root offset at bytes 4
        // to 7 stays random, which lets parsing get past the first tests and follow a wild offset.
        if (r.n >= 12) {
            ombrix::kernels::store_le32(r.data(), static_cast<std::uint32_t>(r.n - 4));
            std::memcpy(r.data() + 8, "EVTS", 4);
        }
        parse_events_any(c, r);
        std::vector<ae::PacketRef> walked;
        bool bad;
        c.digest.add_value(ae::walk_packets(r.p.get(), r.n, 0, walked, bad));
    }
    // Packets cut by count or by time, never beyond their cap: each packet holds at most
    // `cap` records, all before its first record's time plus the duration, and ends either at
    // the cap or before a record past that time; without `last`, the records held back form no
    // complete packet.
    {
        const std::size_t m = c.rng.size(3000);
        std::vector<std::byte> times(m * ombrix::kernels::record_size);
        std::uint64_t t = c.rng.below(1ULL << 40);
        for (std::size_t i = 0; i < m; ++i) {
            // The time never decreases, which the checks below rely on when they look only at the
            // last record of a packet.
            t += c.rng.below(4) ? 0 : c.rng.below(50);  // runs of equal times
            ombrix::kernels::store_record(times.data() + i * ombrix::kernels::record_size, t, 0, 0, 0);
        }
        // Zero stands for no time limit, leaving the cap as the only reason to cut before the end.
        const std::uint64_t duration = c.rng.below(3) ? c.rng.below(400) : 0;
        const std::size_t cap = 1 + c.rng.below(duration ? 200 : 60);
        const bool last = c.rng.below(2);
        auto at = [&](std::size_t i) {
            return ombrix::kernels::load_le64(times.data() + i * ombrix::kernels::record_size);
        };
        std::size_t i = 0;
        while (i < m) {
            const std::size_t j = ae::packet_end(times.data(), i, m, duration, cap, last);
            // An unchanged index means that the records left form no complete packet. Without the
            // break the loop would not end.
            if (j == i) {
                break;
            }
            const bool full = j - i == cap;
            // The record at exactly start plus duration belongs to the next packet. With times 10,
            // 10, 12, 20, a duration of 10 and a cap of 5, the packet holds the first three, as 20
            // >= 10 + 10. Testing j < m first keeps at(j) inside the array.
            const bool by_time = duration && j < m && at(j) >= at(i) + duration;
            c.check(j > i && j - i <= cap && (duration == 0 || at(j - 1) < at(i) + duration), "aedat packet too long");
            c.check(full || by_time || (j == m && last), "aedat packet cut early");
            c.digest.add_value(j - i);
            i = j;
        }
        // Records may be left over only without `last`, and only if they reach neither the cap nor
        // the duration. Comparing the final record is enough since times are sorted, and i < m at
        // that point means that m - 1 exists.
        c.check(i == m || (!last && m - i < cap && (duration == 0 || at(m - 1) < at(i) + duration)),
                "aedat packets hold back a complete packet");
    }

    // Frames of each format and IMU samples through the encoder's layout and back, then
    // damaged, cut short and parsed in buffers of exactly their size.
    {
        static constexpr std::int8_t formats[] = {ae::frame_grey, ae::frame_bgr, ae::frame_bgra};
        ae::Frame f;
        f.format = formats[c.rng.below(3)];
        // Width and height start at 1, so the pixel buffer is never empty.
        f.width = static_cast<std::int16_t>(1 + c.rng.below(40));
        f.height = static_cast<std::int16_t>(1 + c.rng.below(30));
        f.x = static_cast<std::int16_t>(c.rng.below(100));
        f.y = static_cast<std::int16_t>(c.rng.below(100));
        f.t = static_cast<std::int64_t>(c.rng.below(1ULL << 50));
        f.exposure_begin = f.t;
        f.exposure_end = f.t + static_cast<std::int64_t>(c.rng.below(1000));
        f.exposure = f.exposure_end - f.exposure_begin;
        f.source = 1;
        Buffer pixels(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) *
                      ae::frame_channels(f.format));
        fill_random(c.rng, pixels.data(), pixels.n);
        // The frame only points at the pixels, so the buffer has to outlive both build_frame and
        // the comparison that follows.
        f.pixels = pixels.data();
        const std::string fp = ae::build_frame(f);
        ae::Frame g;
        // The fields are compared before the pixels, so memcmp runs only once the parsed size and
        // format match those that pixels.n was computed from.
        c.check(ae::parse_frame(reinterpret_cast<const std::byte*>(fp.data()), fp.size(), g) == ae::FrameResult::ok &&
                    g.t == f.t && g.format == f.format && g.width == f.width && g.height == f.height && g.x == f.x &&
                    g.y == f.y && g.exposure_begin == f.exposure_begin && g.exposure_end == f.exposure_end &&
                    g.exposure == f.exposure && g.source == f.source && std::memcmp(g.pixels, f.pixels, pixels.n) == 0,
                "aedat frame does not parse back");
        std::vector<ae::Imu> samples(c.rng.size(60));
        for (auto& m : samples) {
            m.t = static_cast<std::int64_t>(c.rng.below(1ULL << 50));
            float* values[10] = {&m.temperature, m.accelerometer, m.accelerometer + 1, m.accelerometer + 2,
                                 m.gyroscope, m.gyroscope + 1, m.gyroscope + 2, m.magnetometer, m.magnetometer + 1,
                                 m.magnetometer + 2};
            // Gives multiples of 1/64 from -8192 up to just under 8192. They need at most 20
            // significant bits, so a float holds them exactly and the samples can be compared bit
            // for bit.
            for (float* v : values) {
                *v = static_cast<float>(static_cast<std::int64_t>(c.rng.below(1 << 20)) - (1 << 19)) / 64.0f;
            }
        }
        const std::string ip = ae::build_imu(samples.data(), samples.size());
        std::vector<ae::Imu> back;
        std::uint64_t negative = 0;
        c.check(ae::decode_imu(reinterpret_cast<const std::byte*>(ip.data()), ip.size(), back, negative) ==
                        ae::Root::ok &&
                    back.size() == samples.size() && negative == 0,
                "aedat IMU packet does not parse back");
        for (std::size_t i = 0; i < back.size() && i < samples.size(); ++i) {
            // Compares the whole struct, so a field added to Imu must survive the round trip too.
            c.check(std::memcmp(&back[i], &samples[i], sizeof(ae::Imu)) == 0, "aedat IMU sample differs");
        }
        for (int round = 0; round < 4; ++round) {
            Buffer e = copy_of(reinterpret_cast<const std::byte*>(fp.data()),
                               c.rng.below(2) ? fp.size() : c.rng.below(fp.size() + 1));
            damage(c, e);
            ae::Frame h;
            if (ae::parse_frame(e.p.get(), e.n, h) == ae::FrameResult::ok) {
                const std::size_t bytes = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.height) *
                                          ae::frame_channels(h.format);
                // A damaged frame may still parse, with another size or format. The byte count is
                // therefore taken from h, not f, and must fit between h.pixels and the end of the
                // copy.
                c.check(h.pixels >= e.p.get() && bytes <= e.n - static_cast<std::size_t>(h.pixels - e.p.get()),
                        "aedat frame pixels reach outside their buffer");
                c.digest.add(h.pixels, bytes);
            }
            Buffer m = copy_of(reinterpret_cast<const std::byte*>(ip.data()),
                               c.rng.below(2) ? ip.size() : c.rng.below(ip.size() + 1));
            damage(c, m);
            std::vector<ae::Imu> got;
            c.digest.add_value(static_cast<int>(ae::decode_imu(m.p.get(), m.n, got, negative)));
            c.digest.add_value(got.size());
        }
    }

    // The info node's streams, from the layout the writer gives.
    const std::string info = ae::build_info(ae::Compression::lz4, 1280, 720, "cam <1>");
    const auto streams = ae::parse_streams(info);
    // The size test guards the indexing after it. A trigger stream has no sensor size, and its
    // width is expected as -1.
    c.check(streams.size() == 2 && streams[0].id == 0 && streams[0].type == "EVTS" && streams[0].width == 1280 &&
                streams[0].height == 720 && streams[0].source == "cam <1>" && streams[1].type == "TRIG" &&
                streams[1].width == -1,
            "aedat info node does not parse back");
    // DV's recorder writes the same nodes under its own module path.
    std::string recorder = info;
    // The insertion moves the match 18 characters on, so the next search must start behind it: a
    // match at 100 now covers 118 to 126 and the search resumes at 128. Resuming at `at` would
    // find the same node forever.
    for (std::size_t at = recorder.find("/outInfo/"); at != std::string::npos; at = recorder.find("/outInfo/", at + 28)) {
        recorder.insert(at, "/mainloop/Recorder");
    }
    const auto again = ae::parse_streams(recorder);
    c.check(again.size() == 2 && again[0].type == "EVTS" && again[0].width == 1280 && again[1].type == "TRIG",
            "aedat info node under a recorder's path does not parse");
    // The cut can fall anywhere, including inside a tag or at either end, so the text parser also
    // sees empty and unfinished input.
    const std::size_t cut = c.rng.below(info.size() + 1);
    c.digest.add_value(ae::parse_streams(std::string_view(info).substr(0, cut)).size());
}

}  // namespace harness
