// The online mode. The loop holds the line for as long as it streams. Anything else started
// meanwhile (a transfer, a clock setting, the other online mode) ends it first, as a stop does,
// so that no byte of the new dialogue meets a device still writing readings; a transfer or a
// clock setting starts the online mode again once it is done with the line, so that the live
// display only pauses. A stop ends every loop queued before it as well as the running one.

#include "DeviceOnlineOutputValueTransformer.h"
#include "Localization.h"
#include "Log.h"
#include "TRUSBDeviceLink.h"

using namespace std::chrono_literals;
using namespace trusb_detail;

void TRUSBDeviceLink::startRateMode() {
    endOnlineMode();
    queueOnlineLoop('R', onlineGeneration_.load());
}

void TRUSBDeviceLink::startDoseMode() {
    endOnlineMode();
    queueOnlineLoop('D', onlineGeneration_.load());
}

void TRUSBDeviceLink::queueOnlineLoop(char command, std::uint64_t generation) {
    onlineLoops_.fetch_add(1);
    onlineCommand_.store(command);
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = self(), command, generation, turn] {
        turn->wait();
        self->onlineRunning_.store(true);
        // A loop that a stop or a quit overtook while it waited for the line does not start.
        if (self->onlineGeneration_.load() == generation && !self->terminating())
            self->runOnlineLoop(command, generation);
        self->onlineRunning_.store(false);
        self->onlineLoops_.fetch_sub(1);
        turn->done();
    });
}

void TRUSBDeviceLink::startOnlineModeInBackgroundWithCommand(const char* command) {
    if (!command || !*command) return;
    LineTurn turn(line_);
    turn.wait();
    onlineLoops_.fetch_add(1);
    onlineRunning_.store(true);
    runOnlineLoop(command[0], onlineGeneration_.load());
    onlineRunning_.store(false);
    onlineLoops_.fetch_sub(1);
}

void TRUSBDeviceLink::runOnlineLoop(char command, std::uint64_t generation) {
    rxBuffer_.clear();
    DeviceOnlineOutputValueTransformer transformer;

    if (!writeByte(static_cast<std::uint8_t>(command))) {
        failWithError(L("errors.device.connection.description"));
        return;
    }
    TRLogTraffic("%c\n", command);

    if (!cancelOnline_.load()) {
        int failures = 0;
        do {
            Line line = readLine();
            std::optional<double> value = transformer.transformedValue(line.text);
            std::optional<std::string> unit = transformer.unit();
            bool stopping = cancelOnline_.load();
            if (!line.text || !value) {
                if (++failures == 3) {
                    cancelOnline_.store(true);
                    // A read cut short by a stop is no silence of the device: no restart then.
                    if (!stopping) scheduleOnlineRestart(command, generation);
                }
            } else {
                platform::mainQueue().async([self = self(), value, unit, stopping] {
                    if (!self->onlineMode_.get()) self->onlineMode_.set(true);
                    if (stopping) return;
                    self->onlineValue_.set(value);
                    self->onlineUnit_.set(unit);
                });
                failures = 0;
            }
        } while (!cancelOnline_.load());
    }
    cancelOnline_.store(false);
}

void TRUSBDeviceLink::scheduleOnlineRestart(char command, std::uint64_t generation) {
    // Counted as a loop until it has run, so that a stop in between waits for it.
    onlineLoops_.fetch_add(1);
    platform::mainQueue().after(300ms, [self = self(), command, generation] {
        // A stop since the loop began ends the online mode for good.
        if (self->onlineGeneration_.load() == generation)
            self->queueOnlineLoop(command, generation);
        self->onlineLoops_.fetch_sub(1);
    });
}

std::optional<std::pair<char, std::uint64_t>> TRUSBDeviceLink::endOnlineMode() {
    if (onlineLoops_.load() == 0) return std::nullopt;
    char command = onlineCommand_.load();
    std::uint64_t generation = onlineGeneration_.fetch_add(1) + 1;
    if (onlineRunning_.load()) cancelOnline_.store(true);
    onlineValue_.set(std::nullopt);
    queueStopTail({});
    return std::make_pair(command, generation);
}

void TRUSBDeviceLink::resumeOnlineMode(std::optional<std::pair<char, std::uint64_t>> ended) {
    if (!ended || failed_.get()) return;
    if (onlineGeneration_.load() != ended->second || onlineLoops_.load() != 0) return;
    queueOnlineLoop(ended->first, ended->second);
}

void TRUSBDeviceLink::stopOnlineMode(std::function<void()> completion) {
    onlineGeneration_.fetch_add(1);
    // Only a loop that has the line hears the request; one still waiting for it sees the new
    // generation and does not start.
    if (onlineRunning_.load()) cancelOnline_.store(true);
    onlineValue_.set(std::nullopt);
    // A handler of none stands for a stop made by another operation.
    queueStopTail(completion ? std::move(completion) : [] {});
}

void TRUSBDeviceLink::queueStopTail(std::function<void()> completion) {
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = self(), completion = std::move(completion), turn] {
        // Every loop before this one in line has ended (and cleared the request) or been
        // skipped; clear it for the skipped ones too.
        turn->wait();
        self->cancelOnline_.store(false);

        // A quit cuts the waits short, not the "X".
        self->pause(0.5);
        platform::mainQueue().async([self] { self->onlineValue_.set(std::nullopt); });
        self->writeByte('X');
        self->pause(0.5);
        self->purge();
        turn->done();
        if (!completion) return;
        platform::mainQueue().after(1500ms, [self, completion] {
            self->onlineValue_.set(std::nullopt);
            completion();
        });
    });
}
