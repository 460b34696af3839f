/*
 * Checks how a progress object turns its unit counts into a fraction and an indeterminate state.
 * It then checks cancellation: a cancel from many threads marks the object cancelled before the
 * handler runs, and the handler runs once. Finally it checks that a process activity stays listed
 * from its begin until its first end, and that this writes a fixed number of log lines.
 */
#include "Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Log.h"
#include "ProcessActivity.h"

namespace {

TEST(Progress, FractionFollowsTheCounts) {
    struct Case {
        std::int64_t total, completed;
        double fraction;
    };
    // The cases cover the edges. A total of -1 is indeterminate and gives 0. A total of 0 gives 0
    // without dividing. 150 of 100 is clamped to 1, and a negative count gives 0.
    for (const Case& c : {Case{-1, 5, 0.0}, Case{0, 0, 0.0}, Case{100, 25, 0.25}, Case{34, 34, 1.0},
                          Case{100, 150, 1.0}, Case{100, -1, 0.0}}) {
        Progress progress(c.total);
        progress.completedUnitCount.set(c.completed);
        EXPECT_DOUBLE_EQ(progress.fractionCompleted(), c.fraction) << c.total << "/" << c.completed;
        EXPECT_EQ(progress.isIndeterminate(), c.total < 0);
    }
    Progress defaults;
    EXPECT_TRUE(defaults.isIndeterminate());
    EXPECT_FALSE(defaults.cancellable.get());
    EXPECT_FALSE(defaults.cancelled.get());
}

// Nine cancels reach the object: eight from threads and one more afterwards. The handler must run
// once, must already see `cancelled` true, and the observer must fire only once.
TEST(Progress, CancelFromManyThreadsRunsTheHandlerOnceAfterMarkingIt) {
    Progress progress(-1);
    std::atomic<int> handlerRuns{0};
    std::atomic<bool> sawCancelled{false};
    std::atomic<int> notifications{0};
    auto observation = progress.cancelled.observe([&] { ++notifications; });
    progress.setCancellationHandler([&] {
        ++handlerRuns;
        sawCancelled = progress.cancelled.get();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { progress.cancel(); });
    for (auto& t : threads) t.join();
    progress.cancel();
    EXPECT_TRUE(progress.cancelled.get());
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_TRUE(sawCancelled);
    EXPECT_EQ(notifications.load(), 1);
}

TEST(Progress, CancelWorksWithoutHandlerAndALateHandlerRunsAtOnce) {
    Progress progress(10);  // not cancellable: the cancel counts all the same
    progress.cancel();
    EXPECT_TRUE(progress.cancelled.get());
    int runs = 0;
    // A handler set after the cancel runs at once, inside the setter, and a further cancel does
    // not run it again.
    progress.setCancellationHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    progress.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(ProcessActivity, LastsFromBeginToTheFirstEnd) {
    using platform::ProcessActivity;
    trlog::ScopedCapture capture;
    // Activities that other code already holds are counted in `base`, so the test checks only the
    // difference.
    auto base = ProcessActivity::activeReasons().size();
    auto transfer = ProcessActivity::begin("protocol_transfer");
    {
        auto clock = ProcessActivity::begin("time_set");
        EXPECT_EQ(ProcessActivity::activeReasons().size(), base + 2);
        EXPECT_EQ(ProcessActivity::activeReasons().back(), "time_set");
    }  // the last holder let go: ended
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base + 1);
    // A second holder keeps the handle alive after `end`, so the test can still ask for its state
    // and reason.
    auto heldByWrapper = transfer;
    transfer->end();
    // A second `end` must change neither the list nor the log.
    transfer->end();
    EXPECT_FALSE(heldByWrapper->active());
    EXPECT_EQ(heldByWrapper->reason(), "protocol_transfer");
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base);
    EXPECT_TRUE(capture.contains("begin activity \"protocol_transfer\" (options 0xffffff)"));
    // One begin and one end each, nothing more besides whether the system's sleep lock was taken.
    std::size_t lines = 0;
    for (const auto& text : capture.texts())
        if (text.find("no sleep lock") == std::string::npos) ++lines;
    // The two begins and two ends leave exactly four lines once the sleep-lock lines are dropped.
    EXPECT_EQ(lines, 4u);
}

}  // namespace
