/*
 * Exercises a virtual runtime that, once installed through ScopedRuntime, serves platform::now,
 * platform::sleepFor and the main and background queues. Its clock moves only by sleeps, advance
 * and setNow. Main-queue tasks run only when the creating thread pumps with drainMain,
 * runMainUntil or runMainFor. Background tasks run concurrently on other threads. Unless
 * auto-advance is turned off, pumping jumps the clock to the next due time. A repeated scenario
 * must give the same timeline, and teardown must release a blocked sync and drop queued work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Dispatch.h"
#include "VirtualRuntime.h"

using namespace std::chrono_literals;
using trtest::ScopedRuntime;
using trtest::VirtualRuntime;

namespace {

class VirtualTime : public ::testing::Test {
protected:
    VirtualRuntime runtime;
    // Members initialise in declaration order, so the runtime exists before it is installed and
    // start is read from it afterwards; reverse destruction uninstalls it before the runtime goes
    // away.
    ScopedRuntime installed{runtime};
    const platform::TimePoint start = runtime.now();
};

TEST_F(VirtualTime, ClockStartsAtAFixedDateAndMovesOnlyBySleepsAndAdvances) {
    using namespace std::chrono;
    // The virtual clock begins at a fixed calendar point rather than at wall-clock time, so
    // timelines do not depend on when the test runs.
    EXPECT_EQ(start, sys_days{year{2024} / March / 1} + 10h);
    EXPECT_EQ(&platform::Runtime::current(), &runtime);
    EXPECT_EQ(platform::now(), start);

    // An hour of 0.1 s polls would time the test out if the clock were real.
    std::thread poller([] {
        // 36000 sleeps of 100 ms add up to exactly one hour of virtual time, yet they return at
        // once in real time.
        for (int i = 0; i < 36000; ++i) platform::sleepFor(100ms);
    });
    poller.join();
    EXPECT_EQ(platform::now() - start, 1h);

    runtime.advance(250ms);
    platform::sleepFor(-1s);  // ignored
    EXPECT_EQ(platform::now() - start, 1h + 250ms);

    // A runtime given a start point begins there; this one is never installed, so platform:: calls
    // still reach the fixture's runtime.
    VirtualRuntime pinned(sys_days{year{2019} / January / 31});
    EXPECT_EQ(pinned.now(), sys_days{year{2019} / January / 31});
}

TEST_F(VirtualTime, MainTasksRunOnlyWhenPumpedInDueOrder) {
    std::vector<std::string> order;
    platform::mainQueue().after(2s, [&] { order.push_back("after 2s"); });
    platform::mainQueue().async([&] { order.push_back("async 1"); });
    platform::mainQueue().after(1s, [&] { order.push_back("after 1s"); });
    platform::mainQueue().async([&] {
        order.push_back("async 2");
        platform::mainQueue().async([&] { order.push_back("posted by async 2"); });
    });
    EXPECT_TRUE(order.empty());
    // Four tasks are queued, the two delayed and the two async ones; the task that async 2 posts
    // does not exist yet.
    EXPECT_EQ(runtime.pendingMainTasks(), 4u);

    // The count of 3 includes the task posted during the drain, so drainMain keeps running in
    // posting order until nothing due now is left.
    EXPECT_EQ(runtime.drainMain(), 3u);  // what is due now, nothing delayed
    EXPECT_EQ(order, (std::vector<std::string>{"async 1", "async 2", "posted by async 2"}));

    ASSERT_TRUE(runtime.runMainUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order[3], "after 1s");
    EXPECT_EQ(order[4], "after 2s");
    // With nobody else running, the clock jumped straight to the last due time.
    EXPECT_EQ(runtime.now() - start, 2s);
}

TEST_F(VirtualTime, MainQueueBelongsToTheCreatingThreadAndSyncThereRunsInline) {
    EXPECT_TRUE(platform::mainQueue().isCurrent());
    bool ran = false;
    platform::mainQueue().sync([&] { ran = true; });
    EXPECT_TRUE(ran);

    bool currentElsewhere = true;
    std::thread([&] { currentElsewhere = platform::mainQueue().isCurrent(); }).join();
    EXPECT_FALSE(currentElsewhere);
    bool refused = false;
    std::thread([&] {
        try {
            // Pumping from any thread but the one that created the runtime throws
            // std::logic_error.
            runtime.drainMain();
        } catch (const std::logic_error&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused) << "only the main thread may pump";
}

TEST_F(VirtualTime, BackgroundSyncToMainIsServedWhilePumping) {
    // The device link's shape: a background task that sleeps, polls and waits for the main
    // thread again and again.
    std::atomic<int> delivered{0};
    std::atomic<int> onMain{0};
    platform::backgroundQueue().async([&] {
        EXPECT_TRUE(platform::backgroundQueue().isCurrent());
        for (int i = 0; i < 200; ++i) {
            // 200 sleeps of 100 ms give the 20 s checked below; each sync holds this task until
            // the pumping main thread has run the block.
            platform::sleepFor(100ms);
            platform::mainQueue().sync([&] {
                // Adds 1 only when the block runs on the main thread, so onMain reaching 200 shows
                // every sync was served there.
                onMain += platform::mainQueue().isCurrent();
                ++delivered;
            });
        }
    });
    ASSERT_TRUE(runtime.runMainUntil([&] { return delivered == 200; }));
    ASSERT_TRUE(runtime.waitForBackgroundIdle());
    EXPECT_EQ(onMain.load(), 200);
    EXPECT_EQ(runtime.now() - start, 20s);
    EXPECT_EQ(runtime.backgroundTasksStarted(), 1u);
}

TEST_F(VirtualTime, AThreadOfItsOwnLikeTheDeviceThreadIsServedToo) {
    std::vector<platform::TimePoint> seen;
    std::atomic<bool> finished{false};
    std::thread device([&] {
        // Each of the five passes sleeps 500 ms before reading the clock, so stamp i is 500 ms
        // times i+1 after start.
        for (int i = 0; i < 5; ++i) {
            platform::sleepFor(500ms);
            auto at = platform::now();
            platform::mainQueue().sync([&] { seen.push_back(at); });
        }
        finished = true;
    });
    ASSERT_TRUE(runtime.runMainUntil([&] { return finished.load(); }));
    device.join();
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i] - start, 500ms * (i + 1));
}

TEST_F(VirtualTime, DelayedMainTaskFiresWhenABackgroundSleepPassesItsTime) {
    platform::TimePoint firedAt{};
    platform::mainQueue().after(1500ms, [&] { firedAt = platform::now(); });
    std::atomic<bool> done{false};
    platform::backgroundQueue().async([&] {
        for (int i = 0; i < 30; ++i) platform::sleepFor(100ms);
        done = true;
    });
    // Background sleeps alone carry the clock to 3 s. The 1.5 s main task is due by then but runs
    // only when pumped, which is why the check below is EXPECT_GE rather than an exact time.
    ASSERT_TRUE(runtime.waitForBackgroundIdle());
    EXPECT_EQ(runtime.now() - start, 3s);
    ASSERT_TRUE(runtime.runMainUntil([&] { return firedAt != platform::TimePoint{}; }));
    EXPECT_GE(firedAt - start, 1500ms);
}

TEST_F(VirtualTime, RunMainForRunsEachDelayedTaskAtItsDueTime) {
    std::vector<std::chrono::milliseconds> ranAt;
    auto at = [&] {
        ranAt.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(runtime.now() - start));
    };
    platform::mainQueue().after(3s, at);
    platform::mainQueue().after(1s, [&] {
        at();
        platform::mainQueue().after(500ms, at);  // due at 1.5 s, inside the span
    });
    platform::mainQueue().after(5s, at);
    // Within the 3 s span, tasks run at 1 s, at 1.5 s for the task added on the way, and at 3 s. A
    // task due exactly at the end of the span runs, while the 5 s task stays pending.
    runtime.runMainFor(3s);
    EXPECT_EQ(ranAt, (std::vector<std::chrono::milliseconds>{1000ms, 1500ms, 3000ms}));
    EXPECT_EQ(runtime.now() - start, 3s);
    EXPECT_EQ(runtime.pendingMainTasks(), 1u);
    // This brings the clock to 4.999 s, just short of the last task; the next 1 ms reaches 5 s and
    // runs it.
    runtime.runMainFor(1999ms);
    EXPECT_EQ(ranAt.size(), 3u);
    runtime.runMainFor(1ms);
    EXPECT_EQ(ranAt.size(), 4u);
}

TEST_F(VirtualTime, SettingTheDateKeepsTheRemainingDelays) {
    bool fired = false;
    platform::mainQueue().after(2s, [&] { fired = true; });
    runtime.advance(1s);
    // Jumping a day ahead does not make the delayed task overdue: its remaining 1 s is kept, so it
    // fires only after 999 ms plus 1 ms more.
    runtime.setNow(start + 24h);
    EXPECT_EQ(runtime.drainMain(), 0u);
    runtime.advance(999ms);
    runtime.drainMain();
    EXPECT_FALSE(fired);
    runtime.advance(1ms);
    runtime.drainMain();
    EXPECT_TRUE(fired);
}

TEST_F(VirtualTime, DelayedBackgroundTaskStartsWhenTheClockGetsThere) {
    std::atomic<bool> ran{false};
    platform::backgroundQueue().after(2s, [&] { ran = true; });
    // Only 1.9 s of the 2 s delay has passed, so the delayed background task must not have started
    // yet.
    runtime.advance(1900ms);
    ASSERT_TRUE(runtime.waitForBackgroundIdle());
    EXPECT_FALSE(ran);
    runtime.advance(100ms);
    ASSERT_TRUE(runtime.waitForBackgroundIdle());
    EXPECT_TRUE(ran);
}

TEST_F(VirtualTime, WithoutAutoAdvanceTheTestMovesTheClock) {
    runtime.setAutoAdvance(false);
    bool fired = false;
    platform::mainQueue().after(1s, [&] { fired = true; });
    // With auto-advance off the pump cannot move the clock, so the wait gives up at its 30 ms
    // limit, returns false, and now() stays at start.
    EXPECT_FALSE(runtime.runMainUntil([&] { return fired; }, 30ms));
    EXPECT_EQ(runtime.now(), start);
    runtime.advance(1s);
    EXPECT_TRUE(runtime.runMainUntil([&] { return fired; }));
}

TEST_F(VirtualTime, BackgroundTasksRunConcurrently) {
    // Two tasks that each wait for the other could not finish one after the other.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 2; ++i) {
        // Each task spins until both have arrived, so this can finish only if the two run at the
        // same time on separate threads.
        platform::backgroundQueue().async([&] {
            ++arrived;
            while (arrived < 2) platform::sleepFor(10ms);
        });
    }
    EXPECT_TRUE(runtime.waitForBackgroundIdle());
    EXPECT_TRUE(runtime.backgroundIdle());
}

// Records what a device-like scenario saw, with virtual time stamps.
std::vector<std::string> scenario() {
    VirtualRuntime runtime;
    ScopedRuntime installed(runtime);
    const auto start = runtime.now();
    std::vector<std::string> log;
    auto note = [&](const std::string& what) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::now() - start);
        log.push_back(what + "@" + std::to_string(ms.count()));
    };
    std::atomic<bool> finished{false};
    platform::mainQueue().after(700ms, [&] { note("timer"); });
    platform::backgroundQueue().async([&] {
        for (int i = 0; i < 3; ++i) {
            platform::sleepFor(300ms);
            platform::mainQueue().sync([&] { note("sync" + std::to_string(i)); });
        }
        platform::mainQueue().async([&] {
            note("done");
            platform::mainQueue().after(2s, [&] {
                note("late");
                finished = true;
            });
        });
    });
    // The expected timeline logs the timer due at 700 ms at 900, just ahead of sync2, so it ran
    // only once the clock had reached the end of the third sleep.
    EXPECT_TRUE(runtime.runMainUntil([&] { return finished.load(); }));
    return log;
}

TEST(VirtualRuntimeDeterminism, TheSameScenarioGivesTheSameTimeline) {
    auto first = scenario();
    EXPECT_EQ(first, (std::vector<std::string>{"sync0@300", "sync1@600", "timer@900", "sync2@900",
                                               "done@900", "late@2900"}));
    // Twenty more runs, each with its own threads and runtime, must match the first timeline
    // exactly.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(scenario(), first);
}

TEST(VirtualRuntimeTeardown, ReleasesWaitingThreadsAndDropsQueuedTasks) {
    std::atomic<bool> syncRan{false};
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> lateBackgroundRan{false};
    // The runtime current before this block, which ScopedRuntime must restore when the block ends.
    platform::Runtime* before = &platform::Runtime::current();
    {
        VirtualRuntime runtime;
        ScopedRuntime installed(runtime);
        platform::mainQueue().async([&] { queuedRan = true; });
        platform::mainQueue().after(1s, [&] { queuedRan = true; });
        platform::backgroundQueue().after(1s, [&] { lateBackgroundRan = true; });
        std::atomic<bool> waiting{false};
        platform::backgroundQueue().async([&] {
            waiting = true;
            platform::mainQueue().sync([&] { syncRan = true; });
            // Still the virtual runtime while it winds down.
            platform::sleepFor(1h);
            platform::backgroundQueue().async([&] { lateBackgroundRan = true; });
        });
        while (!waiting) std::this_thread::yield();
    }  // nobody pumped: teardown must not hang
    // Teardown released the blocked sync and ran its block, while main tasks that were never
    // pumped and background work delayed or posted during teardown never ran.
    EXPECT_TRUE(syncRan);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(lateBackgroundRan);
    EXPECT_EQ(&platform::Runtime::current(), before);
}

}  // namespace
