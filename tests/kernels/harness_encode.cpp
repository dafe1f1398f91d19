// The EVT 2.0 / 2.1 / 3.0 encoders: camera-like rows and random events, cut into random
// batches and written into a sink that hands out exactly the room asked for (so a store past
// the room an encoder reserved is a write past a buffer), give the bytes of one batch into a
// growing sink, and the decoder reads them back to the events in the writer's order.
#include <algorithm>
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "kernels/evt_encode.hpp"
#include "kernels/evt_full.hpp"

namespace enc = ombrix::kernels::encode;
namespace raw = ombrix::kernels::raw;

namespace harness {
namespace {

constexpr std::size_t rec = ombrix::kernels::record_size;

// Each reserve gets a buffer of exactly the bytes asked for; what was written before is kept.
class TightSink final : public enc::Sink {
public:
    std::vector<std::byte> bytes;
    ~TightSink() override { keep(); }
    void keep() {
        if (buf_) {
            bytes.insert(bytes.end(), buf_->data(), cur);
            buf_.reset();
            cur = end = nullptr;
        }
    }

protected:
    bool make_room(std::size_t n) override {
        keep();
        buf_ = std::make_unique<Buffer>(n);
        cur = buf_->data();
        end = cur + n;
        return true;
    }

private:
    std::unique_ptr<Buffer> buf_;
};

void put_record(std::byte* r, std::uint64_t t, std::uint32_t x, std::uint32_t y, std::uint32_t p) {
    for (int i = 0; i < 8; ++i) {
        r[i] = static_cast<std::byte>(t >> (8 * i));
    }
    r[8] = static_cast<std::byte>(x), r[9] = static_cast<std::byte>(x >> 8);
    r[10] = static_cast<std::byte>(y), r[11] = static_cast<std::byte>(y >> 8);
    r[12] = static_cast<std::byte>(p);
}

std::uint64_t le(const std::byte* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

// Events of times that rise (by 0 to gaps of a few time-high steps): groups of rows with runs
// of neighbouring pixels (holes, repeats, both polarities, runs where the row above ended),
// in the writer's order or not, and single events.
std::vector<std::byte> events(Rng& rng, std::size_t n) {
    std::vector<std::byte> out(n * rec);
    std::uint64_t t = rng.below(1 << 20);
    std::size_t k = 0;
    const bool big_steps = rng.below(4) == 0;
    while (k < n) {
        const std::size_t group = 1 + (rng.below(3) == 0 ? rng.below(600) : rng.below(40));
        std::uint32_t y = static_cast<std::uint32_t>(rng.below(720));
        std::uint32_t x = static_cast<std::uint32_t>(rng.below(1280));
        std::uint32_t p = static_cast<std::uint32_t>(rng.below(2));
        for (std::size_t g = 0; g < group && k < n; ++g, ++k) {
            switch (rng.below(16)) {
                case 0:  // another row
                    y = static_cast<std::uint32_t>(rng.below(720));
                    x = static_cast<std::uint32_t>(rng.below(1280));
                    break;
                case 1: ++y; break;  // the row below, going on from the column reached
                case 2: p ^= 1; break;
                case 3: break;  // a repeat
                default: x += 1 + static_cast<std::uint32_t>(rng.below(3) == 0 ? rng.below(14) : 0); break;
            }
            put_record(out.data() + k * rec, t, x % 1280, y % 720, p);
        }
        t += big_steps && rng.below(8) == 0 ? rng.below(std::uint64_t{1} << 26) : rng.below(300);
    }
    return out;
}

// The events in the writer's order: time, then row, polarity, column (stable for repeats).
std::vector<std::byte> writer_order(const std::vector<std::byte>& ev) {
    const std::size_t n = ev.size() / rec;
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) {
        idx[i] = i;
    }
    auto key = [&](std::size_t i) {
        const std::byte* r = ev.data() + i * rec;
        return std::make_tuple(le(r, 8), le(r + 10, 2), le(r + 12, 1), le(r + 8, 2));
    };
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<std::byte> out(ev.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(out.data() + i * rec, ev.data() + idx[i] * rec, rec);
    }
    return out;
}

}  // namespace

void fuzz_encode(Case& c) {
    static const enc::Format formats[] = {enc::Format::evt2, enc::Format::evt21, enc::Format::evt3};
    static const raw::Format decoded[] = {raw::Format::Evt2, raw::Format::Evt21, raw::Format::Evt3};
    const unsigned f = static_cast<unsigned>(c.rng.below(3));
    const bool halves = f == 1 && c.rng.below(2);
    const std::size_t n = c.rng.size(3000);
    const std::vector<std::byte> ev = events(c.rng, n);

    enc::Encoder whole(formats[f], halves);
    enc::VectorSink all;
    c.check(whole.check(ev.data(), n, nullptr, 0, 1280, 720).fault == enc::Fault::none, "encoder refused its input");
    c.check(whole.encode(ev.data(), n, nullptr, 0, all) && whole.finish(all), "encoder failed");

    enc::Encoder cut(formats[f], halves);
    TightSink tight;
    for (std::size_t at = 0; at < n;) {
        const std::size_t take = std::min(n - at, static_cast<std::size_t>(1 + c.rng.below(700)));
        c.check(cut.encode(ev.data() + at * rec, take, nullptr, 0, tight), "encoder failed on a batch");
        at += take;
    }
    c.check(cut.finish(tight), "encoder failed to finish");
    tight.keep();
    c.check(tight.bytes.size() == all.size() &&
                (all.size() == 0 || std::memcmp(tight.bytes.data(), all.data(), all.size()) == 0),
            "encoder bytes depend on the batches or the sink");

    // Read back: the events in the writer's order.
    raw::Decoder dec(decoded[f], halves);
    const std::size_t wb = raw::word_size(decoded[f]);
    const std::size_t nwords = all.size() / wb;
    Buffer words(nwords * wb);
    if (nwords) {
        std::memcpy(words.data(), all.data(), nwords * wb);
    }
    const std::size_t cap = n + 64;
    Buffer out(cap * rec + raw::record_slack);
    std::size_t got = 0, at = 0;
    while (at < nwords) {
        std::size_t consumed = 0;
        got += dec.decode(reinterpret_cast<const std::uint8_t*>(words.data()) + at * wb, nwords - at,
                          reinterpret_cast<std::uint8_t*>(out.data()) + got * rec, cap - got, consumed);
        c.check(consumed > 0, "decoder took no word of the encoder's stream");
        at += consumed;
    }
    const std::vector<std::byte> want = writer_order(ev);
    c.check(all.size() % wb == 0 && got == n && (n == 0 || std::memcmp(out.data(), want.data(), n * rec) == 0),
            "encoder stream does not read back to its events");
    if (all.size()) {
        c.digest.add(all.data(), all.size());
    }
}

}  // namespace harness
