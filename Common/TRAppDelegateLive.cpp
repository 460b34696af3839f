// The live value display's part of the application delegate: the derived properties, the
// colour manager's bindings and the preferences window.
#include "ColorManager.h"
#include "CurrentObservation.h"
#include "LiveValueProperties.h"
#include "RealtimePreferencesWindow.h"
#include "TRAppDelegate.h"
#include "TRDevice.h"

void TRAppDelegate::setUpLiveValue() {
    liveValue_ = std::make_shared<LiveValueProperties>();
    colorManager_ = std::make_shared<ColorManager>();

    liveValue_->setPreferredDisplayUnit(preferredDisplayUnit_.get());
    liveValue_->setOnlineMode(onlineMode_.get());
    liveValue_->setDevice(device_.get());
    // The mode picks the transformer and the thresholds alike, so both follow "OnlineMode".
    colorManager_->setMode(onlineMode_.get());

    liveObservations_.push_back(preferredDisplayUnit_.observe(
        [this] { liveValue_->setPreferredDisplayUnit(preferredDisplayUnit_.get()); }));
    liveObservations_.push_back(onlineMode_.observe([this] {
        liveValue_->setOnlineMode(onlineMode_.get());
        colorManager_->setMode(onlineMode_.get());
    }));
    liveObservations_.push_back(device_.observe([this] { liveValue_->setDevice(device_.get()); }));
}

// "device.onlineValue": made at launch, it sets the value at once, which gives the first colours.
void TRAppDelegate::bindColorManagerValue() {
    auto changed = [this] {
        const std::shared_ptr<TRDevice> current = device_.get();
        colorManager_->setValue(current ? current->onlineValue().get() : std::nullopt);
    };
    colorManagerValueBinding_ = followDevice(device_, changed, &TRDevice::onlineValue);
    changed();
}

std::optional<QString> TRAppDelegate::displayUnit() const {
    return liveValue_->displayUnit();
}

std::shared_ptr<ValueTransformer> TRAppDelegate::displayValueTransformer() const {
    return liveValue_->displayValueTransformer();
}

std::optional<QString> TRAppDelegate::onlineValueString() const {
    return liveValue_->onlineValueString();
}

void TRAppDelegate::showPreferences() {
    if (!prefWindowController_) {
        prefWindowController_ =
            std::make_shared<RealtimePreferencesWindow>([this] { return device_.get(); });
        prefWindowController_->setOnlyShowBarColors(onlyShowBarColors());
        // The binding to the display unit: once now, before the window loads, then on every
        // change, for the rest of the run, whether the window is open or not.
        RealtimePreferencesWindow* window = prefWindowController_.get();
        window->setDisplayUnit(displayUnit());
        connect(liveValue_.get(), &LiveValueProperties::displayUnitChanged, window,
                [this, window] { window->setDisplayUnit(displayUnit()); });
    }
    prefWindowController_->showWindow();
}
