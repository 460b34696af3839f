#include "AppDelegate.h"

#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include "CommandBar.h"
#include "DeviceAlerts.h"
#include "Dispatch.h"
#include "GraphWindow.h"
#include "LiveValueView.h"
#include "Localization.h"
#include "Log.h"
#include "OptionWindow.h"
#include "Progress.h"
#include "Storyboard.h"
#include "TRDevice.h"
#include "UserDefaults.h"
#include "ui_MainWindow.h"

#ifndef TR_CRASH_REPORTING_SECRET
#define TR_CRASH_REPORTING_SECRET ""
#endif

// ----- Initialisation -----

AppDelegate::AppDelegate(QObject* parent) : TRAppDelegate(parent) {
    setCrashReportingSecret(std::string(TR_CRASH_REPORTING_SECRET));
    setOnlyShowBarColors(true);
    window_ = std::make_unique<OptionWindow>(*this);
    LiveValueView::install(window_->liveArea(), *this);
    installCommands();
    installGraphCommand();
}

AppDelegate::~AppDelegate() {
    // The observers go before the device and the window they report to.
    deviceInfoObservation_.reset();
    deviceFailedObservation_.reset();
}

// ----- Launch -----

void AppDelegate::applicationDidFinishLaunching() {
    TRAppDelegate::applicationDidFinishLaunching();
    observeDevice();
    observeBarSettings();
}

// ----- Commands -----

QWidget* AppDelegate::mainWindow() const {
    return window_.get();
}

void AppDelegate::installCommands() {
    commands_ = std::make_unique<ReaderCommands>(*this);
    commands_->setPreferencesHandler([this] { showPreferences(); });
    alerts_ = std::make_unique<DeviceAlerts>(*this, *commands_);

    // File menu: open, save, save as, then the Quit item the window brings.
    QMenu* file = window_->ui().menuFile;
    QAction* quit = window_->ui().actionQuit;
    file->insertActions(
        quit, {commands_->openAction(), commands_->saveAction(), commands_->saveAsAction()});
    file->insertSeparator(quit);
    // The buttons' shortcuts (Escape, preferences) work anywhere in the window.
    window_->addActions({commands_->readOutAction(), commands_->dumpAction(),
                         commands_->cancelAction(), commands_->preferencesAction()});

    commandBar_ = new CommandBar(*commands_);
    window_->commandArea()->addWidget(commandBar_);
    window_->optionKeyChanged(false);
}

// ----- Observers -----

void AppDelegate::observeDevice() {
    deviceInfoObservation_ = followDevice(
        device(), [this] { deviceInfoChanged(); }, &TRDevice::info);
    deviceFailedObservation_ = followDevice(
        device(), [this] { deviceFailedChanged(); }, &TRDevice::failed);
}

void AppDelegate::observeBarSettings() {
    UserDefaults& store = UserDefaults::standard();
    for (const QString& key :
         {defaults::NormalBarColor, defaults::WarningBarColor, defaults::DangerBarColor,
          defaults::WarningRateValue, defaults::DangerRateValue})
        store.observe(key, this, [this] { barSettingsChanged(); });
}

// Device changes come on the main queue, preference changes on the writing thread; the alerts
// are shown from the GUI thread, opened and never executed, so the core's delivery goes on.
void AppDelegate::deviceInfoChanged() {
    QMetaObject::invokeMethod(
        alerts_.get(),
        [alerts = alerts_.get()] { alerts->observeValue(DeviceAlerts::Context::DeviceInfo); },
        Qt::AutoConnection);
}

void AppDelegate::deviceFailedChanged() {
    QMetaObject::invokeMethod(
        alerts_.get(),
        [alerts = alerts_.get()] { alerts->observeValue(DeviceAlerts::Context::DeviceFailed); },
        Qt::AutoConnection);
}

// The graph window's area gives the alerts its reload (DeviceAlerts::setGraphReload).
void AppDelegate::barSettingsChanged() {
    QMetaObject::invokeMethod(
        alerts_.get(),
        [alerts = alerts_.get()] { alerts->observeValue(DeviceAlerts::Context::GraphColors); },
        Qt::AutoConnection);
}

// ----- Termination -----

// A transfer in progress is cancelled and given a few seconds to leave the device in order;
// the application quits then whatever the transfer has reached. Any other work of the device
// (its connection, the online mode, a clock setting) is ended at once and in order, and the
// application quits as soon as the device is idle, so that none of it runs on into the exit.
TRAppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    TRLogInfo("Application should Terminate");
    std::shared_ptr<TRDevice> current = device().get();
    std::shared_ptr<Progress> progress = current ? current->progress().get() : nullptr;
    QPointer<AppDelegate> self(this);
    auto reply = [self] {
        if (self && self->terminationPending()) self->replyToApplicationShouldTerminate(true);
    };
    if (progress && progress->cancellable.get()) {
        progress->cancel();
        // A cancel still under way when the time is up (a device that goes on sending through
        // every ESC) is cut short, so that the device's work does not outlive the program.
        platform::mainQueue().after(kTerminateDelay, [current, reply] {
            current->stopForTermination([] {});
            reply();
        });
        return TerminateReply::TerminateLater;
    }
    if (current && current->stopForTermination(reply)) {
        // The device ends its work within a fraction of a second; a driver call that hangs
        // must still not keep the application from quitting.
        platform::mainQueue().after(kTerminateDelay, reply);
        return TerminateReply::TerminateLater;
    }
    return TerminateReply::TerminateNow;
}

// ----- Graph window (graph command) -----

void AppDelegate::installGraphCommand() {
    // The commands enable it with the other commands that read the protocol.
    graphAction_ = commands_->graphAction();
    auto* button = new QPushButton(window_.get());
    button->setObjectName(QStringLiteral("graphButton"));
    CommandBar::bind(button, graphAction_);
    window_->commandArea()->addWidget(button);
    commands_->setGraphHandler(
        [this](std::shared_ptr<TRProtocol> protocol) { showGraph(std::move(protocol)); });
    // Colour and threshold changes redraw the graph once it exists and are ignored before.
    alerts_->setGraphReload([this] {
        if (graphWindow_) graphWindow_->reload();
    });
}

void AppDelegate::showGraph(std::shared_ptr<TRProtocol> protocol) {
    if (!graphWindow_)
        graphWindow_.reset(qobject_cast<GraphWindow*>(
            Storyboard::storyboardWithName(QStringLiteral("Storyboard"))
                .instantiateControllerWithIdentifier(QStringLiteral("Graph"))));
    if (!graphWindow_) return;
    graphWindow_->setDisplayProtocol(std::move(protocol));
    graphWindow_->showWindow();
}
