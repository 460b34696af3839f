// The core's main queue on the Qt event loop, on the offscreen platform with real threads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Dispatch.h"
#include "Log.h"
#include "QtMainQueue.h"

using namespace std::chrono_literals;

namespace {

class MainQueueTest : public ::testing::Test {
protected:
    // install makes this queue the one platform::mainQueue() returns; the destructor uninstalls it
    // so later tests never reach a destroyed queue.
    MainQueueTest() { queue.install(); }
    ~MainQueueTest() override { queue.uninstall(); }
    QtMainQueue queue;
};

TEST_F(MainQueueTest, AsyncFromOtherThreadsRunsOnTheGuiThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> offGuiThread{false};
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i)
            platform::mainQueue().async([&, i] {
                if (QThread::currentThread() != qApp->thread()) offGuiThread = true;
                order.push_back(i);
            });
    });
    poster.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 200; }, 5000));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(offGuiThread);
}

TEST_F(MainQueueTest, SyncRunsInlineOnTheGuiThreadAndWaitsElsewhere) {
    bool ranInline = false;
    // On the GUI thread sync runs the task inline, so it has run when the call returns.
    platform::mainQueue().sync([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);
    EXPECT_TRUE(queue.isCurrent());

    std::atomic<bool> returned{false};
    bool ranOnGui = false;
    std::thread device([&] {
        EXPECT_FALSE(platform::mainQueue().isCurrent());
        // From another thread sync blocks until the GUI thread has run the task, which qWaitFor
        // lets happen by processing events.
        platform::mainQueue().sync([&] { ranOnGui = QThread::currentThread() == qApp->thread(); });
        returned = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
    device.join();
    EXPECT_TRUE(ranOnGui);
}

// After the event loop is over no thread may stay blocked: uninstalling runs the waiting task
// on the waiting thread, and later syncs run at once.
TEST_F(MainQueueTest, UninstallReleasesAThreadWaitingInSync) {
    std::atomic<bool> returned{false};
    std::atomic<bool> ranOnCaller{false};
    std::thread device([&] {
        auto self = std::this_thread::get_id();
        // No events are processed, so this sync blocks until uninstall runs the task on this
        // waiting thread; the second sync, after uninstall, runs at once.
        queue.sync([&] { ranOnCaller = std::this_thread::get_id() == self; });
        queue.sync([] {});
        returned = true;
    });
    std::this_thread::sleep_for(50ms);  // no events processed: the thread waits
    EXPECT_FALSE(returned);
    queue.uninstall();
    device.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnCaller);
    // After uninstall the global main queue is no longer this object.
    EXPECT_NE(&platform::mainQueue(), static_cast<platform::Queue*>(&queue));
    // The task posted for the GUI thread finds the call claimed and does nothing.
    QCoreApplication::processEvents();
}

TEST_F(MainQueueTest, AfterFromAThreadQtDidNotStartFires) {
    std::atomic<bool> fired{false};
    auto start = std::chrono::steady_clock::now();
    // The posting thread is joined before the delay ends, yet the timer still fires on the GUI
    // thread; 95 ms leaves room for timer and clock granularity.
    std::thread([&] { platform::mainQueue().after(100ms, [&] { fired = true; }); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired.load(); }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
}

TEST_F(MainQueueTest, AnExceptionInATaskIsLoggedNotFatal) {
    trlog::ScopedCapture log;
    bool next = false;
    // A task that throws is caught and logged with the exception's what() text, and the next task
    // still runs.
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([&] { next = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return next; }, 5000));
    // A non-standard exception thrown through sync is logged as unknown and does not reach the
    // caller.
    queue.sync([] { throw 42; });
    EXPECT_TRUE(log.contains("Main queue: a task ended with an exception: boom"));
    EXPECT_TRUE(log.contains("Main queue: a task ended with an unknown exception"));
}

}  // namespace
