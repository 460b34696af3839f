// Setting the device clock, then reading the version line again so that the info shows it.
#include <ctime>

#include "Localization.h"
#include "Log.h"
#include "ProcessActivity.h"
#include "TRUSBDeviceLink.h"

using namespace std::chrono_literals;
using namespace trusb_detail;

namespace {

constexpr const char* kClockConfirmation = "Datum und Zeit gestellt";

}  // namespace

namespace trusb_detail {

// Hands the clock setting's result to the caller on the main thread and ends the process
// activity. The handler must be called exactly once: every ending of the dialogue calls it,
// except the one a quit brings, which ends without a result: the program is going, and neither
// the success nor an error may put up an alert on its way out.
struct DateCompletion {
    std::shared_ptr<TRUSBDeviceLink> device;
    std::shared_ptr<Progress> progress;
    TRDevice::DateCompletion handler;
    std::shared_ptr<platform::ProcessActivity> activity;
    std::atomic<bool> called{false};

    // The flag is not read: the error alone decides.
    void operator()(bool /*success*/, std::optional<Error> error) {
        if (called.exchange(true)) return;
        const bool quitting = device->terminating();
        auto body = [&] {
            device->finishOperation(error.has_value() && !quitting);
            if (!handler || quitting) return;
            if (error)
                handler(false, error);
            else
                handler(true, std::nullopt);
        };
        if (platform::mainQueue().isCurrent())
            body();
        else
            platform::mainQueue().sync(body);
        if (activity) activity->end();
    }
};

}  // namespace trusb_detail

std::string TRUSBDeviceLink::clockCommand(Date date) {
    // The device clock keeps the computer's local time.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    localtime_r(&seconds, &local);
    char digits[16];
    std::strftime(digits, sizeof digits, "%d%m%y%H%M%S", &local);
    return std::string("t") + digits + "\r\n";
}

void TRUSBDeviceLink::setDate(Date date, DateCompletion completion) {
    auto activity = platform::ProcessActivity::begin("time_set");
    // Not cancellable, so that quitting does not wait for a clock setting.
    auto progress = std::make_shared<Progress>(34);
    progress->cancellable.set(false);
    progress->localizedDescription.set(L("device.progress.set_date"));
    progress->completedUnitCount.set(0);
    progress_.set(progress);
    busy_.set(true);

    auto wrapper = std::make_shared<trusb_detail::DateCompletion>();
    wrapper->device = self();
    wrapper->progress = progress;
    wrapper->handler = std::move(completion);
    wrapper->activity = std::move(activity);
    // Like a transfer, the clock setting pauses the online mode.
    auto paused = endOnlineMode();
    auto turn = std::make_shared<LineTurn>(line_);
    runOperation(turn, paused, [self = self(), date, wrapper] {
        self->setDateOnBackgroudQueueWithCompletion(date, wrapper);
    });
}

void TRUSBDeviceLink::setDateOnBackgroudQueueWithCompletion(
    Date date, std::shared_ptr<trusb_detail::DateCompletion> completion) {
    auto endWithError = [&](const Error& error) { (*completion)(false, error); };
    // A quit ends the dialogue at its next step; the quit then leaves the device idle.
    auto endForTermination = [&] { (*completion)(false, std::nullopt); };
    FT_STATUS status = FT_OK;

    if (terminating()) return endForTermination();
    rxBuffer_.clear();
    if (!writeByte('P', &status)) return endWithError(errorWithFTStatus(status));
    TRLogTraffic("P\n");
    std::optional<Error> pending;
    Line reply;
    for (int i = 0; i < 2; ++i) {
        reply = readLine();
        if (!reply.text) return endWithError(*reply.error);
        TRLogTraffic("%s", reply.text->c_str());
        if (reply.timedOut()) pending = reply.error;
    }
    TRLogInfo("<- %s", reply.text->c_str());
    postCompletedCount(completion->progress, 1);
    if (!pause(0.5)) return endForTermination();

    // The device takes the clock command one character at a time.
    std::string command = clockCommand(date);
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (!writeByte(static_cast<std::uint8_t>(command[i]), &status))
            return endWithError(Error(TRDeviceErrorDomain, static_cast<long>(status),
                                      std::string("Error writing time")));
        postCompletedCount(completion->progress, 2 + static_cast<std::int64_t>(i));
        if (!pause(0.5)) return endForTermination();
    }
    TRLogTraffic("%s\n", command.c_str());

    if (pending) {
        writeByte('X');
        return endWithError(*pending);
    }

    bool confirmed = false;
    for (int lines = 1; lines <= 15; ++lines) {
        Line line = readLine();
        if (terminating()) return endForTermination();
        if (line.text && startsWith(*line.text, kClockConfirmation)) {
            confirmed = true;
            break;
        }
        postCompletedCount(completion->progress, 17 + lines);
        sleepSeconds(0.1);
        if (line.error) {
            writeByte('X');
            return endWithError(*line.error);
        }
    }
    if (!confirmed) {
        writeByte('X');
        return endWithError(Error(TRDeviceErrorDomain, -1, std::string("Timeout setting Date")));
    }
    postCompletedCount(completion->progress, 32);
    if (!pause(0.5)) return endForTermination();

    // The version line carries the new clock; reading it lets the application compare again.
    if (writeByte('v')) {
        TRLogTraffic("v\n");
        Line line = readReplies(2);
        if (terminating()) return endForTermination();
        if (!line.text) return endWithError(*line.error);
        if (!parseInformation(*line.text))
            return endWithError(
                Error(TRDeviceErrorDomain, -2, std::string("Unexpected information Format")));
    }
    postCompletedCount(completion->progress, 33);
    if (!pause(0.5)) return endForTermination();

    if (writeByte('X')) {
        TRLogTraffic("X\n");
        Line line = readReplies(2);
        if (!line.text) return endWithError(*line.error);
        TRLogInfo("<- %s", line.text->c_str());
    }
    postCompletedCount(completion->progress, 34);
    purge();
    (*completion)(true, std::nullopt);
}
