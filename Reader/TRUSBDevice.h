#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Date.h"
#include "Dispatch.h"
#include "Error.h"
#include "TRDevice.h"
#include "ftd2xx.h"

// Errors of the device link. Codes: a positive driver status ("Driver return code: %i"),
// -3 a read time-out, 0 a protocol read that stopped short, -1 no clock confirmation, -2 a
// version line that does not parse after the clock was set.
extern const char* const TRDeviceErrorDomain;

namespace trusb_detail {
struct TransferCompletion;
struct DateCompletion;
class LineQueue;
class LineTurn;
}  // namespace trusb_detail

// The attached dosimeter, reached over the converter's serial line. Creation starts the device
// thread, which opens the driver, puts the device into PC mode and reads its version line.
// Every observable change is made on the main queue (stopping the online mode also clears the
// online value on the calling thread). The operations of one device must not overlap: the read
// buffer and the driver handle are shared and unguarded.
class TRUSBDevice : public TRDevice, public std::enable_shared_from_this<TRUSBDevice> {
public:
    // Main thread. The device thread already runs when this returns.
    static std::shared_ptr<TRUSBDevice> init();
    ~TRUSBDevice() override;

    // Body of the device thread: the connection phase, after which the thread ends.
    void threadStart(std::shared_ptr<trusb_detail::LineTurn> turn);
    // The connection phase, once the line is free; the device thread runs it at creation.
    void getDeviceInfo() override;

    // The next line with its CR LF; "" with the time-out error (code -3) after about 2.4 s of
    // silence or at once when the online mode is being stopped; nothing with the driver error.
    std::optional<std::string> readLineFromHandle(FT_HANDLE handle, Error* error);
    // Whether the line is a version line; when it is, clears `busy` and stores the new info,
    // waiting for the main queue.
    bool parseInformation(const std::string& line);
    // The failure path: error text, `busy` off, `failed` on (waiting for the main queue), then
    // the driver handle is closed.
    void failWithFtStatus(FT_STATUS status);
    void failWithError(const std::string& text);
    static std::string textForFtStatus(FT_STATUS status);
    static Error errorWithFTStatus(FT_STATUS status);
    // Makes the device stop its output (ESC until it stays silent), leaves PC mode, purges.
    void cancelProtocolTransfer();

    // Protocol transfer: starts on the main thread, runs loadProtocol on the background queue.
    void getProtocol(ProtocolCompletion completion) override;
    void loadProtocol(std::shared_ptr<trusb_detail::TransferCompletion> completion);

    // Clock setting in local time: starts on the main thread, runs
    // setDateOnBackgroudQueueWithCompletion on the background queue.
    void setDate(Date date, DateCompletion completion) override;
    void setDateOnBackgroudQueueWithCompletion(
        Date date, std::shared_ptr<trusb_detail::DateCompletion> completion);
    // The clock command for a date: "t", ddMMyyHHmmss in local time, CR LF.
    static std::string clockCommand(Date date);

    // Online mode.
    void startRateMode() override;
    void startDoseMode() override;
    // The online loop; its first character is the command byte. Runs in a background task.
    void startOnlineModeInBackgroundWithCommand(const char* command);
    void stopOnlineMode(std::function<void()> completion) override;

    bool cancelOnline() const { return cancelOnline_.load(); }
    void setCancelOnline(bool value) { cancelOnline_.store(value); }

    // Blocks of the last transfer that reached them; none for a block not read.
    std::optional<std::string> calibration() const;
    std::optional<std::string> hwInfo() const;
    std::optional<std::string> statc() const;
    std::optional<std::string> protocol() const;

    FT_HANDLE handle() const { return handle_.load(); }
    std::uint32_t backgroundQueueClass() const { return backgroundQueueClass_; }
    // Whether the device thread has finished the connection phase.
    bool usbThreadFinished() const { return usbThreadFinished_.load(); }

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

    TRUSBDevice();

    void runConnectionPhase();
    // Ends a running or pending online mode as a stop does, without a handler: the value is
    // cleared, the loop ends, "X" is sent once the line is free. Answers the command of the mode
    // that was ended and the generation a later resumption must still find, or none.
    std::optional<std::pair<char, std::uint64_t>> endOnlineMode();
    // Starts the ended online mode again after an operation, unless it was stopped or started
    // anew meanwhile or the operation left the device failed.
    void resumeOnlineMode(std::optional<std::pair<char, std::uint64_t>> ended);
    void queueStopTail(std::function<void()> completion);

    platform::Queue& background();
    Line readLine();
    // A line for the connection phase and the PC-mode recovery: a driver failure takes the
    // failure path with the error's text and answers none.
    std::optional<Line> readLineOrFail();
    // The same for `count` reply lines, each logged on the traffic context; answers the last.
    std::optional<Line> readRepliesOrFail(int count);
    // `count` reply lines, each logged on the traffic context; answers the last one, or the
    // first that brought no text, for the caller to end with its error.
    Line readReplies(int count);
    bool writeByte(std::uint8_t byte, FT_STATUS* status = nullptr);
    void purge();
    Line readLineSkippingOnline();
    bool handshake();
    std::optional<Line> recoverPCMode(const Line& secondLine);
    bool transferCancelled(const std::shared_ptr<Progress>& progress) const;
    void endCancelled(CancelEnding ending, const std::shared_ptr<Progress>& progress);
    void leavePCMode();
    void postProgressDescription(const std::shared_ptr<Progress>& progress, const std::string& id);
    void postCompletedCount(const std::shared_ptr<Progress>& progress, std::int64_t count);

    // Clears `busy` and, after an error, sets `failed`; the completion wrappers call it on
    // the main thread.
    void finishOperation(bool withError);
    friend struct trusb_detail::TransferCompletion;
    friend struct trusb_detail::DateCompletion;

    void queueOnlineLoop(char command, std::uint64_t generation);
    void runOnlineLoop(char command, std::uint64_t generation);
    void scheduleOnlineRestart(char command, std::uint64_t generation);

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
    // Online loops queued or running plus restarts due; a stop with none waits for nothing.
    std::atomic<int> onlineLoops_{0};
    // Whether an online loop holds the line now, and the command of the last one queued.
    std::atomic<bool> onlineRunning_{false};
    std::atomic<char> onlineCommand_{'R'};
    // Raised by every stop; a restart scheduled before a stop does not run.
    std::atomic<std::uint64_t> onlineGeneration_{0};

    mutable std::mutex blocksMutex_;
    std::optional<std::string> calibration_, hwInfo_, statc_, protocol_;
};
