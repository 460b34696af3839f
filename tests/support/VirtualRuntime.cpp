/*
 * Provides a test runtime with a virtual clock, a main queue that runs only when the main thread
 * pumps it, and a background queue that starts one real thread per task. All shared state sits
 * under one mutex. Posts go into maps keyed by due time and sequence number, bump events_ and
 * notify wake_. The pumps (runMainUntil, drainMain, runMainFor) take entries out under the lock
 * and run them outside it. Moving the clock through setNowLocked starts background tasks that have
 * come due and wakes the pump, while activity_ lets runMainUntil tell when other threads have gone
 * quiet before it advances the clock. shutdown drops pending work, serves threads blocked in sync,
 * waits for background threads and joins them.
 */
#include "VirtualRuntime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace trtest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Wall-clock bound on how long shutdown waits for background tasks to end before it prints a
// message and aborts the process.
constexpr auto kTeardownLimit = std::chrono::seconds(30);

// Per-thread record of which runtime's background work this thread is doing. runBackground sets it
// for a whole background thread, a background sync() sets it for the span of its task, and
// BackgroundQueue::isCurrent compares against it.
thread_local const VirtualRuntime* tlsBackgroundOf = nullptr;

}  // namespace

// Shared between a thread blocked in syncMain and the entry it queued. Whoever runs the task sets
// done. The shared_ptr keeps the state alive after the entry has left the map.
struct VirtualRuntime::SyncState {
    bool done = false;  // guarded by the runtime's mutex; wake_ tells
};

// Every call forwards to the runtime, so tasks posted here run only when the main thread pumps or
// shutdown serves them.
class VirtualRuntime::MainQueue final : public platform::Queue {
public:
    explicit MainQueue(VirtualRuntime& runtime) : runtime_(runtime) {}
    void async(platform::Task task) override {
        // Off the main thread this counts as activity, which stops runMainUntil from advancing the
        // clock while another thread is still posting.
        runtime_.noteActivity();
        runtime_.postMain(platform::Duration::zero(), std::move(task), nullptr);
    }
    void sync(platform::Task task) override {
        // On the main thread, queuing and blocking would wait for a pump that only this same
        // thread can run, so the task runs inline.
        if (runtime_.isMainThread()) {
            task();
            return;
        }
        runtime_.syncMain(std::move(task));
    }
    void after(platform::Duration delay, platform::Task task) override {
        runtime_.noteActivity();
        // Negative delays are clamped so no entry is keyed before now_; a delay of -1 s becomes
        // due at once, behind entries already due.
        runtime_.postMain(std::max(delay, platform::Duration::zero()), std::move(task), nullptr);
    }
    bool isCurrent() const override { return runtime_.isMainThread(); }

private:
    VirtualRuntime& runtime_;
};

class VirtualRuntime::BackgroundQueue final : public platform::Queue {
public:
    explicit BackgroundQueue(VirtualRuntime& runtime) : runtime_(runtime) {}
    void async(platform::Task task) override { runtime_.postBackground(std::move(task)); }
    void sync(platform::Task task) override {
        runtime_.noteActivity();
        // Marks this thread as running this runtime's background work while the task runs, so
        // isCurrent answers true inside it. The old value is saved because the caller may already
        // carry another marker.
        const VirtualRuntime* previous = std::exchange(tlsBackgroundOf, &runtime_);
        // Puts the old marker back in a destructor, so it is restored even when the task throws.
        struct Restore {
            const VirtualRuntime* previous;
            ~Restore() { tlsBackgroundOf = previous; }
        } restore{previous};
        task();
    }
    void after(platform::Duration delay, platform::Task task) override {
        runtime_.afterBackground(delay, std::move(task));
    }
    bool isCurrent() const override { return tlsBackgroundOf == &runtime_; }

private:
    VirtualRuntime& runtime_;
};

class VirtualRuntime::VirtualClock final : public platform::Clock {
public:
    explicit VirtualClock(VirtualRuntime& runtime) : runtime_(runtime) {}
    platform::TimePoint now() const override {
        // A thread that polls now() in a loop counts as active, so runMainUntil does not jump the
        // clock under it.
        runtime_.noteActivity();
        return runtime_.now();
    }
    // Sleeping never blocks: it advances the shared virtual clock.
    void sleepFor(platform::Duration duration) override { runtime_.sleep(duration); }

private:
    VirtualRuntime& runtime_;
};

VirtualRuntime::TimePoint VirtualRuntime::defaultStartDate() {
    using namespace std::chrono;
    return sys_days{year{2024} / March / 1} + hours{10};
}

// The constructing thread becomes the main thread. The queue and clock facades hold a reference
// back to this object and are owned by it.
VirtualRuntime::VirtualRuntime(TimePoint start)
    : mainThread_(std::this_thread::get_id()),
      mainQueue_(std::make_unique<MainQueue>(*this)),
      backgroundQueue_(std::make_unique<BackgroundQueue>(*this)),
      clock_(std::make_unique<VirtualClock>(*this)),
      now_(start) {}

VirtualRuntime::~VirtualRuntime() {
    // Shutting down first joins the background threads, so none still runs against members about
    // to be destroyed.
    shutdown();
}

platform::Queue& VirtualRuntime::mainQueue() {
    return *mainQueue_;
}

// The QoS class is ignored: every class gets the same queue.
platform::Queue& VirtualRuntime::backgroundQueue(platform::QosClass) {
    return *backgroundQueue_;
}

platform::Clock& VirtualRuntime::clock() {
    return *clock_;
}

// --- Clock ---

VirtualRuntime::TimePoint VirtualRuntime::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualRuntime::advance(Duration duration) {
    // Zero or negative spans are ignored, so advance never moves the clock backwards.
    if (duration <= Duration::zero()) return;
    std::lock_guard lock(mutex_);
    setNowLocked(now_ + duration);
}

void VirtualRuntime::setNow(TimePoint time) {
    std::lock_guard lock(mutex_);
    // Unlike advance, this may move the clock backwards, and it starts no background task and
    // wakes no pump. With now_ at 10:00 and a task due at 10:02, setNow(09:00) gives a shift of -1
    // h and re-keys the task to 09:02.
    Duration shift = time - now_;
    // Delays are spans of elapsed time, as on the real queues, so they move with the date.
    std::map<Key, MainEntry> main;
    for (auto& [key, entry] : mainTasks_)
        main.emplace(Key{key.first + shift, key.second}, std::move(entry));
    std::map<Key, platform::Task> background;
    for (auto& [key, task] : delayedBackground_)
        background.emplace(Key{key.first + shift, key.second}, std::move(task));
    // Keys of a std::map cannot be changed in place, so both maps are rebuilt and swapped. The
    // unchanged sequence numbers keep the order among equal times.
    mainTasks_.swap(main);
    delayedBackground_.swap(background);
    now_ = time;
}

void VirtualRuntime::sleep(Duration duration) {
    // All threads add to one clock, so sleeps on concurrent threads add up.
    if (duration > Duration::zero()) {
        std::lock_guard lock(mutex_);
        setNowLocked(now_ + duration);
    }
    // Activity is noted even for a zero sleep, so a polling loop that sleeps keeps counting as
    // busy.
    noteActivity();
    // A sleeping thread gives way, so that a polling loop does not starve the threads it polls.
    if (!isMainThread()) std::this_thread::yield();
}

// Caller holds mutex_. The clock moves forward only; an earlier time is ignored.
void VirtualRuntime::setNowLocked(TimePoint time) {
    if (time < now_) return;
    now_ = time;
    // Each delayed background task whose due time has been reached gets its own thread, in due
    // order. A task at now_ + 1 s starts once the clock reaches that time.
    while (!delayedBackground_.empty() && delayedBackground_.begin()->first.first <= now_) {
        auto first = delayedBackground_.begin();
        platform::Task task = std::move(first->second);
        delayedBackground_.erase(first);
        startBackgroundLocked(std::move(task));
    }
    // The pump is woken only when the earliest main entry has become due.
    if (hasReadyMainTaskLocked()) {
        ++events_;
        wake_.notify_all();
    }
}

void VirtualRuntime::noteActivity() const {
    // Main-thread calls are not counted: the pump touches the runtime all the time, and activity_
    // must measure only the other threads.
    if (!isMainThread()) activity_.fetch_add(1, std::memory_order_relaxed);
}

void VirtualRuntime::requireMainThread(const char* what) const {
    if (!isMainThread()) {
        // Throws instead of pumping from a wrong thread, where pumping would race the main
        // thread's own pumping.
        throw std::logic_error(std::string(what) +
                               " must be called on the thread that created the VirtualRuntime");
    }
}

// --- Main queue ---

void VirtualRuntime::postMain(Duration delay, platform::Task task,
                              std::shared_ptr<SyncState> sync) {
    std::unique_lock lock(mutex_);
    // During shutdown, only entries without a waiting thread are dropped. An entry with sync state
    // is still accepted because a thread blocks on it.
    if (stopping_ && !sync) {
        lock.unlock();
        return;  // dropped; the task's captures die here, outside the lock
    }
    // Entries are ordered by due time and, among equal times, by posting order, because nextSeq_
    // only grows.
    mainTasks_.emplace(Key{now_ + delay, nextSeq_++}, MainEntry{std::move(task), std::move(sync)});
    ++events_;
    wake_.notify_all();
}

// Reached only off the main thread. It does not check stopping_: while shutdown is in progress,
// the entry is still queued and shutdown's own loop runs it.
void VirtualRuntime::syncMain(platform::Task task) {
    noteActivity();
    auto state = std::make_shared<SyncState>();
    {
        std::unique_lock lock(mutex_);
        // shutDown_ is read under the same lock that shutdown sets it with. An entry queued before
        // that point keeps mainTasks_ non-empty, so shutdown runs it before it finishes.
        if (!shutDown_) {
            mainTasks_.emplace(Key{now_, nextSeq_++}, MainEntry{std::move(task), state});
            ++events_;
            wake_.notify_all();
            // Blocks until the pump or shutdown sets done.
            wake_.wait(lock, [&] { return state->done; });
            return;
        }
    }
    // Nobody pumps any more; running it here is the only way not to hang.
    task();
}

// Caller holds mutex_. True when the earliest entry's due time is not after now_.
bool VirtualRuntime::hasReadyMainTaskLocked() const {
    return !mainTasks_.empty() && mainTasks_.begin()->first.first <= now_;
}

// Takes out the earliest due entry under the lock and runs it unlocked. The task may then post,
// sleep or read the clock without deadlocking on mutex_. Answers false when nothing is due.
bool VirtualRuntime::runOneReadyMainTask() {
    MainEntry entry;
    {
        std::lock_guard lock(mutex_);
        if (!hasReadyMainTaskLocked()) return false;
        auto first = mainTasks_.begin();
        entry = std::move(first->second);
        mainTasks_.erase(first);
    }
    // The waiting thread is released even when the task throws; the exception then fails the
    // test on the main thread.
    struct Release {
        VirtualRuntime& runtime;
        SyncState* sync;
        // Sets done under mutex_ so the waiter's predicate check and the notify cannot interleave.
        ~Release() {
            if (!sync) return;
            std::lock_guard lock(runtime.mutex_);
            sync->done = true;
            runtime.wake_.notify_all();
        }
    } release{*this, entry.sync.get()};
    entry.task();
    // On a normal return, the task's captures die before Release lets the waiting thread go.
    entry.task = nullptr;
    return true;
}

bool VirtualRuntime::runMainUntil(const std::function<bool()>& done, WallDuration wallTimeout) {
    requireMainThread("runMainUntil");
    const auto deadline = SteadyClock::now() + wallTimeout;
    for (;;) {
        // done() is checked before every task, so pumping stops right after the task that
        // satisfied it.
        if (done()) return true;
        if (runOneReadyMainTask()) continue;

        std::unique_lock lock(mutex_);
        // Rechecked under the lock: a task may have come due between the unlocked attempt and
        // taking the lock.
        if (hasReadyMainTaskLocked()) continue;
        const auto wallNow = SteadyClock::now();
        if (wallNow >= deadline) break;
        const std::uint64_t events = events_;
        const std::uint64_t activity = activity_.load(std::memory_order_relaxed);
        // Waits at most one quiet period, or until the deadline. A new post, an ended background
        // task or a due entry wakes it early, and the wait then counts as a wake.
        bool woke = wake_.wait_until(lock, std::min(deadline, wallNow + quietPeriod_),
                                     [&] { return events_ != events || hasReadyMainTaskLocked(); });
        // Only a wait that timed out, with auto-advance on and no background task running, may
        // move the clock.
        if (woke || !autoAdvance_ || backgroundRunning_ != 0) continue;
        // Any call from another thread during the wait means that thread may still post or sleep,
        // so the loop waits another period instead of jumping ahead.
        if (activity_.load(std::memory_order_relaxed) != activity) continue;
        // Everyone else is idle or blocked: the next thing that can happen is a delayed task.
        std::optional<TimePoint> next;
        if (!mainTasks_.empty()) next = mainTasks_.begin()->first.first;
        if (!delayedBackground_.empty()) {
            TimePoint due = delayedBackground_.begin()->first.first;
            if (!next || due < *next) next = due;
        }
        // Jumping to the earliest due time, whether main or background, starts background tasks
        // now due and makes the main entry ready on the next pass.
        if (next) setNowLocked(*next);
    }
    // done() is asked once more after the deadline, so a condition met by the last task still
    // counts.
    return done();
}

std::size_t VirtualRuntime::drainMain() {
    requireMainThread("drainMain");
    std::size_t count = 0;
    while (runOneReadyMainTask()) ++count;
    return count;
}

void VirtualRuntime::runMainFor(Duration duration) {
    requireMainThread("runMainFor");
    // Steps the clock to each main entry due within the span, draining in between. From t with 3 s
    // and entries at t+1 s and t+5 s, the first runs at t+1 s, the clock stops at t+3 s, and the
    // second stays pending.
    const TimePoint target = now() + std::max(duration, Duration::zero());
    for (;;) {
        drainMain();
        std::lock_guard lock(mutex_);
        if (!mainTasks_.empty() && mainTasks_.begin()->first.first <= target) {
            setNowLocked(mainTasks_.begin()->first.first);
            continue;
        }
        setNowLocked(target);
        break;
    }
    drainMain();
}

std::size_t VirtualRuntime::pendingMainTasks() const {
    std::lock_guard lock(mutex_);
    return mainTasks_.size();
}

void VirtualRuntime::setAutoAdvance(bool enabled) {
    std::lock_guard lock(mutex_);
    autoAdvance_ = enabled;
}

void VirtualRuntime::setQuietPeriod(std::chrono::microseconds period) {
    std::lock_guard lock(mutex_);
    quietPeriod_ = period;
}

// --- Background queue ---

void VirtualRuntime::postBackground(platform::Task task) {
    noteActivity();
    // Joins threads that have already ended before starting another, so backgroundThreads_ does
    // not grow with every task of a long test.
    reapFinishedThreads();
    std::unique_lock lock(mutex_);
    // After shutdown has begun, new background work is dropped unrun, and the task is destroyed
    // outside the lock.
    if (stopping_) {
        lock.unlock();
        return;
    }
    startBackgroundLocked(std::move(task));
}

void VirtualRuntime::afterBackground(Duration delay, platform::Task task) {
    noteActivity();
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        return;
    }
    // A non-positive delay starts the task at once, like async, without waiting for the clock.
    if (delay <= Duration::zero()) {
        startBackgroundLocked(std::move(task));
    } else {
        delayedBackground_.emplace(Key{now_ + delay, nextSeq_++}, std::move(task));
    }
}

void VirtualRuntime::startBackgroundLocked(platform::Task task) {
    // Caller holds mutex_. The task counts as running before its thread exists, so backgroundIdle
    // cannot report idle in the gap before the thread starts.
    ++backgroundRunning_;
    ++backgroundStarted_;
    backgroundThreads_.emplace_back(
        [this, task = std::move(task)]() mutable { runBackground(task); });
}

void VirtualRuntime::runBackground(platform::Task& task) {
    pthread_setname_np(pthread_self(), "TRVBackground");
    // Marks the whole thread as this runtime's background work for isCurrent.
    tlsBackgroundOf = this;
    // An exception escaping a std::thread would terminate the test program, so it is reported as a
    // test failure instead.
    try {
        task();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "background task threw: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "background task threw";
    }
    task = nullptr;  // its captures die before the task counts as ended
    std::lock_guard lock(mutex_);
    --backgroundRunning_;
    // A thread cannot join itself, so it only records its id. reapFinishedThreads or shutdown
    // joins it later.
    finishedThreads_.push_back(std::this_thread::get_id());
    ++events_;
    wake_.notify_all();
}

// Moves ended threads out under the lock and joins them after releasing it, so other threads can
// still take mutex_ while join waits for a thread to exit.
void VirtualRuntime::reapFinishedThreads() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto id : finishedThreads_) {
            auto it = std::find_if(backgroundThreads_.begin(), backgroundThreads_.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
            if (it != backgroundThreads_.end()) {
                finished.push_back(std::move(*it));
                backgroundThreads_.erase(it);
            }
        }
        finishedThreads_.clear();
    }
    for (auto& thread : finished) thread.join();
}

bool VirtualRuntime::waitForBackgroundIdle(WallDuration wallTimeout) {
    bool idle;
    // On the main thread it pumps, because a background task blocked in mainQueue().sync would
    // otherwise never end. Off it, it only waits for the running count to reach zero.
    if (isMainThread()) {
        idle = runMainUntil([&] { return backgroundIdle(); }, wallTimeout);
    } else {
        std::unique_lock lock(mutex_);
        idle = wake_.wait_for(lock, wallTimeout, [&] { return backgroundRunning_ == 0; });
    }
    // Joins whatever has ended even on a timeout.
    reapFinishedThreads();
    return idle;
}

bool VirtualRuntime::backgroundIdle() const {
    std::lock_guard lock(mutex_);
    return backgroundRunning_ == 0;
}

std::size_t VirtualRuntime::backgroundTasksStarted() const {
    std::lock_guard lock(mutex_);
    return backgroundStarted_;
}

// --- Teardown ---

void VirtualRuntime::shutdown() {
    std::map<Key, MainEntry> droppedMain;
    std::map<Key, platform::Task> droppedBackground;
    {
        std::lock_guard lock(mutex_);
        // Idempotent: a second call, such as ~ScopedRuntime followed by the destructor, returns at
        // once.
        if (stopping_) return;
        stopping_ = true;
        for (auto it = mainTasks_.begin(); it != mainTasks_.end();) {
            // Entries with a waiting thread are kept, because dropping them would leave that
            // thread blocked for good.
            if (it->second.sync) {
                ++it;
            } else {
                droppedMain.insert(mainTasks_.extract(it++));
            }
        }
        droppedBackground.swap(delayedBackground_);
    }
    // Dropped tasks are destroyed outside the lock, so a capture whose destructor calls back into
    // the runtime cannot deadlock on mutex_.
    droppedMain.clear();
    droppedBackground.clear();

    const auto deadline = SteadyClock::now() + kTeardownLimit;
    for (;;) {
        // Only the tasks of threads blocked in sync() are left to run: they release them.
        for (;;) {
            MainEntry entry;
            {
                std::lock_guard lock(mutex_);
                if (mainTasks_.empty()) break;
                auto first = mainTasks_.begin();
                entry = std::move(first->second);
                mainTasks_.erase(first);
            }
            try {
                // A throwing task is reported, and the loop still releases its waiter and goes on.
                entry.task();
            } catch (...) {
                ADD_FAILURE() << "main-queue task threw during teardown";
            }
            entry.task = nullptr;
            std::lock_guard lock(mutex_);
            if (entry.sync) entry.sync->done = true;
            wake_.notify_all();
        }
        std::unique_lock lock(mutex_);
        // Done only when no background task runs and no waiting entry remains.
        if (backgroundRunning_ == 0 && mainTasks_.empty()) {
            shutDown_ = true;  // from here on a sync() from a stray thread runs inline
            break;
        }
        if (SteadyClock::now() >= deadline) {
            std::fprintf(stderr,
                         "VirtualRuntime: %zu background task(s) still running after %lld s of "
                         "teardown; a device loop was not stopped\n",
                         backgroundRunning_, static_cast<long long>(kTeardownLimit.count()));
            // Aborting ends a hung teardown with a message instead of leaving the test program
            // stuck.
            std::abort();
        }
        // Also wakes every millisecond, so a sync entry queued after the inner loop emptied the
        // map is picked up.
        wake_.wait_for(lock, std::chrono::milliseconds(1),
                       [&] { return backgroundRunning_ == 0 || !mainTasks_.empty(); });
    }

    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // By now every counted task has ended, so all remaining threads can be joined outside the
        // lock.
        threads.swap(backgroundThreads_);
        finishedThreads_.clear();
    }
    for (auto& thread : threads) thread.join();
}

// --- ScopedRuntime ---

ScopedRuntime::ScopedRuntime(platform::Runtime& runtime)
    : runtime_(runtime), previous_(&platform::Runtime::current()) {
    // The runtime current before this one is remembered so the destructor can put it back.
    platform::Runtime::setCurrent(&runtime_);
}

ScopedRuntime::~ScopedRuntime() {
    // Only a VirtualRuntime is shut down, and this happens while it is still installed. Any other
    // runtime is only uninstalled.
    if (auto* virtualRuntime = dynamic_cast<VirtualRuntime*>(&runtime_)) {
        virtualRuntime->shutdown();
    }
    platform::Runtime::setCurrent(previous_);
}

}  // namespace trtest
