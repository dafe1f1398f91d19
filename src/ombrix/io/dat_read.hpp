// ombrix.io.dat: the reader's side of the module's unit: the DAT decoder of kernels/dat.hpp
// behind the file layer's decoder interface, the reader's state and the open step (the
// `% key value` header, then the event type and size). Included by dat.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "filelayer/reader.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "kernels/dat.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace kd = ombrix::kernels::dat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// ---------------------------------------------------------------------------------------------
// The reader's decoder and state

constexpr fl::ReaderKind dat_reader = {"DatReader", "DAT"};

// The event types of CD (change detection) records: 0x00 (the type byte of the files that say
// "Data file containing CD events" or "Event2D events") and 0x0c (seen in files without that
// line). Every record type of this layout is 8 bytes.
constexpr std::uint8_t cd_types[] = {0x00, 0x0c};

// The DAT decoder as the layer's RecordDecoder: whole 8-byte records in, events out; at the
// end of the file a partial record is counted and taken.
class DatRecords final : public fl::RecordDecoder {
public:
    kd::Decoder dec;

    std::size_t unit_bytes() const noexcept override { return kd::dat_record_size; }
    std::size_t max_per_unit() const noexcept override { return 1; }
    std::size_t expected_records(std::size_t bytes) const noexcept override { return bytes / kd::dat_record_size; }
    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) override {
        std::size_t records = n / kd::dat_record_size;
        if (records == 0) {
            consumed = 0;
            if (at_end && n > 0) {
                dec.counts.partial_record += 1;
                consumed = n;
            }
            return 0;
        }
        if (records > cap) {
            records = cap;
        }
        consumed = records * kd::dat_record_size;
        return dec.decode(p, records, out);
    }
};

struct DatState final : fl::ReaderCore {
    DatRecords dat;
    // The time access's pass over the records (see sample_times), and the file state it was
    // made of.
    struct FileKey {
        std::uint64_t size;
        std::int64_t mtime_ns;
        std::uint64_t ino, dev;
        bool operator==(const FileKey&) const = default;
    };
    bool sampled = false;
    FileKey sample_key = {};
    std::uint64_t records = 0;
    std::vector<std::uint64_t> sample;

    DatState() { decoder = &dat; }
    Ref counts() override {
        const kd::Counts& c = dat.dec.counts;
        return Ref::steal(Py_BuildValue("{sKsKsK}", "wraps", static_cast<unsigned long long>(c.wraps),
                                        "dropped_polarity", static_cast<unsigned long long>(c.dropped_polarity),
                                        "partial_record", static_cast<unsigned long long>(c.partial_record)));
    }
    Ref triggers(PyObject* globals) override {
        struct NoTrigger {  // a DAT file of CD events holds no triggers
            std::uint64_t t;
            std::uint8_t id, p;
        };
        return fl::triggers_array(globals, std::vector<NoTrigger>());
    }
};

// Opens the file, reads its header and the event type and size bytes.
std::unique_ptr<fl::ReaderCore> open_dat(PyObject* path, PyObject* size_arg) {
    Ref size;
    if (!fl::sensor_size_argument(size_arg, size)) {
        return {};
    }
    auto s = std::make_unique<DatState>();
    if (!fl::open_source(*s, path) || !fl::read_percent_header(s->src, s->path.get(), s->header.get(), "DAT")) {
        return {};
    }
    PyObject* shown = s->path.get();
    // The type and size bytes (a pipe may give them later than the header).
    while (s->src.held() < 2 && !s->src.eof) {
        if (!fl::refill_checked(s->src, shown)) {
            return {};
        }
    }
    if (s->src.held() == 1) {
        PyErr_Format(PyExc_ValueError, "%R: the DAT file ends inside its event type and size bytes", shown);
        return {};
    }
    if (s->src.held() >= 2) {
        const std::uint8_t type = s->src.buf[s->src.pos];
        const std::uint8_t item = s->src.buf[s->src.pos + 1];
        if (type != cd_types[0] && type != cd_types[1]) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT event type 0x%02x is not one of CD events (0x00 or 0x0c)",
                         shown, static_cast<unsigned>(type));
            return {};
        }
        if (item != kd::dat_record_size) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT event size is %u bytes, not 8", shown,
                         static_cast<unsigned>(item));
            return {};
        }
        s->src.pos += 2;
    }
    s->data_start = s->src.offset - s->src.held();
    // `% Version`: 2 (or none) is the layout of sensors up to 16384 pixels wide, 1 that of
    // sensors below 512x256 (kernels/dat.hpp).
    if (PyObject* version = PyDict_GetItemString(s->header.get(), "Version")) {
        std::string_view v = fl::header_value(s->header.get(), "Version");
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
            v.remove_suffix(1);
        }
        if (v == "1") {
            s->dat.dec = kd::Decoder(kd::version1);
        } else if (v != "2") {
            PyErr_Format(PyExc_ValueError, "%R: the DAT version %R is not read (versions 1 and 2 are)", shown, version);
            return {};
        }
    }
    long long width = 0, height = 0;
    if (size.get() == Py_None && fl::parse_size(fl::header_value(s->header.get(), "Width"), width) &&
        fl::parse_size(fl::header_value(s->header.get(), "Height"), height)) {
        size = Ref::steal(Py_BuildValue("(LL)", width, height));
        if (!size) {
            return {};
        }
    }
    // `% T0 T`: the times count from T (a writer that starts times from 0 writes where they
    // started); T is added to every time.
    if (PyObject* t0 = PyDict_GetItemString(s->header.get(), "T0")) {
        if (!fl::parse_time(fl::header_value(s->header.get(), "T0"), s->time_offset)) {
            PyErr_Format(PyExc_ValueError, "%R: the DAT header's T0 %R is not a time in microseconds", shown, t0);
            return {};
        }
    }
    s->format = fl::str("dat");
    s->sensor_size = std::move(size);
    if (!s->format) {
        return {};
    }
    return s;
}

std::unique_ptr<fl::ReaderCore> open_reader(PyObject* const* args) { return open_dat(args[0], args[1]); }

}  // namespace
