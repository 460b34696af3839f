#include "TRUSBDevice.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "DeviceOnlineOutputValueTransformer.h"
#include "Localization.h"
#include "Log.h"
#include "ProcessActivity.h"
#include "TRProtocol.h"

const char* const TRDeviceErrorDomain = "org.tavonrelik.reader.Device";

using namespace std::chrono_literals;

namespace {

constexpr DWORD kVendorID = 0x0403;
constexpr DWORD kProductID = 0xD678;
constexpr ULONG kBaudRate = 460800;
constexpr ULONG kFallbackBaudRate = 9600;
constexpr std::uint8_t kEscape = 0x1B;
constexpr const char* kPCModeReply = "PC-Mode gestartet";
constexpr const char* kClockConfirmation = "Datum und Zeit gestellt";
// The longest reply line is a few hundred bytes.
constexpr std::size_t kLongestLine = 4096;

// The quality-of-service class for work the user started, and the high priority of older
// platforms; the background queue is chosen by these numbers.
constexpr std::uint32_t kQosUserInitiated = 25;

void sleepSeconds(double seconds) {
    platform::sleepFor(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Received bytes as text: the device speaks ASCII, and a zero byte ends what a chunk can say.
std::string textFromBytes(const std::vector<char>& bytes, DWORD count) {
    std::size_t length = std::min<std::size_t>(count, bytes.size());
    auto end = std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), '\0');
    return std::string(bytes.begin(), end);
}

Error timeoutError() {
    return Error(TRDeviceErrorDomain, -3, std::string("Timeout"));
}

}  // namespace

namespace trusb_detail {

// The turns on the serial line, served in the order in which the operations were started. A
// turn that is given up before it came (a task dropped unrun at exit) is skipped.
class LineQueue {
public:
    std::uint64_t reserve() {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    void wait(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return serving_ == ticket; });
    }
    void release(std::uint64_t ticket) {
        {
            std::lock_guard lock(mutex_);
            finished_.insert(ticket);
            while (finished_.erase(serving_)) ++serving_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> finished_;
};

// One operation's place on the line, taken when the operation is started (so that the order of
// starting is the order on the line) and given back when it is done or destroyed.
class LineTurn {
public:
    explicit LineTurn(std::shared_ptr<LineQueue> queue)
        : queue_(std::move(queue)), ticket_(queue_->reserve()) {}
    ~LineTurn() { done(); }
    LineTurn(const LineTurn&) = delete;
    LineTurn& operator=(const LineTurn&) = delete;

    void wait() { queue_->wait(ticket_); }
    void done() {
        if (!released_.exchange(true)) queue_->release(ticket_);
    }

private:
    std::shared_ptr<LineQueue> queue_;
    std::uint64_t ticket_;
    std::atomic<bool> released_{false};
};

// Hands the transfer's result to the caller on the main thread, at most once, and ends the
// process activity that kept the computer awake for it.
struct TransferCompletion {
    std::shared_ptr<TRUSBDevice> device;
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

// The same for the clock setting, whose handler must be called exactly once: every ending of
// the dialogue calls it.
struct DateCompletion {
    std::shared_ptr<TRUSBDevice> device;
    std::shared_ptr<Progress> progress;
    TRDevice::DateCompletion handler;
    std::shared_ptr<platform::ProcessActivity> activity;
    std::atomic<bool> called{false};

    // The flag is not read: the error alone decides.
    void operator()(bool /*success*/, std::optional<Error> error) {
        if (called.exchange(true)) return;
        auto body = [&] {
            device->finishOperation(error.has_value());
            if (!handler) return;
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

using trusb_detail::DateCompletion;
using trusb_detail::LineQueue;
using trusb_detail::LineTurn;
using trusb_detail::TransferCompletion;

// ----- creation and the device thread -----

TRUSBDevice::TRUSBDevice() : line_(std::make_shared<LineQueue>()) {
    // The platform is always new enough for the user-initiated class.
    backgroundQueueClass_ = kQosUserInitiated;
    usbConnected_.setQuietly(true);
}

std::shared_ptr<TRUSBDevice> TRUSBDevice::init() {
    std::shared_ptr<TRUSBDevice> device(new TRUSBDevice());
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

TRUSBDevice::~TRUSBDevice() {
    if (!usbThread_.joinable()) return;
    // The last reference may go on the device thread itself, as it ends.
    if (usbThread_.get_id() == std::this_thread::get_id())
        usbThread_.detach();
    else
        usbThread_.join();
}

void TRUSBDevice::threadStart(std::shared_ptr<LineTurn> turn) {
    pthread_setname_np(pthread_self(), "TRDevice");
    turn->wait();
    runConnectionPhase();
    turn->done();
    usbThreadFinished_.store(true);
}

void TRUSBDevice::getDeviceInfo() {
    LineTurn turn(line_);
    turn.wait();
    runConnectionPhase();
}

platform::Queue& TRUSBDevice::background() {
    return platform::backgroundQueue(backgroundQueueClass_ == kQosUserInitiated
                                         ? platform::QosClass::UserInitiated
                                         : platform::QosClass::High);
}

// ----- small driver steps -----

bool TRUSBDevice::writeByte(std::uint8_t byte, FT_STATUS* status) {
    DWORD written = 0;
    FT_STATUS result = FT_Write(handle(), &byte, 1, &written);
    if (status) *status = result;
    return result == FT_OK;
}

void TRUSBDevice::purge() {
    FT_Purge(handle(), FT_PURGE_RX | FT_PURGE_TX);
}

bool TRUSBDevice::Line::timedOut() const {
    return text && text->empty() && error && error->domain() == TRDeviceErrorDomain &&
           error->code() == -3;
}

TRUSBDevice::Line TRUSBDevice::readLine() {
    // The reader fills the error exactly when it answers the empty text or nothing.
    Line line;
    Error error;
    line.text = readLineFromHandle(handle(), &error);
    if (!line.text || line.text->empty()) line.error = error;
    return line;
}

std::optional<TRUSBDevice::Line> TRUSBDevice::readLineOrFail() {
    Line line = readLine();
    if (!line.text) {
        failWithError(line.error->localizedDescription());
        return std::nullopt;
    }
    return line;
}

TRUSBDevice::Line TRUSBDevice::readReplies(int count) {
    Line line;
    for (int i = 0; i < count; ++i) {
        line = readLine();
        if (!line.text) break;
        TRLogTraffic("%s", line.text->c_str());
    }
    return line;
}

std::optional<TRUSBDevice::Line> TRUSBDevice::readRepliesOrFail(int count) {
    Line line = readReplies(count);
    if (!line.text) {
        failWithError(line.error->localizedDescription());
        return std::nullopt;
    }
    return line;
}

// ----- connection phase -----

void TRUSBDevice::runConnectionPhase() {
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
        sleepSeconds(attempt * 0.1);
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
    sleepSeconds(0.5);
    writeByte('X');
    sleepSeconds(0.6);
    purge();
    rxBuffer_.clear();

    if (!handshake()) return;

    sleepSeconds(0.2);
    if (writeByte('v')) {
        TRLogTraffic("v\n");
        std::optional<Line> versionLine = readRepliesOrFail(2);
        if (!versionLine) return;
        if (!parseInformation(*versionLine->text)) {
            failWithError("unexpected Format");
            return;
        }
    }

    sleepSeconds(0.2);
    if (writeByte('X')) {
        TRLogTraffic("X\n");
        std::optional<Line> reply = readRepliesOrFail(2);
        if (!reply) return;
        TRLogInfo("<- %s", reply->text->c_str());
    }

    // The phase's own progress: an operation started meanwhile has put its own in place.
    platform::mainQueue().async([progress = connectionProgress_] {
        if (progress) progress->completedUnitCount.set(-1);
    });
    purge();
}

TRUSBDevice::Line TRUSBDevice::readLineSkippingOnline() {
    // A device still in online mode goes on writing readings until "P" reaches it.
    Line line = readLine();
    while (line.text && endsWith(*line.text, "Sv\r\n")) line = readLine();
    while (line.text && endsWith(*line.text, "rem\r\n")) line = readLine();
    return line;
}

bool TRUSBDevice::handshake() {
    if (!writeByte('P')) return true;
    TRLogTraffic("P\n");

    Line first = readLineSkippingOnline();
    if (!first.text) {
        failWithError(first.error->localizedDescription());
        return false;
    }
    if (first.timedOut()) {
        // Older devices talk at 9600 baud only; the rate then stays for the device's life.
        TRLogInfo("Reading timeout. Trying other baud rate.");
        FT_SetBaudRate(handle(), kFallbackBaudRate);
        sleepSeconds(0.5);
        writeByte('X');
        sleepSeconds(0.6);
        purge();
        rxBuffer_.clear();
        if (writeByte('P')) readLineSkippingOnline();
    }

    std::optional<Line> second = readLineOrFail();
    if (!second) return false;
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

std::optional<TRUSBDevice::Line> TRUSBDevice::recoverPCMode(const Line& secondLine) {
    cancelProtocolTransfer();
    sleepSeconds(3.0);
    purge();
    rxBuffer_.clear();
    sleepSeconds(1.0);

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

std::optional<std::string> TRUSBDevice::readLineFromHandle(FT_HANDLE handle, Error* error) {
    for (;;) {
        if (auto end = rxBuffer_.find("\r\n"); end != std::string::npos) {
            std::string line = rxBuffer_.substr(0, end + 2);
            rxBuffer_.erase(0, end + 2);
            return line;
        }
        // Bytes that never make a line (the two sides at different baud rates while the device
        // streams) would hold the reader for as long as they come: past a length no reply
        // reaches, the text is dropped and the read ends as one that got no reply.
        if (rxBuffer_.size() > kLongestLine) {
            TRLogWarn("No line end in %zu bytes; dropped", rxBuffer_.size());
            rxBuffer_.clear();
            setError(error, timeoutError());
            return std::string();
        }

        DWORD waiting = 0;
        FT_STATUS status = FT_OK;
        for (int poll = 0; poll < 24; ++poll) {
            if (cancelOnline_.load() && !dialogueHoldsLine_) break;
            status = FT_GetQueueStatus(handle, &waiting);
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

bool TRUSBDevice::parseInformation(const std::string& line) {
    std::shared_ptr<TRDeviceInfo> info = TRDeviceInfo::initWithVersionString(line);
    if (!info) return false;
    platform::mainQueue().sync([&] {
        busy_.set(false);
        info_.set(info);
    });
    return true;
}

std::string TRUSBDevice::textForFtStatus(FT_STATUS status) {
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

void TRUSBDevice::failWithFtStatus(FT_STATUS status) {
    failWithError(textForFtStatus(status));
}

void TRUSBDevice::failWithError(const std::string& text) {
    platform::mainQueue().sync([&] {
        error_.set(text);
        busy_.set(false);
        failed_.set(true);
    });
    // The handle field keeps its value: later operations meet the closed handle and fail.
    FT_Close(handle());
}

Error TRUSBDevice::errorWithFTStatus(FT_STATUS status) {
    char text[64];
    std::snprintf(text, sizeof text, "Driver return code: %i", static_cast<int>(status));
    return Error(TRDeviceErrorDomain, static_cast<long>(status), std::string(text));
}

void TRUSBDevice::finishOperation(bool withError) {
    busy_.set(false);
    if (withError) failed_.set(true);
}

// ----- cancel sequence -----

void TRUSBDevice::cancelProtocolTransfer() {
    TRLogWarn("cancel protocol Transfer");
    // ESC stops the device's output; send it until the device has stayed silent ten times.
    for (;;) {
        DWORD waiting = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            waiting = 0;
            FT_GetQueueStatus(handle(), &waiting);
            sleepSeconds(0.1);
            if (!writeByte(kEscape)) return;
            TRLogTraffic("ESC\n");
            if (waiting != 0) break;
        }
        if (waiting == 0) break;

        std::vector<char> bytes(waiting);
        DWORD received = 0;
        FT_STATUS status = FT_Read(handle(), bytes.data(), waiting, &received);
        TRLogTraffic("%s", textFromBytes(bytes, received).c_str());
        if (status != FT_OK) return;
    }

    sleepSeconds(0.6);
    if (writeByte('X')) {
        TRLogTraffic("X\n");
        sleepSeconds(0.2);
    }
    purge();
    rxBuffer_.clear();
}

// ----- shared progress steps -----

// Each operation updates the progress it put in place, never that of one started after it.
void TRUSBDevice::postProgressDescription(const std::shared_ptr<Progress>& progress,
                                          const std::string& id) {
    platform::mainQueue().async([progress, text = L(id)] {
        if (progress) progress->localizedDescription.set(text);
    });
}

void TRUSBDevice::postCompletedCount(const std::shared_ptr<Progress>& progress,
                                     std::int64_t count) {
    platform::mainQueue().async([progress, count] {
        if (progress) progress->completedUnitCount.set(count);
    });
}

// ----- blocks -----

std::optional<std::string> TRUSBDevice::calibration() const {
    std::lock_guard lock(blocksMutex_);
    return calibration_;
}
std::optional<std::string> TRUSBDevice::hwInfo() const {
    std::lock_guard lock(blocksMutex_);
    return hwInfo_;
}
std::optional<std::string> TRUSBDevice::statc() const {
    std::lock_guard lock(blocksMutex_);
    return statc_;
}
std::optional<std::string> TRUSBDevice::protocol() const {
    std::lock_guard lock(blocksMutex_);
    return protocol_;
}

std::int64_t TRUSBDevice::protocolByteCount(const std::string& text) {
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

double TRUSBDevice::firmwareVersionNumber(const std::optional<std::string>& text) {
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

// ----- protocol transfer -----

void TRUSBDevice::getProtocol(ProtocolCompletion completion) {
    auto activity = platform::ProcessActivity::begin("protocol_transfer");
    auto progress = std::make_shared<Progress>(-1);
    progress->cancellable.set(true);
    progress->localizedDescription.set(L("device.progress.connection"));
    progress_.set(progress);
    busy_.set(true);

    auto wrapper = std::make_shared<TransferCompletion>();
    wrapper->device = shared_from_this();
    wrapper->progress = progress;
    wrapper->handler = std::move(completion);
    wrapper->activity = std::move(activity);
    // A transfer pauses the online mode: the loop is stopped in order before the transfer takes
    // the line, and starts again once the transfer has left PC mode.
    auto ended = endOnlineMode();
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = shared_from_this(), wrapper, turn, ended] {
        turn->wait();
        self->dialogueHoldsLine_ = true;
        self->loadProtocol(wrapper);
        self->dialogueHoldsLine_ = false;
        turn->done();
        self->resumeOnlineMode(ended);
    });
}

bool TRUSBDevice::transferCancelled(const std::shared_ptr<Progress>& progress) const {
    return progress && progress->cancelled.get();
}

void TRUSBDevice::endCancelled(CancelEnding ending, const std::shared_ptr<Progress>& progress) {
    if (ending == CancelEnding::B) writeByte('X');
    platform::mainQueue().sync([&] {
        busy_.set(false);
        failed_.set(false);
        // An operation started meanwhile keeps the progress it put in place.
        if (progress_.get() == progress) progress_.set(nullptr);
    });
    purge();
    if (ending == CancelEnding::C) {
        cancelProtocolTransfer();
        purge();
    }
    rxBuffer_.clear();
}

void TRUSBDevice::leavePCMode() {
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

void TRUSBDevice::loadProtocol(std::shared_ptr<TransferCompletion> completion) {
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
        [self = shared_from_this(), calibration = trimmedBlock(blocks[0].text),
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
            return endWithError(
                Error(TRDeviceErrorDomain, 0, std::string(L("errors.device.timeout"))));
        }
        std::vector<char> bytes(waiting);
        DWORD received = 0;
        status = FT_Read(handle(), bytes.data(), waiting, &received);
        text += textFromBytes(bytes, received);
        count = protocolByteCount(text);
        postCompletedCount(completion->progress, count);
        if (cancelled(CancelEnding::C)) return;
        if (status != FT_OK) return endWithError(errorWithFTStatus(status));
    }

    TRLogTraffic("%s", text.c_str());
    platform::mainQueue().async([self = shared_from_this(), completion, pending,
                                 protocolText = trimmed(text)] {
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

// ----- clock setting -----

std::string TRUSBDevice::clockCommand(Date date) {
    // The device clock keeps the computer's local time.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    localtime_r(&seconds, &local);
    char digits[16];
    std::strftime(digits, sizeof digits, "%d%m%y%H%M%S", &local);
    return std::string("t") + digits + "\r\n";
}

void TRUSBDevice::setDate(Date date, DateCompletion completion) {
    auto activity = platform::ProcessActivity::begin("time_set");
    // Not cancellable, so that quitting does not wait for a clock setting.
    auto progress = std::make_shared<Progress>(34);
    progress->cancellable.set(false);
    progress->localizedDescription.set(L("device.progress.set_date"));
    progress->completedUnitCount.set(0);
    progress_.set(progress);
    busy_.set(true);

    auto wrapper = std::make_shared<trusb_detail::DateCompletion>();
    wrapper->device = shared_from_this();
    wrapper->progress = progress;
    wrapper->handler = std::move(completion);
    wrapper->activity = std::move(activity);
    // Like a transfer, the clock setting pauses the online mode.
    auto ended = endOnlineMode();
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = shared_from_this(), date, wrapper, turn, ended] {
        turn->wait();
        self->dialogueHoldsLine_ = true;
        self->setDateOnBackgroudQueueWithCompletion(date, wrapper);
        self->dialogueHoldsLine_ = false;
        turn->done();
        self->resumeOnlineMode(ended);
    });
}

void TRUSBDevice::setDateOnBackgroudQueueWithCompletion(
    Date date, std::shared_ptr<trusb_detail::DateCompletion> completion) {
    auto endWithError = [&](const Error& error) { (*completion)(false, error); };
    FT_STATUS status = FT_OK;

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
    sleepSeconds(0.5);

    // The device takes the clock command one character at a time.
    std::string command = clockCommand(date);
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (!writeByte(static_cast<std::uint8_t>(command[i]), &status))
            return endWithError(Error(TRDeviceErrorDomain, static_cast<long>(status),
                                      std::string("Error writing time")));
        postCompletedCount(completion->progress, 2 + static_cast<std::int64_t>(i));
        sleepSeconds(0.5);
    }
    TRLogTraffic("%s\n", command.c_str());

    if (pending) {
        writeByte('X');
        return endWithError(*pending);
    }

    bool confirmed = false;
    for (int lines = 1; lines <= 15; ++lines) {
        Line line = readLine();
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
    sleepSeconds(0.5);

    // The version line carries the new clock; reading it lets the application compare again.
    if (writeByte('v')) {
        TRLogTraffic("v\n");
        Line line = readReplies(2);
        if (!line.text) return endWithError(*line.error);
        if (!parseInformation(*line.text))
            return endWithError(
                Error(TRDeviceErrorDomain, -2, std::string("Unexpected information Format")));
    }
    postCompletedCount(completion->progress, 33);
    sleepSeconds(0.5);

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

// ----- online mode -----
//
// The online loop holds the line for as long as it streams. Anything else started meanwhile
// (a transfer, a clock setting, the other online mode) ends it first, as a stop does, so that no
// byte of the new dialogue meets a device still writing readings; a transfer or a clock setting
// starts the online mode again once it is done with the line, so that the live display only
// pauses. A stop ends every loop queued before it as well as the running one.

void TRUSBDevice::startRateMode() {
    endOnlineMode();
    queueOnlineLoop('R', onlineGeneration_.load());
}

void TRUSBDevice::startDoseMode() {
    endOnlineMode();
    queueOnlineLoop('D', onlineGeneration_.load());
}

void TRUSBDevice::queueOnlineLoop(char command, std::uint64_t generation) {
    onlineLoops_.fetch_add(1);
    onlineCommand_.store(command);
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = shared_from_this(), command, generation, turn] {
        turn->wait();
        self->onlineRunning_.store(true);
        // A loop that a stop overtook while it waited for the line does not start at all.
        if (self->onlineGeneration_.load() == generation) self->runOnlineLoop(command, generation);
        self->onlineRunning_.store(false);
        self->onlineLoops_.fetch_sub(1);
        turn->done();
    });
}

void TRUSBDevice::startOnlineModeInBackgroundWithCommand(const char* command) {
    if (!command || !*command) return;
    LineTurn turn(line_);
    turn.wait();
    onlineLoops_.fetch_add(1);
    onlineRunning_.store(true);
    runOnlineLoop(command[0], onlineGeneration_.load());
    onlineRunning_.store(false);
    onlineLoops_.fetch_sub(1);
}

void TRUSBDevice::runOnlineLoop(char command, std::uint64_t generation) {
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
                platform::mainQueue().async([self = shared_from_this(), value, unit, stopping] {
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

void TRUSBDevice::scheduleOnlineRestart(char command, std::uint64_t generation) {
    // Counted as a loop until it has run, so that a stop in between waits for it.
    onlineLoops_.fetch_add(1);
    platform::mainQueue().after(300ms, [self = shared_from_this(), command, generation] {
        // A stop since the loop began ends the online mode for good.
        if (self->onlineGeneration_.load() == generation)
            self->queueOnlineLoop(command, generation);
        self->onlineLoops_.fetch_sub(1);
    });
}

std::optional<std::pair<char, std::uint64_t>> TRUSBDevice::endOnlineMode() {
    if (onlineLoops_.load() == 0) return std::nullopt;
    char command = onlineCommand_.load();
    std::uint64_t generation = onlineGeneration_.fetch_add(1) + 1;
    if (onlineRunning_.load()) cancelOnline_.store(true);
    onlineValue_.set(std::nullopt);
    queueStopTail({});
    return std::make_pair(command, generation);
}

void TRUSBDevice::resumeOnlineMode(std::optional<std::pair<char, std::uint64_t>> ended) {
    if (!ended || failed_.get()) return;
    if (onlineGeneration_.load() != ended->second || onlineLoops_.load() != 0) return;
    queueOnlineLoop(ended->first, ended->second);
}

void TRUSBDevice::stopOnlineMode(std::function<void()> completion) {
    onlineGeneration_.fetch_add(1);
    // Only a loop that has the line hears the request; one still waiting for it sees the new
    // generation and does not start.
    if (onlineRunning_.load()) cancelOnline_.store(true);
    onlineValue_.set(std::nullopt);
    // A handler of none stands for a stop made by another operation.
    queueStopTail(completion ? std::move(completion) : [] {});
}

void TRUSBDevice::queueStopTail(std::function<void()> completion) {
    auto turn = std::make_shared<LineTurn>(line_);
    background().async([self = shared_from_this(), completion = std::move(completion), turn] {
        // Every loop before this one in line has ended (and cleared the request) or been
        // skipped; clear it for the skipped ones too.
        turn->wait();
        self->cancelOnline_.store(false);

        sleepSeconds(0.5);
        platform::mainQueue().async([self] { self->onlineValue_.set(std::nullopt); });
        self->writeByte('X');
        sleepSeconds(0.5);
        self->purge();
        turn->done();
        if (!completion) return;
        platform::mainQueue().after(1500ms, [self, completion] {
            self->onlineValue_.set(std::nullopt);
            completion();
        });
    });
}
