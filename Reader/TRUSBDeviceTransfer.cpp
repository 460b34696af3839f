// The protocol transfer: the blocks the firmware offers, then the protocol, read in one dialogue.
#include <charconv>

#include "Localization.h"
#include "Log.h"
#include "ProcessActivity.h"
#include "TRProtocol.h"
#include "TRUSBDeviceLink.h"

using namespace std::chrono_literals;
using namespace trusb_detail;

namespace {

// The largest memory, 65535 protocol bytes, comes as 2048 dump lines of 66 characters and CR LF:
// 139,264 bytes of text. A text seven times as long is no protocol but a line that does not stop.
constexpr std::size_t kLongestProtocolText = 1024 * 1024;

}  // namespace

namespace trusb_detail {

// Hands the transfer's result to the caller on the main thread, at most once, and ends the
// process activity that kept the computer awake for it.
struct TransferCompletion {
    std::shared_ptr<TRUSBDeviceLink> device;
    std::shared_ptr<Progress> progress;
    TRDevice::ProtocolCompletion handler;
    std::shared_ptr<platform::ProcessActivity> activity;
    std::atomic<bool> called{false};

    void operator()(std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
        if (called.exchange(true)) return;
        auto body = [&] {
            device->finishOperation(error.has_value());
            if (!handler) return;
            if (error)
                handler(nullptr, error);
            else
                handler(std::move(protocol), std::nullopt);
        };
        if (platform::mainQueue().isCurrent())
            body();
        else
            platform::mainQueue().sync(body);
        if (activity) activity->end();
    }
};

}  // namespace trusb_detail

std::int64_t TRUSBDeviceLink::protocolByteCount(const std::string& text) {
    std::int64_t sum = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            sum += static_cast<std::int64_t>(text.size() - start) - 2;
            break;
        }
        sum += static_cast<std::int64_t>(end - start) - 2;
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // Blank lines subtract; a text of nothing but line ends holds no bytes, not fewer.
    return std::max<std::int64_t>(sum, 0) / 2;
}

double TRUSBDeviceLink::firmwareVersionNumber(const std::optional<std::string>& text) {
    if (!text) return 0;
    const char* begin = text->c_str();
    const char* end = begin + text->size();
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    // A plain decimal number only: no hexadecimal, infinity or not-a-number words.
    if (begin == end || !((*begin >= '0' && *begin <= '9') || *begin == '.')) return 0;
    double value = 0;
    if (std::from_chars(begin, end, value, std::chars_format::general).ec != std::errc()) return 0;
    return value;
}

void TRUSBDeviceLink::getProtocol(ProtocolCompletion completion) {
    auto activity = platform::ProcessActivity::begin("protocol_transfer");
    auto progress = std::make_shared<Progress>(-1);
    progress->cancellable.set(true);
    progress->localizedDescription.set(L("device.progress.connection"));
    progress_.set(progress);
    busy_.set(true);

    auto wrapper = std::make_shared<TransferCompletion>();
    wrapper->device = self();
    wrapper->progress = progress;
    wrapper->handler = std::move(completion);
    wrapper->activity = std::move(activity);
    // A transfer pauses the online mode: the loop is stopped in order before the transfer takes
    // the line, and starts again once the transfer has left PC mode.
    auto paused = endOnlineMode();
    auto turn = std::make_shared<LineTurn>(line_);
    runOperation(turn, paused, [self = self(), wrapper] { self->loadProtocol(wrapper); });
}

bool TRUSBDeviceLink::transferCancelled(const std::shared_ptr<Progress>& progress) const {
    return progress && progress->cancelled.get();
}

void TRUSBDeviceLink::endCancelled(CancelEnding ending, const std::shared_ptr<Progress>& progress) {
    if (ending == CancelEnding::B) writeByte('X');
    platform::mainQueue().sync([&] {
        busy_.set(false);
        failed_.set(false);
        // An operation started meanwhile keeps the progress it put in place.
        if (progress_.get() == progress) progress_.set(nullptr);
    });
    purge();
    if (ending == CancelEnding::C && cancelProtocolTransfer()) purge();
    rxBuffer_.clear();
}

void TRUSBDeviceLink::leavePCMode() {
    sleepSeconds(0.6);
    if (writeByte('X')) {
        TRLogTraffic("X\n");
        sleepSeconds(0.2);
    }
    purge();
    rxBuffer_.clear();
}

namespace {

struct BlockRead {
    char command;
    double threshold;  // read when the firmware version is strictly greater
    const char* progressId;
    std::optional<std::string> text;
};

}  // namespace

void TRUSBDeviceLink::loadProtocol(std::shared_ptr<TransferCompletion> completion) {
    auto endWithError = [&](const Error& error) { (*completion)(nullptr, error); };
    // A cancelled transfer leaves without calling the handler; its activity ends with it.
    auto cancelled = [&](CancelEnding ending) {
        if (!transferCancelled(completion->progress)) return false;
        endCancelled(ending, completion->progress);
        if (completion->activity) completion->activity->end();
        return true;
    };
    FT_STATUS status = FT_OK;

    rxBuffer_.clear();
    if (cancelled(CancelEnding::A)) return;

    if (!writeByte('P', &status)) return endWithError(errorWithFTStatus(status));
    TRLogTraffic("P\n");
    Line first = readLine();
    if (!first.text) return endWithError(*first.error);
    TRLogTraffic("%s", first.text->c_str());
    Line second = readLine();
    if (!second.text) return endWithError(*second.error);
    Line accepted = second;
    if (!startsWith(*second.text, kPCModeReply)) {
        std::optional<Line> recovered = recoverPCMode(second);
        if (!recovered) {
            if (completion->activity) completion->activity->end();
            return;
        }
        accepted = *recovered;
    }
    TRLogTraffic("%s", accepted.text->c_str());
    TRLogInfo("<- %s", accepted.text->c_str());
    if (cancelled(CancelEnding::B)) return;

    sleepSeconds(0.2);
    if (cancelled(CancelEnding::C)) return;

    BlockRead blocks[] = {
        {'c', 6.0, "device.progress.loading_calibration", std::nullopt},
        {'h', 7.02, "device.progress.loading_hwinfo", std::nullopt},
        {'s', 7.022, "device.progress.loading_statc", std::nullopt},
    };
    for (BlockRead& block : blocks) {
        auto info = info_.get();
        if (!(firmwareVersionNumber(info ? info->firmwareVersion() : std::nullopt) >
              block.threshold))
            continue;
        postProgressDescription(completion->progress, block.progressId);
        if (!writeByte(static_cast<std::uint8_t>(block.command), &status))
            return endWithError(errorWithFTStatus(status));
        TRLogTraffic("%c\n", block.command);

        // A block ends with the silence after it: the reader's empty time-out line.
        std::string text;
        Line line;
        for (int i = 0; i < 2; ++i) {
            line = readLine();
            if (!line.text) return endWithError(*line.error);
            TRLogTraffic("%s", line.text->c_str());
            text += *line.text;
        }
        while (!line.text->empty()) {
            line = readLine();
            if (!line.text) return endWithError(*line.error);
            TRLogTraffic("%s", line.text->c_str());
            text += *line.text;
            if (cancelled(CancelEnding::C)) return;
        }
        block.text = std::move(text);
    }

    auto trimmedBlock = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        return trimmed(*text);
    };
    platform::mainQueue().async(
        [self = self(), calibration = trimmedBlock(blocks[0].text),
         hwInfo = trimmedBlock(blocks[1].text), statc = trimmedBlock(blocks[2].text),
         description = L("device.progress.loading_protocol"), progress = completion->progress] {
            {
                std::lock_guard lock(self->blocksMutex_);
                self->calibration_ = calibration;
                self->hwInfo_ = hwInfo;
                self->statc_ = statc;
            }
            auto info = self->info_.get();
            progress->localizedDescription.set(description);
            progress->totalUnitCount.set(info ? info->protocolLength() : 0);
        });

    if (!writeByte('b', &status)) {
        endWithError(errorWithFTStatus(status));
        leavePCMode();
        return;
    }
    TRLogTraffic("b\n");
    sleepSeconds(0.05);

    // The two header lines are not kept; a time-out in them is reported even when the protocol
    // bytes all come.
    std::optional<Error> pending;
    Line header = readLine();
    if (!header.text) return endWithError(*header.error);
    TRLogTraffic("%s", header.text->c_str());
    if (header.timedOut()) pending = header.error;
    if (cancelled(CancelEnding::C)) return;
    header = readLine();
    if (!header.text) return endWithError(*header.error);
    TRLogTraffic("%s", header.text->c_str());
    if (header.timedOut()) pending = header.error;

    std::string text = rxBuffer_;
    std::int64_t count = protocolByteCount(text);
    if (cancelled(CancelEnding::C)) return;

    for (;;) {
        DWORD waiting = 0;
        for (int poll = 0; poll < 10; ++poll) {
            status = FT_GetQueueStatus(handle(), &waiting);
            sleepSeconds(0.1);
            if (cancelled(CancelEnding::C)) return;
            if (status != FT_OK || waiting != 0) break;
        }
        if (status != FT_OK) return endWithError(errorWithFTStatus(status));
        if (waiting == 0) {
            // One second of silence ends the protocol; it must have brought every byte.
            auto info = info_.get();
            if (count >= (info ? info->protocolLength() : 0)) break;
            // The description is also the title of every device failure alert; the reason
            // says what went wrong here.
            ErrorUserInfo why;
            why.localizedDescription = L("errors.device.timeout");
            why.localizedFailureReason = L("errors.device.short_read.reason");
            return endWithError(Error(TRDeviceErrorDomain, 0, why));
        }
        std::vector<char> bytes(waiting);
        DWORD received = 0;
        status = FT_Read(handle(), bytes.data(), waiting, &received);
        text += textFromBytes(bytes, received);
        count = protocolByteCount(text);
        postCompletedCount(completion->progress, count);
        if (cancelled(CancelEnding::C)) return;
        if (status != FT_OK) return endWithError(errorWithFTStatus(status));
        if (text.size() > kLongestProtocolText) {
            TRLogWarn("Protocol text past %zu bytes, more than any device memory holds",
                      kLongestProtocolText);
            return endWithError(Error(TRDeviceErrorDomain, -2, std::string("unexpected Format")));
        }
    }

    TRLogTraffic("%s", text.c_str());
    platform::mainQueue().async([self = self(), completion, pending, protocolText = trimmed(text)] {
        {
            std::lock_guard lock(self->blocksMutex_);
            self->protocol_ = protocolText;
        }
        completion->progress->totalUnitCount.set(-1);
        completion->progress->completedUnitCount.set(0);
        completion->progress->cancellable.set(false);
        auto protocol =
            TRProtocol::initWithDeviceInfo(self->info_.get(), self->hwInfo(), self->statc(),
                                           self->calibration(), self->protocol(), platform::now());
        (*completion)(protocol, pending);
    });
    leavePCMode();
}
