#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Observable.h"

// Progress of one operation: unit counts, a description for the user and a cancel request.
// Every property is observable; observers are called on the thread that changed it.
class Progress {
public:
    // A total of -1 makes an indeterminate progress.
    explicit Progress(std::int64_t totalUnitCount = -1);

    Observable<std::int64_t> totalUnitCount{-1};
    Observable<std::int64_t> completedUnitCount{0};
    Observable<bool> cancellable{false};
    Observable<std::string> localizedDescription;
    Observable<bool> cancelled{false};

    bool isIndeterminate() const { return totalUnitCount.get() < 0; }
    // Fraction completed, 0 for an indeterminate progress.
    double fractionCompleted() const;

    // Marks the progress cancelled (whether or not it is cancellable, as the platform does)
    // and runs the cancellation handler once, on the calling thread, after `cancelled` is set.
    // Later calls do nothing. Safe from any thread.
    void cancel();
    // A handler set after the cancel runs at once, on the calling thread.
    void setCancellationHandler(std::function<void()> handler);

private:
    std::mutex handlerMutex_;
    bool cancelRequested_ = false;
    std::function<void()> cancellationHandler_;
};
