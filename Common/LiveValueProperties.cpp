/*
 * Derives the live display's unit, value transformer and value text from three stored inputs and
 * the current device, and announces changes along key-path dependencies. Setters store under the
 * mutex and then call didChangeValueForKeyPath outside it. That method emits the path, checks the
 * three dependency sets in order and recurses on the first derived path it hits, so one input
 * change cascades to every dependent. The getters recompute from the inputs on each call instead
 * of caching.
 */
#include "LiveValueProperties.h"

#include "DoseRateValueTransformer.h"
#include "DoseValueTransformer.h"
#include "TRDevice.h"

namespace {

const QString kDisplayUnit = QStringLiteral("displayUnit");
const QString kDisplayValueTransformer = QStringLiteral("displayValueTransformer");
const QString kOnlineValueString = QStringLiteral("onlineValueString");

// A dependency is affected when it equals the changed path or lies below it: "device" affects
// "device.onlineUnit", but "device.onlineUnit" does not affect "device", and the added dot keeps
// "device" from matching "deviceX.a".
bool affects(const QString& changed, const QSet<QString>& dependencies) {
    for (const QString& path : dependencies)
        if (path == changed || path.startsWith(changed + QLatin1Char('.'))) return true;
    return false;
}

}  // namespace

LiveValueProperties::LiveValueProperties(QObject* parent) : QObject(parent) {}

LiveValueProperties::~LiveValueProperties() = default;

QSet<QString> LiveValueProperties::keyPathsForValuesAffectingDisplayUnit() {
    return {QStringLiteral("device.onlineUnit"), QStringLiteral("preferredDisplayUnit")};
}

QSet<QString> LiveValueProperties::keyPathsForValuesAffectingDisplayValueTransformer() {
    return {QStringLiteral("onlineMode"), kDisplayUnit};
}

QSet<QString> LiveValueProperties::keyPathsForValuesAffectingOnlineValueString() {
    return {QStringLiteral("device.onlineValue"), kDisplayValueTransformer};
}

std::optional<QString> LiveValueProperties::preferredDisplayUnit() const {
    std::lock_guard lock(mutex_);
    return preferredDisplayUnit_;
}

void LiveValueProperties::setPreferredDisplayUnit(std::optional<QString> unit) {
    {
        std::lock_guard lock(mutex_);
        preferredDisplayUnit_ = std::move(unit);
    }
    didChangeValueForKeyPath(QStringLiteral("preferredDisplayUnit"));
}

std::optional<int> LiveValueProperties::onlineMode() const {
    std::lock_guard lock(mutex_);
    return onlineMode_;
}

void LiveValueProperties::setOnlineMode(std::optional<int> mode) {
    {
        std::lock_guard lock(mutex_);
        onlineMode_ = mode;
    }
    didChangeValueForKeyPath(QStringLiteral("onlineMode"));
}

std::shared_ptr<TRDevice> LiveValueProperties::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

void LiveValueProperties::setDevice(std::shared_ptr<TRDevice> device) {
    // The new device's observations are made before the lock is taken; moving them into the
    // members under the lock ends the previous device's observations, and both stay empty for a
    // null device.
    Observation unit, value;
    if (device) {
        unit = device->onlineUnit().observe(
            [this] { didChangeValueForKeyPath(QStringLiteral("device.onlineUnit")); });
        value = device->onlineValue().observe(
            [this] { didChangeValueForKeyPath(QStringLiteral("device.onlineValue")); });
    }
    {
        std::lock_guard lock(mutex_);
        device_ = std::move(device);
        unitObservation_ = std::move(unit);
        valueObservation_ = std::move(value);
    }
    // "device" lies above both "device.onlineUnit" and "device.onlineValue", so this one call
    // re-announces the unit, the transformer and the live text.
    didChangeValueForKeyPath(QStringLiteral("device"));
}

std::optional<QString> LiveValueProperties::displayUnitFor(
    const std::optional<QString>& preferred, const std::optional<std::string>& deviceUnit) {
    // A preferred unit of another text gives none; it does not fall back to the device's.
    const std::optional<QString> taken =
        preferred
            ? preferred
            : (deviceUnit ? std::optional(QString::fromStdString(*deviceUnit)) : std::nullopt);
    // Example: a preferred "mSv" gives none even when the device reports "Sv"; no preference and a
    // device unit "rem" gives "rem".
    if (taken == QStringLiteral("Sv") || taken == QStringLiteral("rem")) return taken;
    return std::nullopt;
}

std::shared_ptr<ValueTransformer> LiveValueProperties::transformerFor(
    std::optional<int> mode, const std::optional<QString>& unit) {
    // Without a unit there is no transformer, whatever the mode.
    if (!unit) return nullptr;
    // An absent mode counts as 0 and, like any value other than 1 or 2, gives no transformer.
    switch (mode.value_or(0)) {
        case 1:
            return std::make_shared<DoseRateValueTransformer>(unit);
        case 2:
            return std::make_shared<DoseValueTransformer>(unit);
        default:
            return nullptr;
    }
}

std::optional<QString> LiveValueProperties::displayUnit() const {
    const std::shared_ptr<TRDevice> current = device();
    return displayUnitFor(preferredDisplayUnit(),
                          current ? current->onlineUnit().get() : std::nullopt);
}

std::shared_ptr<ValueTransformer> LiveValueProperties::displayValueTransformer() const {
    return transformerFor(onlineMode(), displayUnit());
}

std::optional<QString> LiveValueProperties::onlineValueString() const {
    const std::shared_ptr<ValueTransformer> transformer = displayValueTransformer();
    if (!transformer) return std::nullopt;
    const std::shared_ptr<TRDevice> current = device();
    // Each input is read through its own locked getter, and a missing device hands the transformer
    // an empty value.
    return transformer->transformedValue(current ? current->onlineValue().get() : std::nullopt);
}

// Runs on the caller's thread with no lock held, so receivers may call the getters.
void LiveValueProperties::didChangeValueForKeyPath(const QString& keyPath) {
    emit keyPathChanged(keyPath);
    // In dependency order, so that each derived property is announced after what it reads.
    if (affects(keyPath, keyPathsForValuesAffectingDisplayUnit())) {
        emit displayUnitChanged();
        didChangeValueForKeyPath(kDisplayUnit);
        // Returning here keeps a path that reaches several sets from announcing twice: "device"
        // also matches "device.onlineValue", but the recursion through "displayUnit" and
        // "displayValueTransformer" already announces the live text once.
        return;
    }
    if (affects(keyPath, keyPathsForValuesAffectingDisplayValueTransformer())) {
        emit displayValueTransformerChanged();
        didChangeValueForKeyPath(kDisplayValueTransformer);
        return;
    }
    if (affects(keyPath, keyPathsForValuesAffectingOnlineValueString())) {
        emit onlineValueStringChanged();
        emit keyPathChanged(kOnlineValueString);
    }
}
