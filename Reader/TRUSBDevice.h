#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Date.h"
#include "TRDevice.h"

// Errors of the device link. Codes: a positive driver status ("Driver return code: %i"),
// -3 a read time-out, 0 a protocol read that stopped short, -1 no clock confirmation, -2 a
// reply in no format the device sends (a version line that does not parse after the clock was
// set, a protocol longer than any device memory).
extern const char* const TRDeviceErrorDomain;

// The attached dosimeter, reached over the converter's serial line. Creation starts the device
// thread, which opens the driver, puts the device into PC mode and reads its version line.
// Every observable change is made on the main queue (stopping the online mode also clears the
// online value on the calling thread).
//
// One dialogue at a time: an operation started while another still uses the line (the end of
// the connection phase, the "X" after a transfer, the online loop) waits for it and then runs
// as if started alone; operations take the line in the order in which they were started. A
// transfer or clock setting started while the online mode runs pauses it: the loop is stopped
// as a stop would, and the mode starts again once the operation is done with the line, unless
// it was stopped meanwhile or the operation left the device failed. Starting one online mode
// while the other runs ends the running one first.
//
// The serial side lives in TRUSBDeviceLink (a private header of the device link).
class TRUSBDevice : public TRDevice, public std::enable_shared_from_this<TRUSBDevice> {
public:
    // Main thread. The device thread already runs when this returns.
    static std::shared_ptr<TRUSBDevice> init();

    // The connection phase; the device thread runs it once at creation.
    void getDeviceInfo() override = 0;
    // Whether the device thread has finished the connection phase (and let go of the line).
    virtual bool usbThreadFinished() const = 0;
    // Protocol transfer and clock setting (local time): start on the main thread, return at
    // once, and deliver their result to the handler on the main thread.
    void getProtocol(ProtocolCompletion completion) override = 0;
    void setDate(Date date, DateCompletion completion) override = 0;
    // Online mode: any thread; the stop's handler runs on the main queue.
    void startRateMode() override = 0;
    void startDoseMode() override = 0;
    void stopOnlineMode(std::function<void()> completion) override = 0;
    // Quitting: any thread; the handler runs on the main queue. The connection phase and a
    // clock setting end where they are, without a failure or a result; the online mode ends
    // as a stop ends it; then "X" and a purge leave the device idle. Nothing may be started on
    // the device afterwards.
    bool stopForTermination(std::function<void()> completion) override = 0;

    // Blocks of the last transfer that reached them; none for a block not read.
    virtual std::optional<std::string> calibration() const = 0;
    virtual std::optional<std::string> hwInfo() const = 0;
    virtual std::optional<std::string> statc() const = 0;
    virtual std::optional<std::string> protocol() const = 0;

protected:
    TRUSBDevice() = default;
};
