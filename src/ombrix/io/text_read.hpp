// ombrix.io.text: the reading side of the module's unit: the decoder the file layer reads
// with, the reader's state and the open step (the first line: a header row or the first event
// row), and the whole read of a regular file on threads (the file cut at line starts, a parser
// a piece). Included by text.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/records.hpp"
#include "filelayer/source.hpp"
#include "filelayer/workers.hpp"
#include "kernels/csv.hpp"
#include "text_args.hpp"

namespace {

namespace k = ombrix::kernels;
namespace kc = ombrix::kernels::csv;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::raise_os_error;
using fl::str;

// ---------------------------------------------------------------------------------------------
// The decoder and the open step

constexpr fl::ReaderKind csv_reader = {"CsvReader", "CSV"};

// A bad row's text as a quoted literal: printable ASCII as it is, quotes and backslashes
// escaped, every other byte as \xNN.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(ch);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out.push_back('\'');
    return out;
}

// The rows of the file through the parser, for the file layer. The layer keeps a row that a
// block cuts (the bytes not taken) and gives it again with the next block; the parser takes
// the whole lines of what it is given, and at the end of the file the last line, which may
// lack its line end.
class CsvRecords final : public fl::RecordDecoder {
public:
    kc::Parser parser;

    std::size_t unit_bytes() const noexcept override { return 1; }
    std::size_t max_per_unit() const noexcept override { return 1; }
    // A row takes at least 8 bytes with its line end: a first reservation that never grows.
    std::size_t expected_records(std::size_t bytes) const noexcept override { return bytes / 8 + 1; }

    std::size_t decode(const std::uint8_t* p, std::size_t n, bool at_end, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) override {
        consumed = 0;
        auto* o = reinterpret_cast<std::byte*>(out);
        const auto* lf = n ? static_cast<const std::uint8_t*>(::memrchr(p, '\n', n)) : nullptr;
        const std::size_t whole = lf ? static_cast<std::size_t>(lf - p) + 1 : 0;
        std::size_t made = 0;
        if (whole) {
            made = parser.feed(reinterpret_cast<const std::byte*>(p), whole, o, cap, consumed);
            if (consumed < whole || parser.fault() != kc::Fault::none) {
                note_fault();
                return made;
            }
        }
        // The bytes after the last line end: the last row at the end of the file, or a line
        // too long for any row (the parser's fault); otherwise left for the next block.
        const std::size_t rest = n - whole;
        if (rest && (at_end || rest > kc::max_line + 1) && made < cap) {
            std::size_t taken = 0;
            made += parser.feed(reinterpret_cast<const std::byte*>(p + whole), rest, o + made * k::record_size,
                                cap - made, taken);
            consumed += taken;
            if (at_end && parser.fault() == kc::Fault::none) {
                made += parser.finish(o + made * k::record_size, cap - made);
            }
        }
        note_fault();
        return made;
    }

    const char* error() const noexcept override { return message_.empty() ? nullptr : message_.c_str(); }

    // Parses again from the first row, with `start` (the parser as the open step set it up).
    void restart(const kc::Parser& start) {
        parser = start;
        message_.clear();
    }

    // Continues with the state after `piece`, the decoder of the bytes that follow those this
    // one took, read on its own from line 0 (see Parser::follow); its bad row, if any, is
    // then this one's, with its line number in the file.
    void follow(const CsvRecords& piece) {
        parser.follow(piece.parser);
        message_.clear();
        note_fault();
    }

private:
    // The message of the parser's bad row: "line 7: x is beyond 65535: '1,70000,2,1'".
    void note_fault() {
        if (parser.fault() == kc::Fault::none || !message_.empty()) {
            return;
        }
        char reason[96];
        switch (parser.fault()) {
            case kc::Fault::columns:
                std::snprintf(reason, sizeof reason, "expected %zu columns, found %zu", parser.layout().ncols,
                              parser.fault_found());
                break;
            case kc::Fault::t_syntax:
                if (parser.layout().time == kc::TimeUnit::integer_us) {
                    // A point in the row hints at times with a fraction: say what reads them.
                    const bool point = parser.fault_text().find('.') != std::string::npos;
                    std::snprintf(reason, sizeof reason, "t is not an integer count of microseconds%s",
                                  point ? " (time_unit= reads decimal times)" : "");
                } else {
                    std::snprintf(reason, sizeof reason, "t is not a decimal number of %s",
                                  kc::unit_name(parser.layout().time));
                }
                break;
            case kc::Fault::t_range: std::snprintf(reason, sizeof reason, "t is beyond 2**64-1 microseconds"); break;
            case kc::Fault::t_negative: std::snprintf(reason, sizeof reason, "t is negative"); break;
            case kc::Fault::x_syntax: std::snprintf(reason, sizeof reason, "x is not an integer"); break;
            case kc::Fault::x_range: std::snprintf(reason, sizeof reason, "x is beyond 65535"); break;
            case kc::Fault::y_syntax: std::snprintf(reason, sizeof reason, "y is not an integer"); break;
            case kc::Fault::y_range: std::snprintf(reason, sizeof reason, "y is beyond 65535"); break;
            case kc::Fault::p_value: std::snprintf(reason, sizeof reason, "p is not 0, 1, -1, true or false"); break;
            case kc::Fault::too_long:
                std::snprintf(reason, sizeof reason, "the line is longer than 65536 bytes");
                break;
            case kc::Fault::none: break;
        }
        char line[32];
        std::snprintf(line, sizeof line, "line %llu: ", static_cast<unsigned long long>(parser.fault_line()));
        message_ = std::string(line) + reason + ": " + quoted(parser.fault_text());
    }

    std::string message_;
};

struct CsvState final : fl::ReaderCore {
    CsvRecords csv;
    // The parser at the first row (data_start): a seek or a time range reads again from it.
    kc::Parser first_parser;
    CsvState() { decoder = &csv; }
    void restart() override { csv.restart(first_parser); }
    Ref counts() override {
        return Ref::steal(Py_BuildValue("{sKsKsK}", "blank_lines",
                                        static_cast<unsigned long long>(csv.parser.blank_lines()), "truncated_bytes",
                                        static_cast<unsigned long long>(csv.parser.truncated_bytes()), "rounded",
                                        static_cast<unsigned long long>(csv.parser.rounded_rows())));
    }
    Ref triggers(PyObject* globals) override { return fl::triggers_array(globals, std::vector<NoTrigger>{}); }

private:
    struct NoTrigger {
        std::uint64_t t;
        std::uint8_t id, p;
    };
};

// The first event row after a header row: the first line that is not blank among the bytes
// held from `from` on, read further while none is whole (at most a few lines' worth). Empty
// when the file holds none there.
bool first_row_after(CsvState& s, std::size_t from, std::string_view& row) {
    row = {};
    for (;;) {
        const auto* b = reinterpret_cast<const char*>(s.src.buf.data() + s.src.pos);
        const std::size_t held = s.src.held();
        for (std::size_t at = from; at < held;) {
            const auto* lf = static_cast<const char*>(std::memchr(b + at, '\n', held - at));
            if (!lf && !s.src.eof) {
                break;  // the line goes on past the bytes held
            }
            const std::size_t e = lf ? static_cast<std::size_t>(lf - b) : held;
            const std::string_view line(b + at, e - at);
            if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
                row = line;
                return true;
            }
            at = e + 1;
        }
        if (s.src.eof || held > from + 4 * (kc::max_line + 2)) {
            return true;
        }
        if (!fl::refill_checked(s.src, s.path.get())) {
            return false;
        }
    }
}

// Reads the first line (up to its LF, at most max_line bytes and a CR) and the header it is or
// the first row; sets up the parser at the first byte after a header row, or at the first
// line, with the time unit given or, for none, the one the first event row shows (a decimal
// time is in seconds). Raises ValueError for an empty file or a bad header.
bool read_first_line(CsvState& s, char sep, const std::string& names, bool unit_given, kc::TimeUnit unit,
                     kc::Header& head) {
    try {
        s.src.buf.resize(fl::block_bytes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (;;) {
        const bool has_lf = std::memchr(s.src.buf.data() + s.src.pos, '\n', s.src.held()) != nullptr;
        if (has_lf || s.src.eof || s.src.held() > kc::max_line + 2) {
            break;
        }
        if (!fl::refill_checked(s.src, s.path.get())) {
            return false;
        }
    }
    const std::uint8_t* b = s.src.buf.data() + s.src.pos;
    std::size_t start = 0;
    // A byte-order mark (as some spreadsheets write) is not part of the first name.
    if (s.src.held() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        start = 3;
    }
    if (s.src.held() == start) {
        PyErr_Format(PyExc_ValueError, "%R: the file is empty (no header row and no event row)", s.path.get());
        return false;
    }
    const auto* text = reinterpret_cast<const char*>(b + start);
    const std::size_t held = s.src.held() - start;
    const auto* lf = static_cast<const char*>(std::memchr(text, '\n', held));
    std::size_t line_len = lf ? static_cast<std::size_t>(lf - text) : held;
    if (line_len && text[line_len - 1] == '\r') {
        --line_len;
    }
    if (line_len > kc::max_line) {
        PyErr_Format(PyExc_ValueError, "%R: line 1: the line is longer than 65536 bytes", s.path.get());
        return false;
    }
    const std::string_view line(text, line_len);
    head = kc::read_header(line, sep, names);
    const char* forms = head.column == 't'   ? "t, timestamp or ts"
                        : head.column == 'p' ? "p, polarity or on"
                        : head.column == 'x' ? "x"
                                             : "y";
    switch (head.fault) {
        case kc::HeaderFault::none: break;
        case kc::HeaderFault::missing:
            if (names.empty()) {
                PyErr_Format(PyExc_ValueError, "%R: the header row names no %c column (%s): %s", s.path.get(),
                             head.column, forms, quoted(line.substr(0, kc::fault_text_bytes)).c_str());
            } else {
                PyErr_Format(PyExc_ValueError, "columns names no %c column (%s)", head.column, forms);
            }
            return false;
        case kc::HeaderFault::twice:
            if (names.empty()) {
                PyErr_Format(PyExc_ValueError, "%R: the header row names the %c column twice: %s", s.path.get(),
                             head.column, quoted(line.substr(0, kc::fault_text_bytes)).c_str());
            } else {
                PyErr_Format(PyExc_ValueError, "columns names the %c column twice", head.column);
            }
            return false;
        case kc::HeaderFault::too_many:
            PyErr_Format(PyExc_ValueError, "%R: the first line has more than %d columns", s.path.get(),
                         static_cast<int>(kc::max_columns));
            return false;
        case kc::HeaderFault::bad_size:
            PyErr_Format(PyExc_ValueError, "%R: the header row gives %c a sensor size that is not from 1 to 65536: %s",
                         s.path.get(), head.column, quoted(line.substr(0, kc::fault_text_bytes)).c_str());
            return false;
        case kc::HeaderFault::not_a_row:
            PyErr_Format(PyExc_ValueError,
                         "%R: line 1 is neither a header row naming the columns t, x, y and p nor an event row: %s",
                         s.path.get(), quoted(line.substr(0, kc::fault_text_bytes)).c_str());
            return false;
    }
    s.src.pos += start;
    std::uint64_t first_line = 1;
    if (head.present) {
        const std::size_t row_from = lf ? static_cast<std::size_t>(lf - text) + 1 : held;
        Ref value = str(line);
        if (!value || PyDict_SetItemString(s.header.get(), "columns", value.get()) < 0) {
            return false;
        }
        std::string_view row;
        if (!unit_given && !first_row_after(s, row_from, row)) {
            return false;
        }
        if (!unit_given) {
            unit = kc::guess_time_unit(row, head.layout);
        }
        s.src.pos += row_from;
        first_line = 2;
    } else if (!unit_given) {
        unit = kc::guess_time_unit(line, head.layout);
    }
    head.layout.time = unit;
    if (unit != kc::TimeUnit::integer_us) {
        Ref value = str(kc::unit_name(unit));
        if (!value || PyDict_SetItemString(s.header.get(), "time_unit", value.get()) < 0) {
            return false;
        }
    }
    s.csv.parser = kc::Parser(head.layout, first_line);
    s.first_parser = s.csv.parser;
    s.data_start = s.src.offset - s.src.held();
    return true;
}

// Opens the file, reads its first line and settles the columns and the sensor size. Returns the
// state capsule.
std::unique_ptr<fl::ReaderCore> open_csv(PyObject* path, PyObject* sep_arg, PyObject* columns_arg, PyObject* size_arg,
                                         PyObject* unit_arg) {
    char sep = 0;
    std::string names;
    std::uint32_t width = 0, height = 0;
    bool unit_given = false;
    kc::TimeUnit unit = kc::TimeUnit::integer_us;
    if (!separator_argument(sep_arg, sep) || !columns_argument(columns_arg, names) ||
        !sensor_size_argument(size_arg, width, height) || !time_unit_argument(unit_arg, unit_given, unit)) {
        return {};
    }
    auto s = std::make_unique<CsvState>();
    kc::Header head;
    if (!fl::open_source(*s, path) || !read_first_line(*s, sep, names, unit_given, unit, head)) {
        return {};
    }
    if (!width && head.width && head.height) {
        width = head.width;
        height = head.height;
    }
    s->format = str("csv");
    s->sensor_size = width ? Ref::steal(Py_BuildValue("(II)", width, height)) : Ref::borrow(Py_None);
    if (!s->format || !s->sensor_size) {
        return {};
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Reading on threads

// The fewest bytes a piece of the file holds: a short file is read on fewer threads than
// asked.
constexpr std::size_t piece_bytes_min = 16384;
// Pieces per thread: the threads take the next piece as they finish one, so a thread that the
// system runs less (a busy machine) holds the others back by a smaller piece.
constexpr std::size_t pieces_per_thread = 4;

// The threads to read `bytes` of the file on, at most `cap`: ombrix.io._threads's rule (the
// count the caller asked for, the process default or the automatic one), which also notes the
// count for ombrix.io.threads_used(). 0 with an error set (a bad OMBRIX_NUM_THREADS).
unsigned reading_threads(std::uint64_t bytes, std::size_t cap) {
    Ref mod = Ref::steal(PyImport_ImportModule("ombrix.io._threads"));
    Ref n = mod ? Ref::steal(PyObject_CallMethod(mod.get(), "_native_count", "KK",
                                                 static_cast<unsigned long long>(bytes),
                                                 static_cast<unsigned long long>(cap)))
                : Ref();
    const unsigned long v = n ? PyLong_AsUnsignedLong(n.get()) : 0;
    if (!n || (v == static_cast<unsigned long>(-1) && PyErr_Occurred())) {
        return 0;
    }
    return static_cast<unsigned>(std::clamp<unsigned long>(v, 1, 1024));
}

// A piece of the file, from a line start to the next piece's: read and parsed as a reader of
// its own reads a file of these bytes (the layer's fill, its own block buffer, its own parser
// counting lines from 0), over the descriptor of the reader.
struct Piece final : fl::ReaderCore {
    CsvRecords csv;
    fl::RecordBuffer out{k::record_size, true};
    int rc = fl::step_ok;     // how its parsing ended: step_ok, step_bad_data, or a failure
    std::uint64_t stood = 0;  // the first byte of the file it did not consume

    Piece(const CsvState& s, std::uint64_t from, std::uint64_t to) : stood(from) {
        decoder = &csv;
        csv.parser = kc::Parser(s.csv.parser.layout(), 0);
        src.fd = s.src.fd;
        src.positioned = true;
        src.offset = from;
        src.limit = to;
        time_offset = s.time_offset;
        keeping = s.keeping;
        keep_from = s.keep_from;
        keep_to = s.keep_to;
        keep_top = s.keep_top;
    }
    ~Piece() override { src.fd = -1; }  // the reader's: not closed here
    Ref counts() override { return {}; }
    Ref triggers(PyObject*) override { return {}; }

    // Parses the piece to its end, unless `stop` comes to `index` or below (a piece before it
    // holds a bad row, or the read was interrupted): its records are not needed then. Without
    // the interpreter lock.
    void parse(std::size_t index, const std::atomic<std::size_t>& stop) noexcept {
        const auto bytes = static_cast<std::size_t>(src.limit - src.offset);
        if (!out.reserve(std::min(decoder->expected_records(bytes), fl::first_reservation))) {
            rc = fl::step_no_memory;
            return;
        }
        bool done = false;
        while (!done && stop.load(std::memory_order_relaxed) > index && rc == fl::step_ok) {
            rc = fl::pull_step(*this, out, ~std::size_t{0}, true, done);
        }
        stood = src.offset - src.held();
        std::vector<std::uint8_t>().swap(src.buf);  // its block is read
        src.pos = src.end = 0;
    }
};

// The first line start at or after `at` in [.., end) of the file: after the first LF from
// byte at-1 on, or `end`. Without the interpreter lock; an errno on a failed read.
int line_start(int fd, std::uint64_t at, std::uint64_t end, std::uint64_t& start) noexcept {
    unsigned char block[4096];
    std::uint64_t q = at - 1;
    while (q < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - q));
        const ssize_t got = ::pread(fd, block, want, static_cast<off_t>(q));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            break;
        }
        if (const void* lf = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
            start = q + static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - block) + 1;
            return 0;
        }
        q += static_cast<std::size_t>(got);
    }
    start = end;
    return 0;
}

// Reads the rest of a regular file on the threads that the rule gives, into `out`: the same
// records (and counts, line numbers and bad row) as the one-thread read. The bytes from the
// first unread line start to the end of the file are cut into pieces of about equal size,
// each cut moved on to a line start; the threads parse the pieces, each taking the next as it
// finishes one, and then copy the pieces' records into the result in order (a piece's memory
// is freed as it is copied: the peak is the result and a few MiB a piece). Returns 1 when
// done, 0 with an error set, and -1 for the one-thread read (one thread is what the rule
// gives, or the reading stands where no piece may start: a pipe, a row carried over, a bad
// row).
//
// The reader's state afterwards is the one-thread read's: at the end of the file, or at a bad
// row with the records before it pending and its ValueError raised. A read that fails
// otherwise (an OSError, memory, Ctrl-C) leaves the reader where it was, so the next read
// gives all the events again.
int read_on_threads(CsvState& s, fl::RecordBuffer& out) {
    const kc::Parser& parser = s.csv.parser;
    const bool fits = s.src.positioned && parser.fault() == kc::Fault::none && !parser.carrying() && !s.csv.error();
    const std::uint64_t begin = s.src.offset - s.src.held();
    std::uint64_t end = begin;
    struct stat st;
    if (fits && ::fstat(s.src.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > begin) {
        end = std::max(begin, std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), s.src.limit));
    }
    const std::uint64_t bytes = end - begin;
    const std::size_t most = fits ? static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes / piece_bytes_min)) : 1;
    const unsigned n = reading_threads(bytes, most);
    if (n == 0) {
        return 0;
    }
    if (n == 1) {
        return -1;
    }
    const std::size_t m = std::min(most, std::size_t{n} * pieces_per_thread);  // the pieces

    // The cuts, at line starts.
    std::vector<std::uint64_t> cut;
    std::vector<std::unique_ptr<Piece>> pieces;
    std::vector<std::size_t> at;  // where each piece's records go in the result
    try {
        cut.resize(m + 1);
        pieces.resize(m);
        at.resize(m);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
    }
    int err = 0;
    {
        fl::WithoutLock unlocked;
        s.stop_reading();  // its block is dropped: the source's offset has not moved past it
        cut[0] = begin;
        cut[m] = end;
        for (std::size_t i = 1; i < m && !err; ++i) {
            std::uint64_t at = end;
            err = line_start(s.src.fd, begin + bytes * i / m, end, at);
            cut[i] = std::max(cut[i - 1], at);
        }
    }
    if (err) {
        raise_os_error(err, s.path.get());
        return 0;
    }
    for (std::size_t i = 0; i < m; ++i) {
        pieces[i].reset(new (std::nothrow) Piece(s, cut[i], cut[i + 1]));
        if (!pieces[i]) {
            PyErr_NoMemory();
            return 0;
        }
    }

    // The threads parse pieces while there are any, then wait to copy them into the result
    // (or to quit).
    enum class Phase { parse, copy, quit };
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::parse;
    std::size_t parsing = 0;  // threads still parsing
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop{m};                       // the pieces from this index on need not be parsed
    const std::size_t ahead = s.pending.n - s.pending_pos;  // records decoded before, given first
    auto parse_all = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < m;) {
            pieces[i]->parse(i, stop);
            if (pieces[i]->rc != fl::step_ok) {
                // its records end there: those of the pieces after it are not needed
                std::size_t was = stop.load();
                while (i < was && !stop.compare_exchange_weak(was, i)) {
                }
            }
        }
    };
    // A piece's records go over in steps, and the pages of a mapped piece are given back to the
    // system as they are copied: the memory in use stays about the result's size.
    auto copy_all = [&] {
        constexpr std::size_t step = std::size_t{4} << 20;
        for (std::size_t i; (i = next.fetch_add(1)) < m;) {
            fl::RecordBuffer& r = pieces[i]->out;
            const std::size_t bytes = r.n * k::record_size;
            std::uint8_t* to = out.data + at[i] * k::record_size;
            for (std::size_t done = 0, freed = 0; done < bytes;) {
                const std::size_t take = std::min(step, bytes - done);
                std::memcpy(to + done, r.data + done, take);
                done += take;
                const std::size_t whole = done & ~(fl::RecordBuffer::huge_page - 1);
                if (r.mapped && whole > freed) {
                    ::madvise(r.data + freed, whole - freed, MADV_DONTNEED);
                    freed = whole;
                }
            }
            r = fl::RecordBuffer();
        }
    };
    auto work = [&] {
        parse_all();
        std::unique_lock<std::mutex> lock(mutex);
        --parsing;
        changed.notify_all();
        changed.wait(lock, [&] { return phase != Phase::parse; });
        if (phase == Phase::copy) {
            lock.unlock();
            copy_all();
        }
    };
    std::vector<std::thread> threads;
    {
        fl::WithoutLock unlocked;
        try {
            threads.reserve(n);
            while (threads.size() < n) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++parsing;
                }
                try {
                    threads.emplace_back(work);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    --parsing;
                    throw;
                }
            }
        } catch (...) {
            // fewer threads than asked: those started parse every piece
        }
        if (threads.empty()) {
            parse_all();
        }
    }
    auto finish = [&](Phase how) {
        fl::WithoutLock unlocked;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (how == Phase::copy) {
                next.store(0);  // every thread has left parse_all: the pieces are taken again
            }
            phase = how;
        }
        changed.notify_all();
        if (how == Phase::copy) {
            if (ahead) {
                std::memcpy(out.data, s.pending.data + s.pending_pos * k::record_size, ahead * k::record_size);
            }
            copy_all();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    };
    // Waiting for the pieces, the signal handlers run: Ctrl-C stops the read (the threads give
    // up their pieces, and the read quits once none is parsing).
    if (!fl::wait_running_signals(mutex, changed, [&] { return parsing == 0; }, [&] { stop.store(0); })) {
        finish(Phase::quit);
        return 0;
    }

    // The pieces up to the first that did not parse to its end give the records, in order.
    std::size_t last = 0;
    while (last + 1 < m && pieces[last]->rc == fl::step_ok) {
        ++last;
    }
    const int rc = pieces[last]->rc;
    if (rc != fl::step_ok && rc != fl::step_bad_data) {
        finish(Phase::quit);
        if (rc == fl::step_no_memory) {
            PyErr_NoMemory();
        } else {
            raise_os_error(rc, s.path.get());
        }
        return 0;
    }
    std::size_t total = ahead;
    for (std::size_t i = 0; i < m; ++i) {
        at[i] = total;
        if (i <= last) {
            total += pieces[i]->out.n;
        } else {
            pieces[i]->out.n = 0;  // after a bad row: not given
        }
    }
    if (!out.reserve(total)) {
        finish(Phase::quit);
        PyErr_NoMemory();
        return 0;
    }
    finish(Phase::copy);
    out.n = total;

    // The reader's state: that after the last piece read.
    s.pending.n = s.pending_pos = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        s.csv.follow(pieces[i]->csv);
    }
    s.src.pos = s.src.end = 0;
    s.need_more = false;
    s.src.offset = pieces[last]->stood;
    s.src.eof = rc == fl::step_ok;
    if (rc == fl::step_bad_data) {
        s.give_back(out);
        PyErr_Format(PyExc_ValueError, "%R: %s", s.path.get(), s.csv.error());
        return 0;
    }
    return 1;
}

// The rest of the file as one array: on threads where the rule gives several, else by the
// layer's one-thread read.
PyObject* rest_array(PyObject* globals, fl::ReaderCore& core) {
    auto& s = static_cast<CsvState&>(core);
    fl::RecordBuffer out(k::record_size, true);
    const int threaded = read_on_threads(s, out);
    if (threaded == 0 || (threaded < 0 && !fl::read_rest(s, out))) {
        return nullptr;
    }
    return fl::events_array(globals, out).release();
}
}  // namespace
