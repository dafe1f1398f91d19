// ombrix.io file layer: the temporary-name writer.
//
// A recording is written beside its target under a temporary name and renamed over it only
// when complete, so a failed or abandoned write never leaves a partial file at the path asked
// for. Replacing a file keeps what the target was: an existing target's permission bits (and
// owner, where the system allows) go to the new file, and a symbolic link is followed, so the
// file it names is replaced and the link stays. By default the data and then the folder entry
// are flushed to stable storage before the commit returns. A writer copied into a child
// process by fork() touches nothing there: only the process that opened it commits or removes
// the file.
//
// A target that is a character device or a FIFO is written straight into, as a copy to it
// would be: no temporary name, rename or flush (so /dev/null is a sink). A writer that goes
// back in its file (open with `seeks`) writes to an unnamed file in the temporary folder
// instead, copied into the device or FIFO at the commit. A folder, a block device and a socket
// are refused.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::filelayer {

// The folder part and the name part of a path ("a/b.raw" gives "a/" and "b.raw").
inline void split_path(const std::string& path, std::string& dir, std::string& base) {
    const std::size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names after its symbolic links are followed (a link to a missing file gives
// that file's path). The path itself when it is no link; an errno for a loop of links.
inline int follow_links(const std::string& path, std::string& out) {
    out = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return 0;
        }
        std::vector<char> to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t len = ::readlink(out.c_str(), to.data(), to.size());
        if (len < 0) {
            return errno;
        }
        std::string next(to.data(), static_cast<std::size_t>(len));
        if (next.empty()) {
            return ENOENT;
        }
        if (next[0] != '/') {
            std::string dir, base;
            split_path(out, dir, base);
            next = dir + next;
        }
        out = std::move(next);
    }
    return ELOOP;
}

// A thread a writer starts for itself and ends with join(). In a child process after fork()
// the thread does not exist: abandoned() is true there, and join() leaves its handle as it is
// (there is nothing to wait for, and the state it shared may be held by a lock of the parent).
class Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { join(); }

    // Starts `fn` on a new thread; false when the system has no thread for it.
    template <class Fn>
    bool start(Fn fn) noexcept {
        try {
            thread_ = std::make_unique<std::thread>(std::move(fn));
        } catch (...) {
            return false;
        }
        pid_ = ::getpid();
        return true;
    }
    bool running() const noexcept { return thread_ != nullptr; }
    bool abandoned() const noexcept { return thread_ && pid_ != ::getpid(); }
    // Waits for the thread to end (the caller has told it to).
    void join() noexcept {
        if (!thread_) {
            return;
        }
        if (abandoned()) {
            (void)thread_.release();
            return;
        }
        thread_->join();
        thread_.reset();
    }

private:
    std::unique_ptr<std::thread> thread_;
    pid_t pid_ = 0;
};

class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Creates the temporary file beside the file `target` names (or opens the device or FIFO
    // it is; `seeks`: the writer will write at earlier offsets of its file). Runs without the
    // interpreter lock; returns 0 or the errno of the failure (refusal() then says why a
    // target that exists is not written).
    int open(const std::string& target, bool seeks = false) noexcept {
        try {
            refusal_ = nullptr;
            // (Asked of the path itself: a link of /proc, such as /dev/stdout, names no path.)
            struct stat at;
            if (::stat(target.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) {
                final_ = target;
                return open_special(at.st_mode, seeks);
            }
            if (const int err = follow_links(target, final_)) {
                return err;
            }
            std::string dir, base;
            split_path(final_, dir, base);
            std::random_device rd;
            int fd = -1;
            for (int attempt = 0; attempt < 100; ++attempt) {
                const std::uint64_t nonce = (std::uint64_t{rd()} << 32) ^ rd();
                char tail[40];
                std::snprintf(tail, sizeof tail, ".%016llx.tmp", static_cast<unsigned long long>(nonce));
                temp_ = dir + "." + base + tail;
                fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0 || errno != EEXIST) {
                    break;
                }
            }
            if (fd < 0) {
                return errno;
            }
            // An existing target: the new file takes its permission bits (and owner and group,
            // where allowed; a failure there leaves the writer's own).
            struct stat st;
            if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
                    // not permitted: the file is the writer's
                }
                if (::fchmod(fd, st.st_mode & 07777) != 0) {
                    // kept as created
                }
            }
            fd_ = fd;
            owner_ = ::getpid();
            return 0;
        } catch (...) {
            return ENOMEM;
        }
    }

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // Why open() refused a target that exists (a block device, a socket), or null.
    const char* refusal() const noexcept { return refusal_; }
    // Whether the target is a character device or a FIFO.
    bool stream() const noexcept { return kind_ != Kind::file; }
    // Whether this process opened the file (false in a child after fork()).
    bool owned() const noexcept { return fd_ < 0 || owner_ == ::getpid(); }

    // Writes that go to stable storage at the commit start their way there as they are made
    // (every `kick_bytes`), so the flush at the end waits for the last of them only.
    void flush_early(bool on) noexcept { flush_early_ = on && kind_ == Kind::file; }

    // Writes `n` bytes at `p`; 0 or the errno of the failure (also of a flush the writes
    // asked for before). With flush_early, every `kick_bytes` written start their way to
    // stable storage. Written by the sink's writing thread (`behind`), they are flushed by
    // fdatasync on a thread of the file's own while the writes go on: a disk that holds
    // writes in a cache of its own empties it only when asked to, so started writes alone
    // would leave all of it for the flush at the commit. Written on the caller's thread, they
    // are started without waiting (sync_file_range, where the system has it).
    int write_all(const void* p, std::size_t n, bool behind = false) noexcept {
        if (const int err = write_out(p, n)) {
            return err;
        }
        if (!flush_early_ || written_ - kicked_ < kick_bytes) {
            return 0;
        }
        if (behind && ask_flush()) {
            kicked_ = written_;
            std::lock_guard<std::mutex> lock(flush_mutex_);
            return flush_failed_;
        }
#ifdef SYNC_FILE_RANGE_WRITE
        ::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                          SYNC_FILE_RANGE_WRITE);
        kicked_ = written_;
#endif
        return 0;
    }

    // Ends the thread that flushes, if it runs; a flush it was asked for and has not begun
    // is left to the commit's. 0 or the errno of a flush of it that failed.
    int settle() noexcept {
        if (flusher_.running() && !flusher_.abandoned()) {
            {
                std::lock_guard<std::mutex> lock(flush_mutex_);
                flush_quit_ = true;
            }
            flush_wake_.notify_all();
        }
        flusher_.join();
        flush_quit_ = false;
        return flush_failed_;
    }

private:
    // Asks the flushing thread (started at the first ask) for a flush of what is written;
    // false without a thread for it.
    bool ask_flush() noexcept {
        if (!flusher_.running() && !flusher_.start([this] { flush_loop(); })) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(flush_mutex_);
            flush_wanted_ = true;
        }
        flush_wake_.notify_all();
        return true;
    }

    void flush_loop() noexcept {
        std::unique_lock<std::mutex> lock(flush_mutex_);
        for (;;) {
            flush_wake_.wait(lock, [this] { return flush_wanted_ || flush_quit_; });
            if (flush_quit_) {
                return;
            }
            flush_wanted_ = false;
            lock.unlock();
            const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
            lock.lock();
            if (err && !flush_failed_) {
                flush_failed_ = err;
            }
        }
    }

private:
    enum class Kind : std::uint8_t { file, stream, spool };

    // open() of a target that exists and is no regular file.
    int open_special(mode_t mode, bool seeks) noexcept {
        if (S_ISDIR(mode)) {
            return EISDIR;
        }
        if (!S_ISCHR(mode) && !S_ISFIFO(mode)) {
            refusal_ = S_ISBLK(mode)    ? "a block device is not written to; give a file, a character device or a FIFO"
                       : S_ISSOCK(mode) ? "a socket is not written to; give a file, a character device or a FIFO"
                                        : "not a regular file, a character device or a FIFO";
            return EINVAL;
        }
        // A FIFO's opening waits for its reader; a signal ends the wait (EINTR).
        const int sink = ::open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (sink < 0) {
            return errno;
        }
        int fd = sink;
        if (seeks) {
            fd = spool_file();
            if (fd < 0) {
                const int err = errno;
                ::close(sink);
                return err;
            }
            sink_ = sink;
        }
        kind_ = seeks ? Kind::spool : Kind::stream;
        fd_ = fd;
        owner_ = ::getpid();
        return 0;
    }

    // A file without a name in the temporary folder ($TMPDIR, else /tmp); -1 with errno.
    static int spool_file() noexcept {
        const char* env = std::getenv("TMPDIR");
        const std::string dir = env && *env ? env : "/tmp";
#ifdef O_TMPFILE
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            return fd;
        }
#endif
        std::string name = dir + "/ombrix-XXXXXX";
        const int named = ::mkstemp(name.data());
        if (named >= 0) {
            ::unlink(name.c_str());
            (void)::fcntl(named, F_SETFD, FD_CLOEXEC);
        }
        return named;
    }

    // The spooled file into the device or FIFO; 0 or an errno.
    int copy_spool() noexcept {
        std::vector<std::uint8_t> buf;
        try {
            buf.resize(std::size_t{1} << 20);
        } catch (...) {
            return ENOMEM;
        }
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, buf.data(), buf.size(), at);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (got == 0) {
                return 0;
            }
            if (const int err = write_fd(sink_, buf.data(), static_cast<std::size_t>(got))) {
                return err;
            }
            at += got;
        }
    }

    // fsync(), again when a signal cut it short: a signal does not stop a commit half done.
    static int sync(int fd) noexcept {
        while (::fsync(fd) != 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    static int write_fd(int fd, const std::uint8_t* b, std::size_t n) noexcept {
        while (n) {
            const ssize_t w = ::write(fd, b, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            b += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }

    int write_out(const void* p, std::size_t n) noexcept {
        const auto* b = static_cast<const std::uint8_t*>(p);
        while (n) {
            const ssize_t w = ::write(fd_, b, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            b += w;
            n -= static_cast<std::size_t>(w);
            written_ += static_cast<std::uint64_t>(w);
        }
        return 0;
    }

public:
    // Flushes the file (with `durable`), closes it and renames it onto the target, then
    // flushes the folder entry (with `durable`); a device or FIFO is closed, after the copy of
    // the spooled file. On failure the temporary file is removed. Runs without the interpreter
    // lock; returns 0 or the errno of the failure.
    int commit(bool durable) noexcept {
        if (fd_ < 0) {
            return EBADF;
        }
        if (!owned()) {
            return EPERM;
        }
        int err = settle();
        if (kind_ != Kind::file) {
            return commit_stream(err);
        }
        if (durable && !err) {
            err = sync(fd_);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR && !err) {
            err = errno;
        }
        if (!err && ::rename(temp_.c_str(), final_.c_str()) != 0) {
            err = errno;
        }
        if (err) {
            ::unlink(temp_.c_str());
            return err;
        }
        if (durable) {
            std::string dir, base;
            try {
                split_path(final_, dir, base);
            } catch (...) {
                return ENOMEM;
            }
            const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                // Some file systems cannot flush a folder (EINVAL): the rename is as durable
                // as they make it.
                err = sync(dfd);
                if (err == EINVAL || err == EROFS) {
                    err = 0;
                }
                ::close(dfd);
            }
        }
        return err;
    }

    // Closes and removes the temporary file, if one is still open; in a child process after
    // fork() it only closes its copy of the descriptor. What went into a device or FIFO is
    // there.
    void discard() noexcept {
        settle();
        if (fd_ >= 0) {
            const bool mine = owned();
            ::close(fd_);
            fd_ = -1;
            if (mine && kind_ == Kind::file) {
                ::unlink(temp_.c_str());
            }
        }
        if (sink_ >= 0) {
            ::close(sink_);
            sink_ = -1;
        }
    }

private:
    // commit() of a device or FIFO target: the spooled file copied into it, and closed.
    int commit_stream(int err) noexcept {
        if (!err && kind_ == Kind::spool) {
            err = copy_spool();
        }
        for (int* fd : {&fd_, &sink_}) {
            if (*fd >= 0 && ::close(*fd) != 0 && errno != EINTR && !err) {
                err = errno;
            }
            *fd = -1;
        }
        return err;
    }

public:
private:
    static constexpr std::uint64_t kick_bytes = std::uint64_t{8} << 20;
    std::string final_;  // the target with its links followed
    std::string temp_;
    int fd_ = -1;    // the temporary file, the device or FIFO, or the spool
    int sink_ = -1;  // the device or FIFO that the spool goes to
    Kind kind_ = Kind::file;
    const char* refusal_ = nullptr;
    pid_t owner_ = 0;
    bool flush_early_ = false;
    std::uint64_t written_ = 0;  // bytes written
    std::uint64_t kicked_ = 0;   // bytes whose way to stable storage was started

    // The thread that flushes behind the sink's writing thread; its state under flush_mutex_.
    Helper flusher_;
    std::mutex flush_mutex_;
    std::condition_variable flush_wake_;
    bool flush_wanted_ = false, flush_quit_ = false;
    int flush_failed_ = 0;  // the errno of its first failed flush
};

// A window [cur, end) of writable bytes, the shape of the encoders' sinks: `reserve(n)` makes
// room for n bytes, draining what was written; false when the destination failed.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    bool reserve(std::size_t n) { return static_cast<std::size_t>(end - cur) >= n || make_room(n); }

    std::byte* cur = nullptr;
    std::byte* end = nullptr;

protected:
    virtual bool make_room(std::size_t n) = 0;
};

// Encoded bytes on their way to a temporary file, through a buffer of about a mebibyte.
// `Base` is a sink type with the members of ByteSink (an encoder's own sink type).
// A format may derive from it (the RAW writer puts its header in when the first word comes).
//
// A large batch can write behind: between `write_behind(true)` and `settle()`, a full buffer
// goes to a thread of the sink's own, which writes it to the file while the encoder fills the
// next one (at most `buffers` of them are in flight). `settle()` waits until the buffers
// handed over are written and ends the thread, so a failed write is still reported by the
// batch that made it, and the file is touched by one thread at a time. `File` is TempFile, or
// a stand-in with its write_all (the kernel harness's).
template <class Base = ByteSink, class File = TempFile>
class FileSink : public Base {
public:
    explicit FileSink(File& file) : file_(file) {
        pool_[0].resize(block);
        use(0);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override { settle(); }

    // Writes out what is buffered; false with `error` set when the file refused it.
    bool drain() noexcept {
        if (!settle()) {
            return false;
        }
        const std::size_t n = held();
        if (n) {
            if (const int err = file_.write_all(pool_[current_].data(), n)) {
                error = err;
                return false;
            }
        }
        this->cur = pool_[current_].data();
        return true;
    }

    // Lets full buffers be written on a thread of their own from now until `settle()`.
    // Without the memory or the thread for it the sink writes as before.
    void write_behind(bool on) noexcept { behind_ = on; }

    // Waits until every buffer handed to the writing thread is written, and ends the thread;
    // false with `error` set when one of those writes failed. The bytes still buffered stay.
    bool settle() noexcept {
        if (thread_.running()) {
            if (thread_.abandoned()) {  // forked: the writes are the parent's
                thread_.join();
                failed_ = EPERM;
            } else {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    quit_ = true;
                }
                wake_.notify_all();
                thread_.join();
                quit_ = false;
            }
            if (const int err = file_.settle(); err && !failed_) {
                failed_ = err;
            }
            if (failed_ && !error) {
                error = failed_;
            }
        }
        behind_ = false;
        return error == 0;
    }

    int error = 0;

protected:
    bool make_room(std::size_t n) override {
        if (behind_ && n <= block && hand_over()) {
            return true;
        }
        if (error || !drain()) {
            return false;
        }
        if (n > pool_[current_].size()) {
            pool_[current_].resize(n);
            use(current_);
        }
        return true;
    }

private:
    static constexpr std::size_t block = std::size_t{1} << 20;
    static constexpr std::size_t buffers = 3;  // the one being filled and two being written

    std::size_t held() const noexcept { return static_cast<std::size_t>(this->cur - pool_[current_].data()); }

    void use(std::size_t i) noexcept {
        current_ = i;
        this->cur = pool_[i].data();
        this->end = pool_[i].data() + pool_[i].size();
    }

    // Gives the full buffer to the writing thread (started at the first one) and takes a free
    // one; false when the sink should write for itself (no thread, no memory, or a write of
    // the thread failed: the caller's drain then reports it).
    bool hand_over() noexcept {
        if (!thread_.running()) {
            try {
                for (std::vector<std::byte>& b : pool_) {
                    if (b.size() < block) {
                        b.resize(block);
                    }
                }
            } catch (...) {
                behind_ = false;
                return false;
            }
            count_ = 0;
            if (!thread_.start([this] { run(); })) {
                behind_ = false;
                return false;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_) {
            return false;
        }
        queue_[(first_ + count_) % buffers] = {current_, held()};
        ++count_;
        wake_.notify_all();
        wake_.wait(lock, [this] { return count_ < buffers; });
        if (failed_) {
            return false;
        }
        lock.unlock();
        // The buffers are filled in turn and written in order, so the one after the buffer
        // just handed over is free.
        use((current_ + 1) % buffers);
        return true;
    }

    // The writing thread: the buffers handed over, in order, until told to quit with none left.
    void run() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return count_ > 0 || quit_; });
            if (count_ == 0) {
                return;
            }
            const Pending job = queue_[first_];
            lock.unlock();
            const int err = failed_ ? 0 : file_.write_all(pool_[job.index].data(), job.size, true);
            lock.lock();
            if (err && !failed_) {
                failed_ = err;
            }
            first_ = (first_ + 1) % buffers;
            --count_;
            wake_.notify_all();
        }
    }

    struct Pending {
        std::size_t index;  // into pool_
        std::size_t size;   // bytes to write
    };

    File& file_;
    std::vector<std::byte> pool_[buffers];
    std::size_t current_ = 0;  // the buffer being filled
    bool behind_ = false;

    // Shared with the writing thread, under mutex_.
    Helper thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Pending queue_[buffers] = {};
    std::size_t first_ = 0, count_ = 0;  // the buffers handed over and not yet written
    bool quit_ = false;
    int failed_ = 0;  // the errno of the thread's first failed write
};

}  // namespace ombrix::filelayer
