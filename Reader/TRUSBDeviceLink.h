#pragma once

// The serial side of TRUSBDevice: the dialogue with the dosimeter over the driver layer, split
// by operation into TRUSBDevice.cpp (creation, connection phase, line reader, failures),
// TRUSBDeviceTransfer.cpp, TRUSBDeviceClock.cpp, TRUSBDeviceOnline.cpp and
// TRUSBDeviceTermination.cpp. Only those files and the device-link tests include this header.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "Error.h"
#include "Progress.h"
#include "TRUSBDevice.h"
#include "ftd2xx.h"

namespace trusb_detail {

using namespace std::chrono_literals;

inline constexpr std::uint8_t kEscape = 0x1B;
inline constexpr const char* kPCModeReply = "PC-Mode gestartet";

inline void sleepSeconds(double seconds) {
    platform::sleepFor(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
}

inline bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

inline std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Received bytes as text: the device speaks ASCII, and a zero byte ends what a chunk can say.
inline std::string textFromBytes(const std::vector<char>& bytes, DWORD count) {
    std::size_t length = std::min<std::size_t>(count, bytes.size());
    auto end = std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), '\0');
    return std::string(bytes.begin(), end);
}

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
    // No operation holds or waits for the line.
    bool idle() {
        std::lock_guard lock(mutex_);
        return serving_ == next_;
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

struct TransferCompletion;
struct DateCompletion;

}  // namespace trusb_detail

class TRUSBDeviceLink final : public TRUSBDevice {
public:
    // Main thread: the device with its device thread started.
    static std::shared_ptr<TRUSBDeviceLink> create();
    ~TRUSBDeviceLink() override;

    void getDeviceInfo() override;
    bool usbThreadFinished() const override { return usbThreadFinished_.load(); }
    void getProtocol(ProtocolCompletion completion) override;
    void setDate(Date date, DateCompletion completion) override;
    void startRateMode() override;
    void startDoseMode() override;
    void stopOnlineMode(std::function<void()> completion) override;
    bool stopForTermination(std::function<void()> completion) override;
    std::optional<std::string> calibration() const override;
    std::optional<std::string> hwInfo() const override;
    std::optional<std::string> statc() const override;
    std::optional<std::string> protocol() const override;

    // ----- What the device-link tests reach beyond the operations -----

    // The next line with its CR LF; "" with the time-out error (code -3) after about 2.4 s of
    // silence, after more bytes than any reply line holds without a line end or 5.4 s of bytes
    // without one, or at once when the online mode is being stopped; nothing with the driver
    // error.
    std::optional<std::string> readLineFromHandle(FT_HANDLE handle, Error* error);
    FT_HANDLE handle() const { return handle_.load(); }
    bool cancelOnline() const { return cancelOnline_.load(); }
    void setCancelOnline(bool value) { cancelOnline_.store(value); }

    static std::string textForFtStatus(FT_STATUS status);
    static Error errorWithFTStatus(FT_STATUS status);
    // The clock command for a date: "t", ddMMyyHHmmss in local time, CR LF.
    static std::string clockCommand(Date date);
    // Bytes that a protocol text holds: each line (split at CR LF, CR or LF) adds its length
    // without the line end minus 2, the sum is halved; never negative.
    static std::int64_t protocolByteCount(const std::string& text);
    // The number with which a firmware text begins, 0 when it begins with none.
    static double firmwareVersionNumber(const std::optional<std::string>& text);

private:
    struct Line {
        std::optional<std::string> text;  // none: driver failure
        std::optional<Error> error;
        bool timedOut() const;
    };
    enum class CancelEnding { A, B, C };
    using OnlinePause = std::optional<std::pair<char, std::uint64_t>>;

    TRUSBDeviceLink();
    std::shared_ptr<TRUSBDeviceLink> self() {
        return std::static_pointer_cast<TRUSBDeviceLink>(shared_from_this());
    }
    platform::Queue& background();

    // Runs `dialogue` on the background queue once the turn has come, marked as a dialogue
    // that a stop of the online mode must not cut short, then resumes a paused online mode.
    void runOperation(std::shared_ptr<trusb_detail::LineTurn> turn, OnlinePause paused,
                      std::function<void()> dialogue);

    // ----- connection phase (TRUSBDevice.cpp) -----
    void threadStart(std::shared_ptr<trusb_detail::LineTurn> turn);
    void runConnectionPhase();
    Line readLineSkippingOnline();
    bool handshake();
    std::optional<Line> recoverPCMode(const Line& secondLine);

    // ----- line reader and driver steps -----
    Line readLine();
    // A line for the connection phase and the PC-mode recovery: a driver failure takes the
    // failure path with the error's text and answers none.
    std::optional<Line> readLineOrFail();
    // `count` reply lines, each logged on the traffic context; answers the last one, or the
    // first that brought no text, for the caller to end with its error.
    Line readReplies(int count);
    // The same; a driver failure takes the failure path.
    std::optional<Line> readRepliesOrFail(int count);
    bool writeByte(std::uint8_t byte, FT_STATUS* status = nullptr);
    // A wait of the dialogue; answers false, at the latest 0.1 s into it, once the program is
    // quitting, and the dialogue then ends where it is.
    bool pause(double seconds);
    bool terminating() const { return terminating_.load(); }
    void purge();

    // ----- version line, failures, progress -----
    // Whether the line is a version line; when it is, clears `busy` and stores the new info,
    // waiting for the main queue.
    bool parseInformation(const std::string& line);
    // The failure path: error text, `busy` off, `failed` on (waiting for the main queue), then
    // the driver handle is closed.
    void failWithFtStatus(FT_STATUS status);
    void failWithError(const std::string& text);
    // Makes the device stop its output (ESC until it stays silent), leaves PC mode, purges.
    // A device that goes on sending through 100 ESCs is failed (the failure path: the handle
    // is closed) and false is answered.
    bool cancelProtocolTransfer();
    // Clears `busy` and, after an error, sets `failed`; the completion wrappers call it on
    // the main thread.
    void finishOperation(bool withError);
    friend struct trusb_detail::TransferCompletion;
    friend struct trusb_detail::DateCompletion;
    // Each operation updates the progress it put in place, never that of one started after it.
    static void postProgressDescription(const std::shared_ptr<Progress>& progress,
                                        const std::string& id);
    static void postCompletedCount(const std::shared_ptr<Progress>& progress, std::int64_t count);

    // ----- protocol transfer (TRUSBDeviceTransfer.cpp) -----
    void loadProtocol(std::shared_ptr<trusb_detail::TransferCompletion> completion);
    bool transferCancelled(const std::shared_ptr<Progress>& progress) const;
    void endCancelled(CancelEnding ending, const std::shared_ptr<Progress>& progress);
    void leavePCMode();

    // ----- clock setting (TRUSBDeviceClock.cpp) -----
    void setDateOnBackgroudQueueWithCompletion(
        Date date, std::shared_ptr<trusb_detail::DateCompletion> completion);

    // ----- online mode (TRUSBDeviceOnline.cpp) -----
    // The online loop; its first character is the command byte. Runs in a background task.
    void startOnlineModeInBackgroundWithCommand(const char* command);
    void queueOnlineLoop(char command, std::uint64_t generation);
    void runOnlineLoop(char command, std::uint64_t generation);
    void scheduleOnlineRestart(char command, std::uint64_t generation);
    // Ends a running or pending online mode as a stop does, without a handler: the value is
    // cleared, the loop ends, "X" is sent once the line is free. Answers the command of the mode
    // that was ended and the generation a later resumption must still find, or none.
    OnlinePause endOnlineMode();
    // Starts the ended online mode again after an operation, unless it was stopped or started
    // anew meanwhile or the operation left the device failed.
    void resumeOnlineMode(OnlinePause paused);
    // The stop's work on the line: "X" and a purge once every loop before it has ended; the
    // handler (none for a stop made by another operation) 1.5 s later.
    void queueStopTail(std::function<void()> completion);

    // One dialogue at a time: every operation takes its turn on the line when it is started
    // and keeps it until it has finished with the line.
    std::shared_ptr<trusb_detail::LineQueue> line_;
    // Set while a dialogue other than the online loop holds the line: a stop request of the
    // online mode must not cut its reads short.
    std::atomic<bool> dialogueHoldsLine_{false};
    std::shared_ptr<Progress> connectionProgress_;

    std::string rxBuffer_;
    std::thread usbThread_;
    std::atomic<bool> usbThreadFinished_{false};
    std::atomic<FT_HANDLE> handle_{nullptr};
    std::uint32_t backgroundQueueClass_ = 2;
    std::atomic<bool> cancelOnline_{false};
    // Set for good when the program quits: reads and the dialogues' waits end at once.
    std::atomic<bool> terminating_{false};
    // Online loops queued or running plus restarts due; a stop with none waits for nothing.
    std::atomic<int> onlineLoops_{0};
    // Raised by every stop; a restart scheduled before a stop does not run, nor does a loop
    // that was still waiting for the line.
    std::atomic<std::uint64_t> onlineGeneration_{0};
    // Whether an online loop holds the line now, and the command of the last one queued.
    std::atomic<bool> onlineRunning_{false};
    std::atomic<char> onlineCommand_{'R'};

    mutable std::mutex blocksMutex_;
    std::optional<std::string> calibration_, hwInfo_, statc_, protocol_;
};
