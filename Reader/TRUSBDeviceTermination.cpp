// Quitting while the device works. Its own dialogues (the connection phase, the online loop, a
// clock setting) end at their next step instead of running on into the exit, in line order,
// and the device is then left idle, so that neither a thread of ours nor the dosimeter's online
// mode outlives the program.
#include <algorithm>

#include "TRUSBDeviceLink.h"

using namespace std::chrono_literals;
using namespace trusb_detail;

bool TRUSBDeviceLink::pause(double seconds) {
    // In steps, so that a quit in the middle of a long wait is heard within one.
    constexpr platform::Duration kStep = 100ms;
    auto left =
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
    while (left > platform::Duration::zero()) {
        if (terminating()) return false;
        const platform::Duration step = std::min(left, kStep);
        platform::sleepFor(step);
        left -= step;
    }
    return !terminating();
}

bool TRUSBDeviceLink::stopForTermination(std::function<void()> completion) {
    // Set before anything is looked at, so that whatever runs or starts from here on hears it.
    terminating_.store(true);
    // The online mode ends as a stop ends it: the loop hears the request, no restart and no
    // resumption after an operation starts it again, and the value goes.
    onlineGeneration_.fetch_add(1);
    if (onlineRunning_.load()) cancelOnline_.store(true);
    const bool online = onlineLoops_.load() != 0;
    if (!online && line_->idle()) {
        cancelOnline_.store(false);
        return false;
    }
    if (online) onlineValue_.set(std::nullopt);

    // The last turn on the line: every dialogue before it has ended when it comes.
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = self(), turn, online, completion = std::move(completion)] {
        turn->wait();
        self->cancelOnline_.store(false);
        // Whatever mode a dialogue cut short left the device in (PC mode, online mode, half a
        // clock text), "X" brings it back to idle, as it ends a stop. The wait lets its reply
        // and a reading still on the way come in before the purge; it is shorter than the
        // stop's so that the program is gone within a second. A failed device has no handle.
        if (self->handle() && !self->failed_.get()) {
            self->writeByte('X');
            sleepSeconds(0.2);
            self->purge();
            self->rxBuffer_.clear();
        }
        turn->done();
        platform::mainQueue().async([self, online, completion] {
            // After a reading that the loop posted before it ended, as at the end of a stop.
            if (online) self->onlineValue_.set(std::nullopt);
            completion();
        });
    });
    return true;
}
