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
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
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

class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Creates the temporary file beside the file `target` names. Runs without the
    // interpreter lock; returns 0 or the errno of the failure.
    int open(const std::string& target) noexcept {
        try {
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
    // Whether this process opened the file (false in a child after fork()).
    bool owned() const noexcept { return fd_ < 0 || owner_ == ::getpid(); }

    // Writes that go to stable storage at the commit start their way there as they are made
    // (every `kick_bytes`), so the flush at the end waits for the last of them only.
    void flush_early(bool on) noexcept { flush_early_ = on; }

    // Writes `n` bytes at `p`; 0 or the errno of the failure.
    int write_all(const void* p, std::size_t n) noexcept {
        const int err = write_out(p, n);
#ifdef SYNC_FILE_RANGE_WRITE
        if (!err && flush_early_ && written_ - kicked_ >= kick_bytes) {
            ::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                              SYNC_FILE_RANGE_WRITE);
            kicked_ = written_;
        }
#endif
        return err;
    }

private:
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
    // flushes the folder entry (with `durable`). On failure the temporary file is removed.
    // Runs without the interpreter lock; returns 0 or the errno of the failure.
    int commit(bool durable) noexcept {
        if (fd_ < 0) {
            return EBADF;
        }
        if (!owned()) {
            return EPERM;
        }
        int err = 0;
        if (durable && ::fsync(fd_) != 0) {
            err = errno;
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
                if (::fsync(dfd) != 0 && errno != EINVAL && errno != EROFS) {
                    err = errno;
                }
                ::close(dfd);
            }
        }
        return err;
    }

    // Closes and removes the temporary file, if one is still open; in a child process after
    // fork() it only closes its copy of the descriptor.
    void discard() noexcept {
        if (fd_ >= 0) {
            const bool mine = owned();
            ::close(fd_);
            fd_ = -1;
            if (mine) {
                ::unlink(temp_.c_str());
            }
        }
    }

private:
    static constexpr std::uint64_t kick_bytes = std::uint64_t{8} << 20;
    std::string final_;  // the target with its links followed
    std::string temp_;
    int fd_ = -1;
    pid_t owner_ = 0;
    bool flush_early_ = false;
    std::uint64_t written_ = 0;  // bytes written
    std::uint64_t kicked_ = 0;   // bytes whose way to stable storage was started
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
template <class Base = ByteSink>
class FileSink : public Base {
public:
    explicit FileSink(TempFile& file) : file_(file) {
        buf_.resize(block);
        this->cur = buf_.data();
        this->end = buf_.data() + buf_.size();
    }
    // Writes out what is buffered; false with `error` set when the file refused it.
    bool drain() noexcept {
        const std::size_t n = static_cast<std::size_t>(this->cur - buf_.data());
        if (n) {
            if (const int err = file_.write_all(buf_.data(), n)) {
                error = err;
                return false;
            }
        }
        this->cur = buf_.data();
        return true;
    }
    int error = 0;

protected:
    bool make_room(std::size_t n) override {
        if (!drain()) {
            return false;
        }
        if (n > buf_.size()) {
            buf_.resize(n);
            this->cur = buf_.data();
            this->end = buf_.data() + buf_.size();
        }
        return true;
    }

private:
    static constexpr std::size_t block = std::size_t{1} << 20;
    TempFile& file_;
    std::vector<std::byte> buf_;
};

}  // namespace ombrix::filelayer
