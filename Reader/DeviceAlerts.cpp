/*
 * Handles the delegate's three observations through observeValue. A clock offset beyond tolerance
 * on a device that can set its time leads to a question. A failed device leads to a critical
 * alert, and a graph-colours change runs the reload, if one was set. Answering yes checks the
 * current device: a busy device gets an error, otherwise setDate runs, followed by a success alert
 * or an error. QPointer guards each callback against this object's destruction.
 */
#include "DeviceAlerts.h"

#include <QPointer>
#include <chrono>
#include <cmath>

#include "Dispatch.h"
#include "Localization.h"
#include "Log.h"
#include "Presenter.h"
#include "ReaderCommands.h"
#include "TRDevice.h"

namespace {

// Converts the std::string texts of L and of the device's error for the alerts.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

DeviceAlerts::DeviceAlerts(CommandHost& host, ReaderCommands& commands, QObject* parent)
    : QObject(parent), host_(host), commands_(commands) {}

std::shared_ptr<TRDevice> DeviceAlerts::current() const {
    return host_.currentDevice().get();
}

double DeviceAlerts::clockOffset() const {
    auto device = current();
    auto info = device ? device->info().get() : nullptr;
    auto date = info ? info->date() : std::nullopt;
    if (!date) return 0;
    // A device clock two minutes ahead gives 120, which is beyond the 90 seconds of tolerance.
    return std::chrono::duration<double>(*date - platform::now()).count();
}

void DeviceAlerts::observeValue(Context context) {
    switch (context) {
        case Context::DeviceInfo: {
            const double offset = clockOffset();
            auto device = current();
            // The absolute value catches drift in either direction; an offset of exactly 90
            // seconds does not ask.
            if (std::fabs(offset) > kClockTolerance && device && device->canSetTime().get())
                askToSetClock(offset);
            break;
        }
        case Context::DeviceFailed: {
            auto device = current();
            if (device && device->failed().get()) showFailure();
            break;
        }
        case Context::GraphColors:
            if (graphReload_) graphReload_();
            break;
    }
}

void DeviceAlerts::askToSetClock(double offset) {
    TRLogWarn("Device Time offset: %1.0f sec.", offset);
    Presenter::Alert question;
    question.style = Presenter::Style::Informational;
    question.message = qs(L("time.dialog.question.title"));
    question.informativeText = qs(L("time.dialog.question.description"));
    question.buttons = {qs(L("time.dialog.question.yes")), qs(L("time.dialog.question.no"))};
    question.defaultButton = 0;
    question.escapeButton = 1;
    QPointer<DeviceAlerts> self(this);
    Presenter::current().showAlert(host_.mainWindow(), question, [self](int button) {
        if (!self) return;
        // Every answer except the default first button counts as no.
        if (button != 0) {
            TRLogWarn("Device Time offset: User selected NO: Won't set time");
            return;
        }
        TRLogWarn("Device Time offset: User selected YES: Will set time now");
        // The device current now, which need not be the one asked about.
        auto device = self->current();
        if (!device) return;
        // One operation at a time: a transfer started meanwhile keeps the line.
        if (device->busy().get()) {
            TRLogWarn("Device busy: clock not set");
            self->commands_.presentError(Error(TRCommandErrorDomain, TRCommandErrorDeviceBusy,
                                               L("errors.device.busy.description")));
            return;
        }
        // The clock is set to the computer's time at the moment of the answer, not that of the
        // question.
        device->setDate(platform::now(), [self](bool success, std::optional<Error> error) {
            if (!self) return;
            if (!success) {
                // A failure that comes without an error shows nothing.
                if (error) self->commands_.presentError(*error);
                return;
            }
            Presenter::Alert done;
            done.style = Presenter::Style::Informational;
            done.message = qs(L("time.dialog.success.title"));
            done.informativeText = qs(L("time.dialog.success.description"));
            done.buttons = {qs(L("time.dialog.success.ok"))};
            Presenter::current().showAlert(self->host_.mainWindow(), done, [](int) {});
        });
    });
}

void DeviceAlerts::showFailure() {
    auto device = current();
    Presenter::Alert alert;
    alert.style = Presenter::Style::Critical;
    alert.message = qs(L("errors.device.timeout"));
    alert.informativeText =
        qs(device ? device->error().get().value_or(std::string()) : std::string());
    alert.buttons = {qs(L("errors.recovery_option_cancel"))};
    Presenter::current().showAlert(host_.mainWindow(), alert, [](int) {});
}
