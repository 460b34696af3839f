#include "Dispatch.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Log.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A task that never ends (a device loop nobody stopped) must not hang the exit.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// An exception escaping a task would end the process from a worker thread; it is logged instead.
void runGuarded(Task& task, const char* queueName) {
    try {
        task();
    } catch (const std::exception& e) {
        TRLogError("task on %s ended with an exception: %s", queueName, e.what());
    } catch (...) {
        TRLogError("task on %s ended with an unknown exception", queueName);
    }
}

// Threads counted by their owner; joined when they end within the grace period, else left
// behind. Their owner outlives the process (see system()), so a thread left behind never
// touches freed state.
class ThreadSet {
public:
    void add(std::thread thread) {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::move(thread));
        ++alive_;
    }
    // Called by each thread as its last step.
    void finished() {
        std::lock_guard lock(mutex_);
        --alive_;
        ended_.notify_all();
    }
    // Returns false when some thread was still running after the grace period.
    bool joinAll(std::chrono::nanoseconds grace) {
        std::vector<std::thread> threads;
        bool allEnded;
        {
            std::unique_lock lock(mutex_);
            allEnded = ended_.wait_for(lock, grace, [&] { return alive_ == 0; });
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id() || !allEnded) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        return allEnded;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::thread> threads_;
    int alive_ = 0;
};

// Hands delayed tasks to their queue when due; started on first use.
class Timer {
public:
    using Deliver = std::function<void(Task)>;

    void schedule(Duration delay, Deliver deliver, Task task) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!started_) {
            started_ = true;
            threads_.add(std::thread([this] { run(); }));
        }
        auto due = SteadyClock::now() + std::max(delay, Duration::zero());
        entries_.emplace(std::make_pair(due, nextSeq_++),
                         Entry{std::move(deliver), std::move(task)});
        wake_.notify_all();
    }

    void shutdown() {
        std::multimap<std::pair<SteadyClock::time_point, std::uint64_t>, Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(entries_);
            wake_.notify_all();
        }
        threads_.joinAll(kShutdownGrace);
    }

private:
    struct Entry {
        Deliver deliver;
        Task task;
    };

    void run() {
        nameThisThread("TRTimer");
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (entries_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (first->first.first > SteadyClock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            Entry entry = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            entry.deliver(std::move(entry.task));
            lock.lock();
        }
        lock.unlock();
        threads_.finished();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::pair<SteadyClock::time_point, std::uint64_t>, Entry> entries_;
    std::uint64_t nextSeq_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    ThreadSet threads_;
};

// Lets sync() wait for a task run on another thread. The waiter is released even when the task
// throws or is never run, so that no caller hangs at shutdown.
struct SyncState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    }
};

// The built-in main queue: serial, one thread of its own, started on first use.
class SerialThreadQueue final : public Queue {
public:
    SerialThreadQueue(const char* name, Timer& timer) : name_(name), timer_(timer) {}

    void async(Task task) override { enqueue(std::move(task), nullptr); }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        auto state = std::make_shared<SyncState>();
        if (!enqueue(std::move(task), state)) return;
        state->wait();
    }

    void after(Duration delay, Task task) override {
        timer_.schedule(
            delay, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    bool isCurrent() const override { return threadId_.load() == std::this_thread::get_id(); }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        threads_.joinAll(kShutdownGrace);
    }

private:
    struct Entry {
        Task task;
        std::shared_ptr<SyncState> sync;
    };

    // Returns false when the task ran inline because the queue has shut down.
    bool enqueue(Task task, std::shared_ptr<SyncState> sync) {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            if (sync) runGuarded(task, name_);  // its caller must not hang at exit
            return false;
        }
        if (!started_) {
            started_ = true;
            std::thread thread([this] { run(); });
            threadId_ = thread.get_id();
            threads_.add(std::move(thread));
        }
        entries_.push_back(Entry{std::move(task), std::move(sync)});
        wake_.notify_all();
        return true;
    }

    void run() {
        nameThisThread(name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
            if (entries_.empty()) break;
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            bool runIt = !stopping_ || entry.sync;
            lock.unlock();
            if (runIt) {  // at shutdown only the waiters' tasks still run
                runGuarded(entry.task, name_);
                if (entry.sync) entry.sync->finish();
            }
            entry = Entry{};  // the task's captures die on this thread, outside the lock
            lock.lock();
        }
        lock.unlock();
        threads_.finished();
    }

    const char* name_;
    Timer& timer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;
    bool started_ = false;
    bool stopping_ = false;
    std::atomic<std::thread::id> threadId_{};
    ThreadSet threads_;
};

thread_local const Queue* tlsCurrentPool = nullptr;

// A concurrent queue: a pool that starts a new thread whenever no idle one can take a task.
class ConcurrentPool final : public Queue {
public:
    ConcurrentPool(const char* name, Timer& timer) : name_(name), timer_(timer) {}

    void async(Task task) override {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        if (tasks_.size() > idle_) {
            threads_.add(std::thread([this] { run(); }));
        } else {
            wake_.notify_one();
        }
    }

    // As on a concurrent queue, the task may run on the calling thread; it counts as this
    // queue's for the duration.
    void sync(Task task) override {
        const Queue* previous = std::exchange(tlsCurrentPool, this);
        struct Restore {
            const Queue* previous;
            ~Restore() { tlsCurrentPool = previous; }
        } restore{previous};
        task();
    }

    void after(Duration delay, Task task) override {
        timer_.schedule(
            delay, [this](Task t) { async(std::move(t)); }, std::move(task));
    }

    bool isCurrent() const override { return tlsCurrentPool == this; }

    void shutdown() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(tasks_);
            wake_.notify_all();
        }
        if (!threads_.joinAll(kShutdownGrace)) {
            TRLogWarn("%s: a task was still running at shutdown", name_);
        }
    }

private:
    void run() {
        nameThisThread(name_);
        tlsCurrentPool = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (stopping_) break;
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            runGuarded(task, name_);
            task = nullptr;
            lock.lock();
        }
        lock.unlock();
        threads_.finished();
    }

    const char* name_;
    Timer& timer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    ThreadSet threads_;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    void sleepFor(Duration duration) override {
        if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
    }
};

class SystemRuntime final : public Runtime {
public:
    Queue& mainQueue() override {
        Queue* installed = installedMain_.load(std::memory_order_acquire);
        return installed ? *installed : builtinMain_;
    }
    Queue& backgroundQueue(QosClass qos) override {
        return qos == QosClass::High ? high_ : userInitiated_;
    }
    Clock& clock() override { return clock_; }

    void installMainQueue(Queue* queue) { installedMain_.store(queue, std::memory_order_release); }

    void shutdown() {
        if (shutDown_.exchange(true)) return;
        // The timer first, so that nothing is handed to a queue that is going away.
        timer_.shutdown();
        userInitiated_.shutdown();
        high_.shutdown();
        builtinMain_.shutdown();
    }

private:
    Timer timer_;
    SerialThreadQueue builtinMain_{"TRMain", timer_};
    ConcurrentPool userInitiated_{"TRBackground", timer_};
    ConcurrentPool high_{"TRBackgroundHi", timer_};
    SystemClock clock_;
    std::atomic<Queue*> installedMain_{nullptr};
    std::atomic<bool> shutDown_{false};
};

SystemRuntime& systemRuntime() {
    // Never freed: a thread left behind at exit may still reach it. The log writer is made first
    // so that it is destroyed after the shutdown below and tasks can log until they end.
    static SystemRuntime* runtime = [] {
        trlog::flush();
        return new SystemRuntime;
    }();
    struct ShutdownAtExit {
        ~ShutdownAtExit() { runtime->shutdown(); }
    };
    static ShutdownAtExit shutdownAtExit;
    return *runtime;
}

std::atomic<Runtime*> installedRuntime{nullptr};

}  // namespace

Runtime& Runtime::current() {
    Runtime* installed = installedRuntime.load(std::memory_order_acquire);
    return installed ? *installed : systemRuntime();
}

void Runtime::setCurrent(Runtime* runtime) {
    installedRuntime.store(runtime, std::memory_order_release);
}

Runtime& RealRuntime::instance() {
    return systemRuntime();
}

void RealRuntime::installMainQueue(Queue* queue) {
    systemRuntime().installMainQueue(queue);
}

void RealRuntime::shutdown() {
    systemRuntime().shutdown();
}

}  // namespace platform
