#pragma once

#include <chrono>
#include <functional>

// Everything the device link waits for goes through here: the main queue, the background
// queue, sleeping and the current time. The application installs the real runtime (with its
// event loop as the main queue); tests install a deterministic one that runs in virtual time.
namespace platform {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Queue {
public:
    virtual ~Queue() = default;
    // Runs the task later, in order with the other tasks posted to this queue (serial queues).
    virtual void async(Task task) = 0;
    // Runs the task and returns when it has run. From the queue's own thread it runs at once.
    virtual void sync(Task task) = 0;
    // Runs the task once the delay has passed on the runtime's clock.
    virtual void after(Duration delay, Task task) = 0;
    // Whether the calling thread is the one this queue runs its tasks on.
    virtual bool isCurrent() const = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time: dates of transfers, the device clock, file opening.
    virtual TimePoint now() const = 0;
    // Blocks the calling thread for the duration (in virtual time, advances the clock instead).
    virtual void sleepFor(Duration duration) = 0;
};

// Quality-of-service class of the background queue. On Linux it only names the priority.
enum class QosClass { UserInitiated, High };

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual Queue& mainQueue() = 0;
    // A concurrent queue: tasks may run at the same time on different threads.
    virtual Queue& backgroundQueue(QosClass qos = QosClass::UserInitiated) = 0;
    virtual Clock& clock() = 0;

    // The runtime in use: the real one unless another was installed.
    static Runtime& current();
    // Installs a runtime (nullptr: back to the real one). The caller keeps ownership.
    static void setCurrent(Runtime* runtime);
};

// The process's own runtime, the one in use when nothing else is installed.
// - Main queue: until the application installs its own, a serial queue served by one thread of
//   its own ("TRMain"), started on first use, so that the libraries, tools and benchmarks work
//   without an event loop. A GUI installs a queue that posts to its event loop at start-up
//   (installMainQueue(&queue)) and removes it (installMainQueue(nullptr)) before that queue is
//   destroyed. Tasks already posted to the built-in queue still run there.
// - Background queues: one pool of threads per quality-of-service class ("TRBackground",
//   "TRBackgroundHi"); the pool grows whenever every thread is busy, so tasks that block (device
//   reads, sync to the main queue) never hold up others. sync() runs the task on the calling
//   thread, as a concurrent queue may.
// - after(): one timer thread ("TRTimer") hands due tasks to their queue.
// - Clock: the system clock; sleepFor() sleeps the calling thread.
// At exit (or at an explicit shutdown()) queued and delayed tasks are dropped unrun, except the
// task of a sync() whose caller still waits; the threads finish their current task and are joined;
// a thread whose task is still running after a grace period of one second is left behind, so that a
// device loop nobody stopped cannot hang the exit.
class RealRuntime {
public:
    static Runtime& instance();
    // nullptr: back to the built-in main queue. The caller keeps ownership.
    static void installMainQueue(Queue* queue);
    // Idempotent; afterwards async() and after() drop their tasks and sync() runs them inline.
    static void shutdown();
};

// Shorthands for the current runtime.
inline Queue& mainQueue() {
    return Runtime::current().mainQueue();
}
inline Queue& backgroundQueue(QosClass qos = QosClass::UserInitiated) {
    return Runtime::current().backgroundQueue(qos);
}
inline Clock& clock() {
    return Runtime::current().clock();
}
inline TimePoint now() {
    return clock().now();
}
inline void sleepFor(Duration d) {
    clock().sleepFor(d);
}

}  // namespace platform
