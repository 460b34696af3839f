/*
 * Tests the real dispatch runtime: a serial main queue on a thread of its own, background queues
 * that run tasks concurrently, delayed tasks, and inline sync calls. Each test reaches the queues
 * either through the fixture's RealRuntime reference or through the free functions in platform,
 * which resolve through Runtime::current(). SetUp clears the current runtime before every test, so
 * both routes reach the same real queues. The later tests swap in an inline queue or a whole fake
 * runtime, then restore the real one. The shutdown test runs in a child process and reports its
 * result through its exit code.
 */
#include "Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::Queue;
using platform::RealRuntime;
using platform::Runtime;

namespace {

// Bounds every future and condition wait, so a broken queue fails its test instead of blocking the
// run.
constexpr auto kWait = 10s;  // only ever reached when something hangs

// Every test here runs on the real runtime, whatever another test left installed.
class RealDispatch : public ::testing::Test {
protected:
    // Passing nullptr makes Runtime::current() fall back to RealRuntime::instance(), as
    // RuntimeCanBeReplacedAndRestored checks.
    void SetUp() override { Runtime::setCurrent(nullptr); }
    Runtime& runtime = RealRuntime::instance();
};

TEST_F(RealDispatch, MainQueueRunsTasksInOrderOnOneThreadOfItsOwn) {
    Queue& main = runtime.mainQueue();
    // The test thread is not the main queue's thread, so the main queue must not report itself
    // current here.
    EXPECT_FALSE(main.isCurrent());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        // The index is captured by value so each task records its own number; the rest is by
        // reference, which holds because the sync below outlives every task.
        main.async([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            EXPECT_TRUE(platform::mainQueue().isCurrent());
        });
    }
    // sync waits behind every task posted before it: the queue is serial.
    main.sync([] {});
    std::lock_guard lock(mutex);
    // ASSERT rather than EXPECT, so a short vector stops the test before order[i] reads out of
    // range.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    // The main queue's thread is not the test thread.
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(RealDispatch, SyncFromTheQueuesOwnThreadRunsInline) {
    std::promise<std::vector<int>> result;
    runtime.mainQueue().async([&] {
        std::vector<int> steps{1};
        platform::mainQueue().sync([&] { steps.push_back(2); });  // would deadlock if queued
        steps.push_back(3);
        result.set_value(steps);
    });
    // wait_for with kWait turns a deadlock into a failed ASSERT rather than a hung test.
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RealDispatch, AfterWaitsForItsDelayAndDelaysKeepTheirOrder) {
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> allRan;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    auto record = [&](int id) {
        std::lock_guard lock(mutex);
        // Only the first task to record sets firstAt, so it measures the time until the shortest
        // delay fired.
        if (order.empty()) firstAt = std::chrono::steady_clock::now() - start;
        order.push_back(id);
        if (order.size() == 3) allRan.set_value();
    };
    // The tasks are posted with delays of 120, 40 and 80 ms, on two different queues. The expected
    // order 1, 2, 3 therefore follows the delays, not the order of posting.
    runtime.mainQueue().after(120ms, [&] { record(3); });
    runtime.mainQueue().after(40ms, [&] { record(1); });
    runtime.backgroundQueue().after(80ms, [&] { record(2); });
    ASSERT_EQ(allRan.get_future().wait_for(kWait), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(firstAt, 40ms);
}

TEST_F(RealDispatch, BackgroundTasksRunAtTheSameTime) {
    // Each task waits until all are running: a queue that ran them one at a time (or a pool
    // that did not grow) would leave them waiting.
    constexpr int kTasks = 6;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int together = 0;
    std::atomic<int> onBackground{0};
    for (int i = 0; i < kTasks; ++i) {
        runtime.backgroundQueue().async([&] {
            // Counts tasks that saw themselves on the background queue; all six must.
            if (platform::backgroundQueue().isCurrent()) ++onBackground;
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            // The predicate wait returns true only if all six tasks were running before kWait ran
            // out; each task that saw this adds one to together.
            if (changed.wait_for(lock, kWait, [&] { return running >= kTasks; })) ++together;
            // Wakes the others and the test thread, which waits for together to reach kTasks.
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return together == kTasks; }));
    EXPECT_EQ(onBackground.load(), kTasks);
    EXPECT_FALSE(runtime.backgroundQueue().isCurrent());
}

TEST_F(RealDispatch, BackgroundSyncRunsOnTheCallerAndBothClassesAreConcurrent) {
    // Both QoS classes must run sync on the calling thread and report themselves current only
    // during the task.
    for (auto qos : {platform::QosClass::UserInitiated, platform::QosClass::High}) {
        Queue& queue = runtime.backgroundQueue(qos);
        std::thread::id ranOn;
        bool current = false;
        queue.sync([&] {
            ranOn = std::this_thread::get_id();
            current = queue.isCurrent();
        });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_TRUE(current);
        EXPECT_FALSE(queue.isCurrent());
    }
    // The two classes are separate queue objects, not one queue under two names.
    EXPECT_NE(&runtime.backgroundQueue(platform::QosClass::UserInitiated),
              &runtime.backgroundQueue(platform::QosClass::High));
}

TEST_F(RealDispatch, BackgroundTaskWaitsForTheMainQueue) {
    // The device link's pattern: work on the background queue delivers to the main queue and
    // waits for it, many times over.
    std::promise<int> result;
    runtime.backgroundQueue().async([&] {
        int onMain = 0;
        for (int i = 0; i < 100; ++i) {
            // The bool adds 1 each time the main queue reports itself current, so 100 round trips
            // must sum to exactly 100.
            platform::mainQueue().sync([&] { onMain += platform::mainQueue().isCurrent(); });
        }
        result.set_value(onMain);
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), 100);
}

TEST_F(RealDispatch, ATaskThatThrowsDoesNotStopTheQueue) {
    runtime.backgroundQueue().async([] { throw std::runtime_error("boom"); });
    runtime.mainQueue().async([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    // Posted after a throwing task on the same serial main queue, so it runs only if that throw
    // left the queue working.
    runtime.mainQueue().async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
}

// Runs every task at once on the caller and counts async calls; isCurrent is always true.
class InlineQueue : public Queue {
public:
    void async(platform::Task task) override {
        ++posted;
        task();
    }
    void sync(platform::Task task) override { task(); }
    // The delay is ignored, and the task goes through async, so it is counted in posted.
    void after(platform::Duration, platform::Task task) override { async(std::move(task)); }
    bool isCurrent() const override { return true; }
    int posted = 0;
};

TEST_F(RealDispatch, AnInstalledMainQueueTakesOverUntilRemoved) {
    Queue& builtin = runtime.mainQueue();
    InlineQueue eventLoop;
    // installMainQueue is static and changes what platform::mainQueue() returns until it is given
    // nullptr.
    RealRuntime::installMainQueue(&eventLoop);
    EXPECT_EQ(&platform::mainQueue(), &eventLoop);
    platform::mainQueue().async([] {});
    EXPECT_EQ(eventLoop.posted, 1);
    RealRuntime::installMainQueue(nullptr);
    EXPECT_EQ(&platform::mainQueue(), &builtin);
}

TEST_F(RealDispatch, RuntimeCanBeReplacedAndRestored) {
    // A runtime whose queues are all one inline queue; it borrows the real clock.
    struct Fake : Runtime {
        InlineQueue queue;
        Queue& mainQueue() override { return queue; }
        Queue& backgroundQueue(platform::QosClass) override { return queue; }
        platform::Clock& clock() override { return RealRuntime::instance().clock(); }
    } fake;
    Runtime::setCurrent(&fake);
    EXPECT_EQ(&Runtime::current(), &fake);
    EXPECT_EQ(&platform::backgroundQueue(), &fake.queue);
    Runtime::setCurrent(nullptr);
    // Clearing the override brings back the real singleton.
    EXPECT_EQ(&Runtime::current(), &runtime);
}

TEST_F(RealDispatch, ClockIsTheSystemClockAndSleeps) {
    auto before = std::chrono::system_clock::now();
    auto steadyBefore = std::chrono::steady_clock::now();
    platform::sleepFor(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - steadyBefore, 20ms);
    auto now = platform::now();
    auto after = std::chrono::system_clock::now();
    // platform::now() lies between two system_clock readings taken around it, so it follows the
    // system clock.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    platform::sleepFor(-5s);  // returns at once
}

// In a child process, so that the shutdown does not end the runtime of the other tests.
TEST(RealDispatchDeathTest, ShutdownDoesNotWaitForAnEndlessTaskAndReleasesWaiters) {
    // The threadsafe style runs the child as a fresh run of the test binary instead of forking a
    // process that already has queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only exit code 0 passes. Code 3 means the one-hour timer fired, 4 or 5 that a task posted
    // after shutdown ran, and 6 that the sync did not run its task.
    EXPECT_EXIT(
        {
            Runtime::setCurrent(nullptr);
            std::atomic<bool> started{false};
            // A device loop that nobody stops.
            platform::backgroundQueue().async([&] {
                // Lets the test thread wait until the endless task holds a background thread
                // before it calls shutdown.
                started = true;
                for (;;) platform::sleepFor(10ms);
            });
            platform::mainQueue().after(1h, [] { std::_Exit(3); });
            while (!started) std::this_thread::sleep_for(1ms);
            RealRuntime::shutdown();
            // Afterwards nothing is queued any more, and a sync never hangs.
            platform::mainQueue().async([] { std::_Exit(4); });
            platform::backgroundQueue().async([] { std::_Exit(5); });
            bool ran = false;
            platform::mainQueue().sync([&] { ran = true; });
            std::this_thread::sleep_for(50ms);
            std::_Exit(ran ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
