// ombrix.io file layer: worker threads that decode or encode while the calling thread waits for
// them and keeps running the signal handlers, so Ctrl-C stops a long parallel read or write.
//
//     fl::Workers pool;
//     { fl::WithoutLock unlocked; pool.start(n, [&] { ...take work items until none or stop... }); }
//     const bool whole = pool.wait([&] { stop = true; });  // false: a handler raised
//
// The waits run with the interpreter lock released and take it back only to run the handlers.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"

namespace ombrix::filelayer {

// How often a wait for workers runs the signal handlers.
inline constexpr std::chrono::milliseconds signal_period{10};

// Starts up to `n` threads running `f` (copied into each) into `threads`. Fewer when the
// system refuses one: those started do the work. Returns how many were started.
template <class F>
std::size_t start_threads(std::vector<std::thread>& threads, unsigned n, const F& f) noexcept {
    const std::size_t before = threads.size();
    try {
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back(f);
        }
    } catch (...) {
        // fewer threads than asked for
    }
    return threads.size() - before;
}

// Waits until `done()` holds (under `m`, signalled through `cv`), the interpreter lock
// released; every `period` the lock is taken back to run the signal handlers. The first time
// a handler raises, `stop()` is called (it tells the threads to give up) and the wait goes on
// until `done()` holds. True when nothing raised; false with the handler's error set. Called
// with the interpreter lock held.
template <class Done, class Stop>
bool wait_running_signals(std::mutex& m, std::condition_variable& cv, Done&& done, Stop&& stop,
                          std::chrono::milliseconds period = signal_period) {
    bool interrupted = false;
    for (;;) {
        bool all;
        {
            WithoutLock unlocked;
            std::unique_lock<std::mutex> g(m);
            all = cv.wait_for(g, period, done);
        }
        if (all) {
            return !interrupted;
        }
        if (!interrupted && PyErr_CheckSignals() < 0) {
            interrupted = true;
            stop();
        }
    }
}

// A worker thread's own state of the interpreter, for the Python calls it makes (a package's
// codec): `begin()` makes it and takes the interpreter lock, `unlock()` and `lock()` give the
// lock back and take it again around the work between the calls, and `end(drop)` runs
// `drop()` with the lock held (the thread's references go while it may drop them) and ends
// the state. Made and used on the worker thread only.
class WorkerThreadState {
public:
    WorkerThreadState() = default;
    WorkerThreadState(const WorkerThreadState&) = delete;
    WorkerThreadState& operator=(const WorkerThreadState&) = delete;

    // False when the state could not be made (the lock is then not held).
    bool begin(PyInterpreterState* in) noexcept {
        ts_ = PyThreadState_New(in);
        if (ts_) {
            PyEval_RestoreThread(ts_);
        }
        return ts_ != nullptr;
    }
    void lock() noexcept { PyEval_RestoreThread(ts_); }
    void unlock() noexcept { ts_ = PyEval_SaveThread(); }
    template <class F>
    void end(F&& drop) noexcept {
        lock();
        drop();
        PyThreadState_Clear(ts_);
        PyThreadState_DeleteCurrent();
        ts_ = nullptr;
    }

private:
    PyThreadState* ts_ = nullptr;
};

// A group of worker threads that each run one function to its end, and the wait for them.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join(); }

    // Starts up to `n` threads running `f()` (fewer when the system refuses one); returns how
    // many run. Needs no interpreter lock.
    template <class F>
    std::size_t start(unsigned n, F f) noexcept {
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ += n;
        }
        const std::size_t got = start_threads(threads_, n, [this, f] {
            f();
            ended();
        });
        if (got < n) {
            std::lock_guard<std::mutex> g(lock_);
            running_ -= n - static_cast<unsigned>(got);
        }
        return got;
    }

    bool empty() const noexcept { return threads_.empty(); }

    // Waits for every worker to end (see wait_running_signals; `stop()` is called on the first
    // handler that raises), then joins them. False with the handler's error set.
    template <class Stop>
    bool wait(Stop&& stop, std::chrono::milliseconds period = signal_period) {
        const bool whole = wait_running_signals(
            lock_, ended_, [this] { return running_ == 0; }, std::forward<Stop>(stop), period);
        join();
        return whole;
    }

    // Joins the threads (they must be ending of themselves).
    void join() noexcept {
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

private:
    void ended() noexcept {
        std::lock_guard<std::mutex> g(lock_);
        --running_;
        ended_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable ended_;
    unsigned running_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace ombrix::filelayer
