/*
 * Runs platform tasks on the thread that owns a context QObject by queuing invocations on it.
 * async and after post; sync runs inline when called on that thread, and otherwise posts and
 * blocks until the task has run or the queue is uninstalled, in which case the caller runs the
 * task itself. The SyncCall's claimed flag, guarded by mutex_, lets only one side run a
 * synchronous task, and released_ wakes waiting callers on completion or uninstall.
 */
#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>

#include "Log.h"

struct QtMainQueue::SyncCall {
    platform::Task task;
    bool claimed =
        false;  // whoever claims it runs it: the GUI thread or, once released, the caller
    bool done = false;
};

// The context belongs to the constructing thread, which isCurrent takes as the main thread.
QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() {
    uninstall();
}

void QtMainQueue::install() {
    {
        std::lock_guard lock(mutex_);
        installed_ = true;
        // Clearing uninstalled_ means that synchronous calls made after a reinstall wait for the
        // main thread again.
        uninstalled_ = false;
    }
    platform::RealRuntime::installMainQueue(this);
}

void QtMainQueue::uninstall() {
    {
        std::lock_guard lock(mutex_);
        // A second uninstall, or one without install, does nothing.
        if (!installed_) return;
        installed_ = false;
        uninstalled_ = true;
    }
    platform::RealRuntime::installMainQueue(nullptr);
    // Wakes blocked sync callers so that any with an unclaimed task runs it on its own thread.
    released_.notify_all();
}

bool QtMainQueue::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

// Exceptions are logged and swallowed, so one failing task cannot break the event loop or the
// waiting caller.
void QtMainQueue::runGuarded(const platform::Task& task) noexcept {
    if (!task) return;
    try {
        task();
    } catch (const std::exception& e) {
        TRLogError("Main queue: a task ended with an exception: %s", e.what());
    } catch (...) {
        TRLogError("Main queue: a task ended with an unknown exception");
    }
}

void QtMainQueue::post(platform::Task task) {
    // A queued invocation on the context object: first in, first out, from any thread, and
    // dropped when the context is destroyed.
    QMetaObject::invokeMethod(
        context_.get(), [task = std::move(task)] { runGuarded(task); }, Qt::QueuedConnection);
}

void QtMainQueue::async(platform::Task task) {
    post(std::move(task));
}

void QtMainQueue::sync(platform::Task task) {
    if (isCurrent()) {
        // Posting and waiting here would block the very thread that must run the task.
        runGuarded(task);
        return;
    }
    auto call = std::make_shared<SyncCall>();
    call->task = std::move(task);
    {
        std::lock_guard lock(mutex_);
        // Already uninstalled: nothing is posted and the caller runs the task itself below.
        if (uninstalled_) call->claimed = true;
    }
    if (!call->claimed) {
        post([this, call] {
            {
                std::lock_guard lock(mutex_);
                // The caller claimed the task after an uninstall, so the main thread skips it.
                if (call->claimed) return;
                call->claimed = true;
            }
            runGuarded(call->task);
            {
                std::lock_guard lock(mutex_);
                call->done = true;
            }
            released_.notify_all();
        });
        std::unique_lock lock(mutex_);
        // Wakes when the task has run, or when the queue is uninstalled before the main thread
        // claimed it; a task already being run is waited for.
        released_.wait(lock, [&] { return call->done || (uninstalled_ && !call->claimed); });
        if (call->done) return;
        call->claimed = true;
    }
    runGuarded(call->task);
}

void QtMainQueue::after(platform::Duration delay, platform::Task task) {
    auto ms =
        std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(delay));
    QObject* context = context_.get();
    // The timer is started from a posted call on the context's thread, so the delay counts from
    // when that call runs, and destroying the context cancels it.
    post([context, ms, task = std::move(task)]() mutable {
        QTimer::singleShot(ms, context, [task = std::move(task)] { runGuarded(task); });
    });
}
