// ombrix.io file layer: the input file in blocks, the read ahead, and the text header.
//
// A `Source` holds the bytes of the file not decoded yet. A regular file is read in blocks of
// a mebibyte at the source's own offset, with a helper thread (`ReadAhead`) reading the next
// block while the decoder works on the one before. Any other file (a pipe, a terminal) is read
// in sequence by the calling thread, each read waiting at most `wait_ms` for bytes, so a
// signal handler runs soon however long the writer stalls.
#pragma once

#include <Python.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/records.hpp"

namespace ombrix::filelayer {

inline constexpr std::size_t block_bytes = std::size_t{1} << 20;   // one read of the file
inline constexpr std::size_t header_limit = std::size_t{1} << 20;  // the data starts within this
// How long a read of a pipe waits for bytes before the caller looks at the signals (ms).
inline constexpr int wait_ms = 50;

// What a read without the interpreter lock reports besides 0 and an errno: no bytes came
// within `wait_ms` (or a signal arrived); the caller runs the signal handlers and asks again.
inline constexpr int read_waiting = -2;

class ReadAhead;

struct Source {
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::size_t pos = 0;  // next unread byte in buf
    std::size_t end = 0;  // bytes held in buf
    bool eof = false;
    // A regular file is read at the source's own offset (the bytes read and held so far), so
    // a read ahead in flight does not move it, and a child process after a fork continues
    // from where the source stands; other files (pipes) are read in sequence.
    bool positioned = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = ~std::uint64_t{0};  // a regular file ends here for the reader (a ranged read)
    std::vector<std::uint8_t> spare;          // the block a read ahead reads into
    ReadAhead* ahead = nullptr;               // reading the next block on a helper thread, if any

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { close(); }

    void close() noexcept {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::vector<std::uint8_t>().swap(buf);
        std::vector<std::uint8_t>().swap(spare);
        pos = end = 0;
        eof = true;
    }

    std::size_t held() const noexcept { return end - pos; }

    // Makes more bytes held: with a read ahead running, the block it read; otherwise the
    // unread bytes move to the front and the file is read (a regular file until the buffer is
    // full or the file ends; a pipe once, for what it has). A full buffer grows by a block.
    // Runs without the interpreter lock. Returns 0, read_waiting or the errno of a failed
    // read; the bytes read before a failure are kept.
    int refill() noexcept;

    int read_here() noexcept {
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == buf.size()) {
            try {
                buf.resize(buf.size() + block_bytes);
            } catch (...) {
                return ENOMEM;
            }
        }
        std::size_t got = 0;
        bool at_end = false;
        const int err = read_at(buf.data() + end, buf.size() - end, offset, got, at_end);
        end += got;
        offset += got;
        if (at_end) {
            eof = true;
        }
        return err;
    }

    // Reads at `p` the bytes of the file from `at` (a regular file: until `n` are read or the
    // file ends) or the next ones (a pipe: what one read gives, after waiting at most wait_ms
    // for them); the end of the file sets `at_end`; sets `got`. Touches no member but the
    // descriptor. Returns 0, read_waiting or the errno of a failed read.
    int read_at(std::uint8_t* p, std::size_t n, std::uint64_t at, std::size_t& got, bool& at_end) noexcept {
        got = 0;
        at_end = false;
        if (!positioned) {
            struct pollfd w = {fd, POLLIN, 0};
            const int ready = ::poll(&w, 1, wait_ms);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                return read_waiting;
            }
            const ssize_t r = ::read(fd, p, n);
            if (r < 0) {
                return errno == EINTR || errno == EAGAIN ? read_waiting : errno;
            }
            if (r == 0) {
                at_end = true;
            }
            got = static_cast<std::size_t>(r);
            return 0;
        }
        if (at >= limit) {
            at_end = true;
            return 0;
        }
        if (n > limit - at) {
            n = static_cast<std::size_t>(limit - at);
            at_end = true;  // once these are read
        }
        while (got < n) {
            const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (r == 0) {
                at_end = true;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        return 0;
    }
};

// A helper thread that reads the next block of a regular file while the decoder works on the
// bytes before it, so the decoder does not wait for the copy out of the system's file cache.
// A reader starts one with its first long read (read_all, windows, a large chunk) and keeps
// it until the end of the file or until it closes. One block is read ahead at a time, at the
// source's offset, which moves on only when the decoder takes the block. Where no thread can
// be started, the source reads for itself; in a child process after a fork (where the helper
// does not exist) too, from the source's offset. A pipe gets none (its reads are made where
// signals can stop them).
class ReadAhead {
public:
    // A block is read after `head` bytes of room for the source's unread bytes (the part of
    // a word left at the end of the block before: the decoder asks for more only then),
    // which move there when it is taken.
    static constexpr std::size_t head = 64;
    static constexpr std::size_t room = head + block_bytes;  // the size of either buffer

    explicit ReadAhead(Source& src) noexcept : src_(src) {
        if (src.fd < 0 || src.eof || !src.positioned) {
            return;
        }
        try {
            // Both buffers hold a block after `head` bytes: taking a block never needs memory.
            if (src.buf.size() < room) {
                src.buf.resize(room);
            }
            if (src.spare.size() < room) {
                src.spare.resize(room);
            }
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return;  // no helper: the source reads for itself
        }
        src.ahead = this;
        ask();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Ends the helper. A block being read is waited for (a read of a regular file, which
    // ends) and dropped: the source's offset has not moved past it, so it is read again if
    // the source reads on. Called without the interpreter lock.
    ~ReadAhead() {
        if (!thread_.joinable()) {
            return;
        }
        src_.ahead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The process the helper runs in.
    pid_t pid() const noexcept { return pid_; }

    // The source's refill while the helper runs.
    int refill() noexcept {
        if (::getpid() != pid_) {
            src_.ahead = nullptr;  // forked: the helper stayed in the parent
            return src_.read_here();
        }
        if (!asked_) {
            ask();
        }
        const int err = wait_and_keep();
        if (!err && !src_.eof) {
            ask();
        }
        return err;
    }

private:
    // Waits for the block asked for and puts it after the source's unread bytes: these move
    // into the free head before the block and the buffers trade places; more than a head of
    // them (a decoder that needs a longer unit than it holds) has the block copied after them.
    int wait_and_keep() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return done_; });
        }
        asked_ = false;
        Source& s = src_;
        const std::size_t left = s.held();
        if (left <= head) {
            std::memcpy(s.spare.data() + head - left, s.buf.data() + s.pos, left);
            s.buf.swap(s.spare);
            s.pos = head - left;
            s.end = head + got_;
        } else {
            try {
                std::memmove(s.buf.data(), s.buf.data() + s.pos, left);
                s.pos = 0;
                s.end = left;
                if (s.buf.size() < left + got_) {
                    s.buf.resize(left + got_);
                }
            } catch (...) {
                return ENOMEM;  // the block is read again at the next refill
            }
            std::memcpy(s.buf.data() + left, s.spare.data() + head, got_);
            s.end = left + got_;
        }
        s.offset += got_;
        if (at_end_) {
            s.eof = true;
        }
        return err_;
    }

    void ask() noexcept {
        asked_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            at_ = src_.offset;
            done_ = false;
            go_ = true;
        }
        wake_.notify_all();
    }

    // The helper: reads a block into the spare buffer each time one is asked for. The source
    // is not read by anyone else meanwhile, and none of its fields change (the block's size
    // and end are passed back).
    void run() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || go_; });
            if (quit_) {
                return;
            }
            go_ = false;
            const std::uint64_t at = at_;
            lock.unlock();
            std::size_t got = 0;
            bool at_end = false;
            const int err = src_.read_at(src_.spare.data() + head, block_bytes, at, got, at_end);
            lock.lock();
            got_ = got;
            at_end_ = at_end;
            err_ = err;
            done_ = true;
            wake_.notify_all();
        }
    }

    Source& src_;
    const pid_t pid_ = ::getpid();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;  // the decoder's side: a block is asked for and not kept yet
    // Shared with the helper, under the mutex:
    bool go_ = false;       // a block is to be read, from at_
    std::uint64_t at_ = 0;  // its offset in the file
    bool done_ = false;     // the asked block is read
    bool quit_ = false;
    std::size_t got_ = 0;
    bool at_end_ = false;
    int err_ = 0;
};

inline int Source::refill() noexcept { return ahead ? ahead->refill() : read_here(); }

// Raises the OSError of errno `err` for the file `path`.
inline void raise_os_error(int err, PyObject* path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// Refills `src` with the interpreter lock released, running the signal handlers while a pipe
// has no bytes yet. False with an error set when the read failed or a handler raised.
inline bool refill_checked(Source& src, PyObject* path) {
    for (;;) {
        const int err = without_lock([&] { return src.refill(); });
        if (err == 0) {
            return true;
        }
        if (err != read_waiting) {
            raise_os_error(err, path);
            return false;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

// Opens `path` (str, bytes or os.PathLike) for reading, with the interpreter lock released
// while the system opens it. A directory is refused (IsADirectoryError).
inline bool open_file(PyObject* path, Source& src) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return false;
    }
    Ref name = Ref::steal(encoded);
    const char* cpath = PyBytes_AS_STRING(name.get());
    for (;;) {
        int fd = -1;
        int err = 0;
        {
            WithoutLock unlocked;
            // A FIFO opens only when a writer does: without O_NONBLOCK the open could wait for
            // ever; the flag is cleared once it is open, and reads wait through poll().
            fd = ::open(cpath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                err = errno;
            } else {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                    ::close(fd);
                    fd = -1;
                    err = EISDIR;
                } else {
                    src.positioned = S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
                    const int flags = ::fcntl(fd, F_GETFL);
                    if (flags >= 0) {
                        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                    }
                }
            }
        }
        if (fd >= 0) {
            src.fd = fd;
            return true;
        }
        if (err == EINTR) {
            if (PyErr_CheckSignals() < 0) {
                return false;
            }
            continue;
        }
        Ref shown = Ref::steal(PyOS_FSPath(path));
        raise_os_error(err, shown ? shown.get() : path);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The text header

// Reads a text header of '% keyword value' lines, in file order into `header` (the keyword is
// the text up to the first space, the value the rest; a CR before the LF is dropped). The
// binary data starts after a '% end' line, or at the first line that does not begin with
// '% '; it must start within the first MiB (`what` names the format in that error). Leaves
// src.pos at the first data byte. A pipe is read only as far as the header needs.
inline bool read_percent_header(Source& src, PyObject* path, PyObject* header, const char* what) {
    const std::size_t limit = header_limit + 2;
    try {
        src.buf.resize(limit > block_bytes ? limit : block_bytes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // A regular file is read until the buffer is full or the file ends; a pipe once, and
    // again while a line goes on past what it gave.
    if (!refill_checked(src, path)) {
        return false;
    }
    std::size_t i = 0;
    for (;;) {
        const std::uint8_t* b = src.buf.data();
        const bool all = src.eof || src.end >= limit;  // nothing more comes into the buffer
        if (i + 2 > src.end) {
            if (all || (i < src.end && b[i] != '%')) {
                break;
            }
        } else if (b[i] != '%' || b[i + 1] != ' ') {
            break;  // the binary data starts here
        } else if (const void* lf = std::memchr(b + i, '\n', src.end - i); lf || src.eof) {
            std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - b) : src.end;
            const std::size_t next = lf ? stop + 1 : stop;
            if (stop > i + 2 && b[stop - 1] == '\r') {
                --stop;
            }
            std::string_view line(reinterpret_cast<const char*>(b + i + 2), stop - i - 2);
            const std::size_t space = line.find(' ');
            const std::string_view key = line.substr(0, space);
            const std::string_view value = space == std::string_view::npos ? std::string_view()
                                                                           : line.substr(space + 1);
            i = next;
            if (key == "end") {
                break;
            }
            if (!key.empty()) {
                Ref k = str(key);
                Ref v = k ? str(value) : Ref();
                if (!v || PyDict_SetItem(header, k.get(), v.get()) < 0) {
                    return false;
                }
            }
            continue;
        } else if (all) {
            i = src.end;  // a line longer than the limit
            break;
        }
        // A pipe that gave part of the header: read on after the bytes held.
        if (!refill_checked(src, path)) {
            return false;
        }
    }
    if (i > header_limit) {
        PyErr_Format(PyExc_ValueError, "%R: the %s header has no binary data start within the first 1 MiB", path, what);
        return false;
    }
    src.pos = i;
    return true;
}

// A header value as UTF-8, or an empty view when the key is absent.
inline std::string_view header_value(PyObject* header, const char* key) {
    PyObject* v = PyDict_GetItemString(header, key);  // borrowed
    if (!v) {
        return {};
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &len);
    if (!s) {
        PyErr_Clear();
        return {};
    }
    return {s, static_cast<std::size_t>(len)};
}

// A decimal count of microseconds (spaces around it allowed) that fits 64 bits; false for any
// other text.
inline bool parse_time(std::string_view s, std::uint64_t& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    if (s.empty() || s.size() > 20) {
        return false;
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9' || __builtin_mul_overflow(v, 10, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint64_t>(ch - '0'), &v)) {
            return false;
        }
    }
    out = v;
    return true;
}

// A sensor side (1 to 65536) written in decimal, spaces around it allowed; false for any other
// text.
inline bool parse_size(std::string_view s, long long& out) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    if (s.empty() || s.size() > 6) {
        return false;
    }
    long long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65536) {
        return false;
    }
    out = v;
    return true;
}

// `sensor_size=`: None, or a tuple of two positive ints, returned as a new (width, height).
inline bool sensor_size_argument(PyObject* arg, Ref& out) {
    if (arg == Py_None) {
        out = Ref::borrow(Py_None);
        return true;
    }
    if (!PyTuple_Check(arg)) {
        ombrix::frame::raise_arg_type("sensor_size", "tuple", arg);
        return false;
    }
    if (PyTuple_GET_SIZE(arg) != 2) {
        PyErr_Format(PyExc_ValueError, "sensor_size must be a (width, height) pair, got %R", arg);
        return false;
    }
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(arg, i);
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sensor_size must hold two ints, got %R", arg);
            return false;
        }
        v[i] = PyLong_AsLongLong(item);
        if (v[i] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (v[i] < 1 || v[i] > 65536) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be two positive sizes up to 65536, got %R", arg);
            return false;
        }
    }
    out = Ref::steal(Py_BuildValue("(LL)", v[0], v[1]));
    return bool(out);
}

}  // namespace ombrix::filelayer
