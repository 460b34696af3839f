#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Dispatch.h"

class QObject;

// The core's main queue on the Qt event loop. Every observable change of a device, every
// progress update and every completion handler of the core runs through it, so it must never
// lose a task, never let an exception escape into the event loop, and never leave a device
// thread waiting for a loop that has stopped.
//
// - async: queued to the GUI thread, first in first out, from any thread.
// - sync: inline on the GUI thread; from another thread it waits for the GUI thread to run the
//   task. Once the queue is uninstalled the waiting callers run their tasks themselves, and later
//   callers do so at once, so that no thread hangs at exit.
// - after: hops to the GUI thread before starting its timer (a Qt timer started from a thread
//   that Qt did not start never fires).
// - every task is guarded: an exception is logged as an error and the loop goes on.
//
// Create it on the GUI thread once the QApplication exists, install it before the USB monitor
// or any device is made, and uninstall it after the event loop has ended and the observers
// are gone.
class QtMainQueue final : public platform::Queue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    // Makes this the process's main queue (platform::mainQueue()).
    void install();
    // Back to the runtime's built-in main queue; releases every caller still waiting in sync.
    // Tasks posted but not yet run are dropped with the queue. Idempotent.
    void uninstall();
    bool installed() const;

    void async(platform::Task task) override;
    void sync(platform::Task task) override;
    void after(platform::Duration delay, platform::Task task) override;
    bool isCurrent() const override;

    // Runs a task, logging what it throws instead of passing it on.
    static void runGuarded(const platform::Task& task) noexcept;

private:
    struct SyncCall;
    void post(platform::Task task);

    // Posted events die with it, so no task reaches a queue that is gone.
    std::unique_ptr<QObject> context_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool installed_ = false;
    bool uninstalled_ = false;
};
