#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Localization.h"
#include "Log.h"
#include "TRUSBDeviceLink.h"

const char* const TRDeviceErrorDomain = "org.tavonrelik.reader.Device";

using namespace std::chrono_literals;

namespace {

constexpr DWORD kVendorID = 0x0403;
constexpr DWORD kProductID = 0xD678;
constexpr ULONG kBaudRate = 460800;
constexpr ULONG kFallbackBaudRate = 9600;
// The longest reply line is a few hundred bytes.
constexpr std::size_t kLongestLine = 4096;
// A reply line ends after 24 polls of silence (about 2.4 s). Bytes that keep trickling in
// without a line end restart that wait each time; past 3 s more than it (54 polls in all), the
// line has run on longer than any reply takes, however few bytes it holds.
constexpr int kSilencePolls = 24;
constexpr int kLongestLinePolls = kSilencePolls + 30;
// ESC stops the device's output at once; a device still sending after this many (about 10 s)
// will not stop, and the line is given up.
constexpr int kCancelTries = 100;

// The quality-of-service class for work the user started, and the high priority of older
// platforms; the background queue is chosen by these numbers.
constexpr std::uint32_t kQosUserInitiated = 25;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Error timeoutError() {
    return Error(TRDeviceErrorDomain, -3, std::string("Timeout"));
}

}  // namespace

using trusb_detail::kEscape;
using trusb_detail::kPCModeReply;
using trusb_detail::LineQueue;
using trusb_detail::LineTurn;
using trusb_detail::sleepSeconds;
using trusb_detail::startsWith;
using trusb_detail::textFromBytes;

// ----- creation and the device thread -----

TRUSBDeviceLink::TRUSBDeviceLink() : line_(std::make_shared<LineQueue>()) {
    // The platform is always new enough for the user-initiated class.
    backgroundQueueClass_ = kQosUserInitiated;
    usbConnected_.setQuietly(true);
}

std::shared_ptr<TRUSBDevice> TRUSBDevice::init() {
    return TRUSBDeviceLink::create();
}

std::shared_ptr<TRUSBDeviceLink> TRUSBDeviceLink::create() {
    std::shared_ptr<TRUSBDeviceLink> device(new TRUSBDeviceLink());
    auto progress = std::make_shared<Progress>(-1);
    progress->cancellable.set(false);
    progress->localizedDescription.set(L("device.progress.connection"));
    device->connectionProgress_ = progress;
    // The connection phase has the line first: an operation started the moment the device
    // shows its information waits for the phase's last reply.
    auto turn = std::make_shared<LineTurn>(device->line_);
    // The thread keeps the device alive until the connection phase has ended; it reaches the
    // observable properties only through the main queue, so observers see the values below
    // before anything it delivers.
    device->usbThread_ = std::thread([self = device, turn] { self->threadStart(turn); });
    device->connected_.set(true);
    device->busy_.set(true);
    device->failed_.set(false);
    device->canSetTime_.set(true);
    device->progress_.set(progress);
    return device;
}

TRUSBDeviceLink::~TRUSBDeviceLink() {
    if (!usbThread_.joinable()) return;
    // The last reference may go on the device thread itself, as it ends.
    if (usbThread_.get_id() == std::this_thread::get_id())
        usbThread_.detach();
    else
        usbThread_.join();
}

void TRUSBDeviceLink::threadStart(std::shared_ptr<LineTurn> turn) {
    pthread_setname_np(pthread_self(), "TRDevice");
    turn->wait();
    runConnectionPhase();
    turn->done();
    usbThreadFinished_.store(true);
}

void TRUSBDeviceLink::getDeviceInfo() {
    LineTurn turn(line_);
    turn.wait();
    runConnectionPhase();
}

void TRUSBDeviceLink::runOperation(std::shared_ptr<LineTurn> turn, OnlinePause paused,
                                   std::function<void()> dialogue) {
    background().async([self = self(), turn, paused, dialogue = std::move(dialogue)] {
        turn->wait();
        self->dialogueHoldsLine_ = true;
        dialogue();
        self->dialogueHoldsLine_ = false;
        turn->done();
        self->resumeOnlineMode(paused);
    });
}

platform::Queue& TRUSBDeviceLink::background() {
    return platform::backgroundQueue(backgroundQueueClass_ == kQosUserInitiated
                                         ? platform::QosClass::UserInitiated
                                         : platform::QosClass::High);
}

// ----- small driver steps -----

bool TRUSBDeviceLink::writeByte(std::uint8_t byte, FT_STATUS* status) {
    DWORD written = 0;
    FT_STATUS result = FT_Write(handle(), &byte, 1, &written);
    if (status) *status = result;
    return result == FT_OK;
}

void TRUSBDeviceLink::purge() {
    FT_Purge(handle(), FT_PURGE_RX | FT_PURGE_TX);
}

bool TRUSBDeviceLink::Line::timedOut() const {
    return text && text->empty() && error && error->domain() == TRDeviceErrorDomain &&
           error->code() == -3;
}

TRUSBDeviceLink::Line TRUSBDeviceLink::readLine() {
    // The reader fills the error exactly when it answers the empty text or nothing.
    Line line;
    Error error;
    line.text = readLineFromHandle(handle(), &error);
    if (!line.text || line.text->empty()) line.error = error;
    return line;
}

std::optional<TRUSBDeviceLink::Line> TRUSBDeviceLink::readLineOrFail() {
    Line line = readLine();
    if (!line.text) {
        failWithError(line.error->localizedDescription());
        return std::nullopt;
    }
    return line;
}

TRUSBDeviceLink::Line TRUSBDeviceLink::readReplies(int count) {
    Line line;
    for (int i = 0; i < count; ++i) {
        line = readLine();
        if (!line.text) break;
        TRLogTraffic("%s", line.text->c_str());
    }
    return line;
}

std::optional<TRUSBDeviceLink::Line> TRUSBDeviceLink::readRepliesOrFail(int count) {
    Line line = readReplies(count);
    if (!line.text) {
        failWithError(line.error->localizedDescription());
        return std::nullopt;
    }
    return line;
}

// ----- connection phase -----

void TRUSBDeviceLink::runConnectionPhase() {
    dialogueHoldsLine_ = true;
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held = false; }
    } release{dialogueHoldsLine_};

    if (FT_SetVIDPID(kVendorID, kProductID) != FT_OK) {
        failWithError("VID/PID set to TR ... failed !");
        return;
    }

    // The driver may take a moment to list a device that has just arrived.
    DWORD count = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!pause(attempt * 0.1)) return;
        FT_STATUS status = FT_CreateDeviceInfoList(&count);
        if (status != FT_OK) {
            failWithFtStatus(status);
            return;
        }
        if (count != 0) break;
    }

    // A device dropped earlier leaves its handle open; close every one before opening ours.
    if (count != 0) {
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
        DWORD listed = count;
        if (FT_GetDeviceInfoList(nodes.data(), &listed) == FT_OK) {
            listed = std::min<DWORD>(listed, count);
            for (DWORD i = 0; i < listed; ++i)
                if (nodes[i].ftHandle) FT_Close(nodes[i].ftHandle);
        }
    }

    FT_HANDLE opened = nullptr;
    FT_STATUS status = FT_Open(0, &opened);
    if (status != FT_OK) {
        TRLogError("failed opening device: %i", static_cast<int>(status));
        failWithFtStatus(status);
        return;
    }
    handle_.store(opened);

    TRLogInfo("successfully opened device: %p", opened);
    purge();
    FT_SetFlowControl(opened, FT_FLOW_NONE, 0, 0);
    FT_SetLatencyTimer(opened, 2);
    FT_SetBaudRate(opened, kBaudRate);
    FT_SetTimeouts(opened, 2000, 1000);
    FT_SetDataCharacteristics(opened, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN);

    rxBuffer_.clear();
    postProgressDescription(connectionProgress_, "device.progress.loading_device_info");

    // Whatever mode the device was left in, "X" brings it back to its idle state.
    if (!pause(0.5)) return;
    writeByte('X');
    if (!pause(0.6)) return;
    purge();
    rxBuffer_.clear();

    if (!handshake()) return;

    if (!pause(0.2)) return;
    if (writeByte('v')) {
        TRLogTraffic("v\n");
        std::optional<Line> versionLine = readRepliesOrFail(2);
        // A reply that a quit cut short is no failure of the device.
        if (!versionLine || terminating()) return;
        if (!parseInformation(*versionLine->text)) {
            failWithError("unexpected Format");
            return;
        }
    }

    if (!pause(0.2)) return;
    if (writeByte('X')) {
        TRLogTraffic("X\n");
        std::optional<Line> reply = readRepliesOrFail(2);
        if (!reply || terminating()) return;
        TRLogInfo("<- %s", reply->text->c_str());
    }

    // The phase's own progress: an operation started meanwhile has put its own in place.
    platform::mainQueue().async([progress = connectionProgress_] {
        if (progress) progress->completedUnitCount.set(-1);
    });
    purge();
}

TRUSBDeviceLink::Line TRUSBDeviceLink::readLineSkippingOnline() {
    // A device still in online mode goes on writing readings until "P" reaches it.
    Line line = readLine();
    while (line.text && endsWith(*line.text, "Sv\r\n")) line = readLine();
    while (line.text && endsWith(*line.text, "rem\r\n")) line = readLine();
    return line;
}

bool TRUSBDeviceLink::handshake() {
    if (!writeByte('P')) return true;
    TRLogTraffic("P\n");

    Line first = readLineSkippingOnline();
    if (!first.text) {
        failWithError(first.error->localizedDescription());
        return false;
    }
    // A quit cuts the reads short: no baud fallback, no recovery, the phase ends.
    if (terminating()) return false;
    if (first.timedOut()) {
        // Older devices talk at 9600 baud only; the rate then stays for the device's life.
        TRLogInfo("Reading timeout. Trying other baud rate.");
        FT_SetBaudRate(handle(), kFallbackBaudRate);
        if (!pause(0.5)) return false;
        writeByte('X');
        if (!pause(0.6)) return false;
        purge();
        rxBuffer_.clear();
        if (writeByte('P')) readLineSkippingOnline();
    }

    std::optional<Line> second = readLineOrFail();
    if (!second || terminating()) return false;
    Line reply = *second;
    if (!startsWith(*second->text, kPCModeReply)) {
        std::optional<Line> recovered = recoverPCMode(*second);
        if (!recovered) return false;
        reply = *recovered;
    }
    TRLogTraffic("%s", reply.text->c_str());
    TRLogInfo("<- %s", reply.text->c_str());
    return true;
}

std::optional<TRUSBDeviceLink::Line> TRUSBDeviceLink::recoverPCMode(const Line& secondLine) {
    if (!cancelProtocolTransfer()) return std::nullopt;
    if (!pause(3.0)) return std::nullopt;
    purge();
    rxBuffer_.clear();
    if (!pause(1.0)) return std::nullopt;

    std::optional<Line> reply = secondLine;
    if (writeByte('P')) {
        TRLogTraffic("P\n");
        reply = readLineOrFail();
        if (!reply) return std::nullopt;
    }
    if (reply->timedOut()) {
        TRLogWarn("No return on P command. Perhaps old firmware?");
        failWithError(L("errors.device.firmware.description"));
        return std::nullopt;
    }
    // The reply to the repeated "P" is taken whatever it says.
    return readLineOrFail();
}

// ----- line reader -----

std::optional<std::string> TRUSBDeviceLink::readLineFromHandle(FT_HANDLE handle, Error* error) {
    int polls = 0;
    for (;;) {
        if (auto end = rxBuffer_.find("\r\n"); end != std::string::npos) {
            std::string line = rxBuffer_.substr(0, end + 2);
            rxBuffer_.erase(0, end + 2);
            return line;
        }
        // Bytes that never make a line (the two sides at different baud rates while the device
        // streams) would hold the reader for as long as they come: past a length or a time no
        // reply reaches, the text is dropped and the read ends as one that got no reply.
        if (rxBuffer_.size() > kLongestLine || polls >= kLongestLinePolls) {
            TRLogWarn("No line end in %zu bytes after %.1f s; dropped", rxBuffer_.size(),
                      polls * 0.1);
            rxBuffer_.clear();
            setError(error, timeoutError());
            return std::string();
        }

        DWORD waiting = 0;
        FT_STATUS status = FT_OK;
        for (int poll = 0; poll < kSilencePolls && polls < kLongestLinePolls; ++poll) {
            if ((cancelOnline_.load() && !dialogueHoldsLine_) || terminating()) break;
            status = FT_GetQueueStatus(handle, &waiting);
            ++polls;
            sleepSeconds(0.1);
            if (status != FT_OK || waiting != 0) break;
        }
        if (status != FT_OK) {
            setError(error, errorWithFTStatus(status));
            return std::nullopt;
        }
        if (waiting == 0) {
            setError(error, timeoutError());
            return std::string();
        }

        std::vector<char> bytes(waiting);
        DWORD received = 0;
        status = FT_Read(handle, bytes.data(), waiting, &received);
        rxBuffer_ += textFromBytes(bytes, received);
        if (status != FT_OK) {
            setError(error, errorWithFTStatus(status));
            return std::nullopt;
        }
    }
}

// ----- version line, failures -----

bool TRUSBDeviceLink::parseInformation(const std::string& line) {
    std::shared_ptr<TRDeviceInfo> info = TRDeviceInfo::initWithVersionString(line);
    if (!info) return false;
    platform::mainQueue().sync([&] {
        busy_.set(false);
        info_.set(info);
    });
    return true;
}

std::string TRUSBDeviceLink::textForFtStatus(FT_STATUS status) {
    switch (status) {
        case FT_INVALID_HANDLE:
            return "Driver Error: invalid handle";
        case FT_DEVICE_NOT_FOUND:
        case FT_DEVICE_NOT_OPENED:
            return "Driver Error: device not found";
        case FT_IO_ERROR:
            return "Driver Error: I/O Error";
        case FT_INSUFFICIENT_RESOURCES:
            return "Driver Error: insufficient resources";
        case FT_INVALID_PARAMETER:
            return "Driver Error: invalid parameter";
        case FT_INVALID_BAUD_RATE:
            return "Driver Error: invalid baud rate";
        default:
            return "Driver Error: unknown status";
    }
}

void TRUSBDeviceLink::failWithFtStatus(FT_STATUS status) {
    failWithError(textForFtStatus(status));
}

void TRUSBDeviceLink::failWithError(const std::string& text) {
    platform::mainQueue().sync([&] {
        error_.set(text);
        busy_.set(false);
        failed_.set(true);
    });
    // The handle field keeps its value: later operations meet the closed handle and fail.
    FT_Close(handle());
}

Error TRUSBDeviceLink::errorWithFTStatus(FT_STATUS status) {
    char text[64];
    std::snprintf(text, sizeof text, "Driver return code: %i", static_cast<int>(status));
    return Error(TRDeviceErrorDomain, static_cast<long>(status), std::string(text));
}

void TRUSBDeviceLink::finishOperation(bool withError) {
    busy_.set(false);
    if (withError) failed_.set(true);
}

// ----- cancel sequence -----

bool TRUSBDeviceLink::cancelProtocolTransfer() {
    TRLogWarn("cancel protocol Transfer");
    // ESC stops the device's output; send it until the device has stayed silent ten times.
    int tries = 0;
    for (;;) {
        DWORD waiting = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (tries++ == kCancelTries) {
                // Whatever sends there does not listen: the line is given up as an unplug would
                // end it, so that nothing waits for it any longer.
                TRLogWarn("Device still sending after %d ESC; giving up the line", kCancelTries);
                failWithError(L("errors.device.unstoppable.description"));
                return false;
            }
            waiting = 0;
            FT_GetQueueStatus(handle(), &waiting);
            if (!pause(0.1)) return true;
            if (!writeByte(kEscape)) return true;
            TRLogTraffic("ESC\n");
            if (waiting != 0) break;
        }
        if (waiting == 0) break;

        std::vector<char> bytes(waiting);
        DWORD received = 0;
        FT_STATUS status = FT_Read(handle(), bytes.data(), waiting, &received);
        TRLogTraffic("%s", textFromBytes(bytes, received).c_str());
        if (status != FT_OK) return true;
    }
    leavePCMode();
    return true;
}

// ----- shared progress steps -----

void TRUSBDeviceLink::postProgressDescription(const std::shared_ptr<Progress>& progress,
                                              const std::string& id) {
    platform::mainQueue().async([progress, text = L(id)] {
        if (progress) progress->localizedDescription.set(text);
    });
}

void TRUSBDeviceLink::postCompletedCount(const std::shared_ptr<Progress>& progress,
                                         std::int64_t count) {
    platform::mainQueue().async([progress, count] {
        if (progress) progress->completedUnitCount.set(count);
    });
}

// ----- blocks -----

std::optional<std::string> TRUSBDeviceLink::calibration() const {
    std::lock_guard lock(blocksMutex_);
    return calibration_;
}
std::optional<std::string> TRUSBDeviceLink::hwInfo() const {
    std::lock_guard lock(blocksMutex_);
    return hwInfo_;
}
std::optional<std::string> TRUSBDeviceLink::statc() const {
    std::lock_guard lock(blocksMutex_);
    return statc_;
}
std::optional<std::string> TRUSBDeviceLink::protocol() const {
    std::lock_guard lock(blocksMutex_);
    return protocol_;
}
