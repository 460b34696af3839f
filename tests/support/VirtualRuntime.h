#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Dispatch.h"

// A deterministic runtime for tests: virtual time, a main queue that runs only when the test
// pumps it, and a background queue on real threads that the test can wait for.
//
// Clock
//   now() starts at a fixed date (defaultStartDate(): 2024-03-01 10:00:00 UTC, or the one given)
//   and moves only through virtual time: platform::sleepFor(d) on any thread adds d and returns
//   at once, so a device dialogue paced by 0.1 s polls runs in microseconds of wall time. Sleeps
//   of concurrent threads add up (two threads sleeping 1 s each move the clock by 2 s); tests
//   assert on outcomes and on the clock of one thread at a time. advance(d) and setNow(t) are
//   the test's own moves.
//
// Main queue
//   The thread that constructs the runtime is the main thread: mainQueue().isCurrent() is true
//   there only. async() and after() only queue; tasks run when the test pumps, in order of their
//   virtual due time (async: the time of posting), posting order among equal times.
//   mainQueue().sync() on the main thread runs inline; from another thread it queues the task and
//   blocks that thread until the test pumps it. Pumping:
//     runMainUntil(done, wallTimeout)  runs ready tasks until done() answers true (checked
//         before each task); when nothing is ready it waits briefly for other threads and, when
//         no background task runs and no other thread has touched the runtime for a short quiet
//         period, moves the clock to the next delayed task (main or background). Answers
//         done() at the end; false after wallTimeout of wall time.
//     drainMain()            runs every task that is ready now (and those they post), no waiting,
//         no move of the clock; answers how many ran.
//     runMainFor(d)          moves the clock by d in steps, running each delayed main task at its
//         due time, and drains; does not wait for other threads.
//   setAutoAdvance(false) stops runMainUntil from moving the clock by itself.
//
// Background queue
//   Each async() task runs on a thread of its own ("TRVBackground"); sync() runs inline; after()
//   starts its task when the virtual clock reaches the due time. waitForBackgroundIdle() pumps
//   the main queue (on the main thread) until no background task runs, so tasks that sync to
//   the main queue finish. backgroundTasksStarted() counts every task begun so far.
//
// Teardown
//   shutdown() (called by ~ScopedRuntime and by the destructor) drops queued main tasks and
//   delayed tasks unrun, runs the main-queue sync() tasks of threads still waiting, keeps doing
//   so until every background thread has ended, and joins them. A background task still running
//   after 30 s of wall time aborts the test program with a message. Threads that the runtime did
//   not start (a device thread) cannot be joined by it: their owner must end them first.
//
// How a device-link test uses it. A TRUSBDevice starts its own std::thread "TRDevice", which
// sleeps through platform::sleepFor, reads platform::now() and delivers to the main thread with
// platform::mainQueue().sync / async; transfers run on platform::backgroundQueue().
//
//   class DeviceTest : public ::testing::Test {
//   protected:
//       trtest::VirtualRuntime runtime;              // first: outlives everything below
//       trtest::ScopedRuntime installed{runtime};    // platform::Runtime::current() is it
//       // ... driver fake, then the device (destroyed first)
//   };
//
//   TEST_F(DeviceTest, Connects) {
//       auto start = runtime.now();
//       auto device = TRUSBDevice::init();                  // on the main (test) thread
//       ASSERT_TRUE(runtime.runMainUntil([&] { return device->info().get() != nullptr; }));
//       EXPECT_GE(runtime.now() - start, std::chrono::milliseconds(1100));  // the fixed waits
//       device->getProtocol([&](auto protocol, auto error) { ... });
//       ASSERT_TRUE(runtime.runMainUntil([&] { return !device->busy().get(); }));
//       ASSERT_TRUE(runtime.waitForBackgroundIdle());
//   }
//
// Pump until the device thread and the background tasks are over before the device goes away:
// a device thread blocked in mainQueue().sync while the test thread waits to join it would
// wait forever.
namespace trtest {

class VirtualRuntime final : public platform::Runtime {
public:
    using Duration = platform::Duration;
    using TimePoint = platform::TimePoint;
    using WallDuration = std::chrono::milliseconds;

    static TimePoint defaultStartDate();

    explicit VirtualRuntime(TimePoint start = defaultStartDate());
    ~VirtualRuntime() override;
    VirtualRuntime(const VirtualRuntime&) = delete;
    VirtualRuntime& operator=(const VirtualRuntime&) = delete;

    platform::Queue& mainQueue() override;
    platform::Queue& backgroundQueue(
        platform::QosClass qos = platform::QosClass::UserInitiated) override;
    platform::Clock& clock() override;

    // Virtual clock.
    TimePoint now() const;
    void advance(Duration duration);
    // Sets the wall date; pending delayed tasks keep the time they still had to wait.
    void setNow(TimePoint time);

    // Main queue pumping; on the main (constructing) thread only.
    bool runMainUntil(const std::function<bool()>& done,
                      WallDuration wallTimeout = std::chrono::seconds(10));
    std::size_t drainMain();
    void runMainFor(Duration duration);
    // Tasks queued on the main queue, ready or delayed.
    std::size_t pendingMainTasks() const;
    void setAutoAdvance(bool enabled);
    // How long no other thread may touch the runtime before runMainUntil moves the clock.
    void setQuietPeriod(std::chrono::microseconds period);

    // Background queue.
    bool waitForBackgroundIdle(WallDuration wallTimeout = std::chrono::seconds(10));
    bool backgroundIdle() const;
    std::size_t backgroundTasksStarted() const;

    // Ends everything; see Teardown above. Idempotent.
    void shutdown();

    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

private:
    class MainQueue;
    class BackgroundQueue;
    class VirtualClock;
    struct SyncState;
    using Key = std::pair<TimePoint, std::uint64_t>;
    struct MainEntry {
        platform::Task task;
        std::shared_ptr<SyncState> sync;
    };

    // Main queue.
    void postMain(Duration delay, platform::Task task, std::shared_ptr<SyncState> sync);
    void syncMain(platform::Task task);
    bool runOneReadyMainTask();
    bool hasReadyMainTaskLocked() const;

    // Background queue.
    void postBackground(platform::Task task);
    void afterBackground(Duration delay, platform::Task task);
    void startBackgroundLocked(platform::Task task);
    void runBackground(platform::Task& task);
    void reapFinishedThreads();

    // Clock.
    void sleep(Duration duration);
    void setNowLocked(TimePoint time);
    void noteActivity() const;
    void requireMainThread(const char* what) const;

    const std::thread::id mainThread_;
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<BackgroundQueue> backgroundQueue_;
    std::unique_ptr<VirtualClock> clock_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // main tasks posted, background tasks ended, syncs done
    TimePoint now_;
    std::uint64_t nextSeq_ = 0;
    std::map<Key, MainEntry> mainTasks_;
    std::map<Key, platform::Task> delayedBackground_;
    std::vector<std::thread> backgroundThreads_;
    std::vector<std::thread::id> finishedThreads_;
    std::size_t backgroundRunning_ = 0;
    std::size_t backgroundStarted_ = 0;
    std::uint64_t events_ = 0;  // main posts, background ends: wakes a pumping main thread
    bool stopping_ = false;
    bool shutDown_ = false;
    bool autoAdvance_ = true;
    std::chrono::microseconds quietPeriod_{5000};
    mutable std::atomic<std::uint64_t> activity_{0};
};

// Installs a runtime as platform::Runtime::current() for its lifetime and puts the previous one
// back afterwards. For a VirtualRuntime it first shuts it down (while it is still the current
// runtime, so that running background tasks keep their virtual clock and main queue).
class ScopedRuntime {
public:
    explicit ScopedRuntime(platform::Runtime& runtime);
    ~ScopedRuntime();
    ScopedRuntime(const ScopedRuntime&) = delete;
    ScopedRuntime& operator=(const ScopedRuntime&) = delete;

private:
    platform::Runtime& runtime_;
    platform::Runtime* previous_;
};

}  // namespace trtest
