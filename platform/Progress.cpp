#include "Progress.h"

#include <algorithm>
#include <utility>

Progress::Progress(std::int64_t totalUnitCount) {
    this->totalUnitCount.setQuietly(totalUnitCount);
}

double Progress::fractionCompleted() const {
    std::int64_t total = totalUnitCount.get();
    if (total <= 0) return 0.0;
    // The device may deliver more bytes than it announced; a bar never runs past its end.
    double fraction = static_cast<double>(completedUnitCount.get()) / static_cast<double>(total);
    return std::clamp(fraction, 0.0, 1.0);
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        handler = std::exchange(cancellationHandler_, nullptr);
    }
    // Outside the lock: observers and the handler may read or cancel this progress again.
    cancelled.set(true);
    if (handler) handler();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(handlerMutex_);
        if (!cancelRequested_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}
