#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Date.h"
#include "Error.h"
#include "Observable.h"
#include "Progress.h"
#include "TRDeviceInfo.h"
#include "TRProtocol.h"

// The abstract device the application works with. Its properties are observable and read-only
// for users; subclasses change them (on the main queue, where the device link says so).
class TRDevice {
public:
    using ProtocolCompletion =
        std::function<void(std::shared_ptr<TRProtocol> protocol, std::optional<Error> error)>;
    using DateCompletion = std::function<void(bool success, std::optional<Error> error)>;

    virtual ~TRDevice() = default;
    TRDevice(const TRDevice&) = delete;
    TRDevice& operator=(const TRDevice&) = delete;

    const Observable<std::shared_ptr<TRDeviceInfo>>& info() const { return info_; }
    const Observable<bool>& connected() const { return connected_; }
    const Observable<bool>& busy() const { return busy_; }
    const Observable<bool>& failed() const { return failed_; }
    const Observable<bool>& onlineMode() const { return onlineMode_; }
    const Observable<std::optional<double>>& onlineValue() const { return onlineValue_; }
    const Observable<std::optional<std::string>>& onlineUnit() const { return onlineUnit_; }
    const Observable<std::optional<std::string>>& error() const { return error_; }
    const Observable<std::shared_ptr<Progress>>& progress() const { return progress_; }
    const Observable<bool>& canSetTime() const { return canSetTime_; }
    const Observable<bool>& usbConnected() const { return usbConnected_; }

    // Each does nothing here and calls no completion handler.
    virtual void getDeviceInfo() {}
    virtual void getProtocol(ProtocolCompletion completion) { (void)completion; }
    virtual void setDate(Date date, DateCompletion completion) {
        (void)date;
        (void)completion;
    }
    virtual void startRateMode() {}
    virtual void startDoseMode() {}
    virtual void stopOnlineMode(std::function<void()> completion) { (void)completion; }
    // Quitting: ends the device's own work (its connection, the online mode, a clock setting)
    // at its next step, leaves the device idle, and then calls the handler on the main queue.
    // Answers false, and calls nothing, when no such work runs. A transfer is ended by
    // cancelling its progress instead. Nothing here has work of its own.
    virtual bool stopForTermination(std::function<void()> completion) {
        (void)completion;
        return false;
    }

protected:
    TRDevice() = default;

    Observable<std::shared_ptr<TRDeviceInfo>> info_;
    Observable<bool> connected_{false};
    Observable<bool> busy_{false};
    Observable<bool> failed_{false};
    Observable<bool> onlineMode_{false};
    Observable<std::optional<double>> onlineValue_;
    Observable<std::optional<std::string>> onlineUnit_;
    Observable<std::optional<std::string>> error_;
    Observable<std::shared_ptr<Progress>> progress_;
    Observable<bool> canSetTime_{false};
    Observable<bool> usbConnected_{false};
};
