/*
 * Keeps the four thresholds in the user defaults exactly as shown, in µSv/h and mSv, with no
 * conversion. storedValue and store are the shared read and write path, which RemUnitStrategy also
 * uses for its scaled values.
 */
#include "SvUnitStrategy.h"

#include "UserDefaults.h"

QString SvUnitStrategy::doseUnit() const {
    return QStringLiteral("mSv");
}

QString SvUnitStrategy::rateUnit() const {
    return QStringLiteral("\u03BCSv/h");
}

SvUnitStrategy::Number SvUnitStrategy::storedValue(const QString& key) {
    const QVariant value = UserDefaults::standard().value(key);
    // When the defaults hold no value for the key, this answers none rather than the number
    // doubleForKey would give.
    if (!value.isValid()) return std::nullopt;
    return UserDefaults::standard().doubleForKey(key);
}

void SvUnitStrategy::store(const QString& key, Number value) {
    // Any value, 0 included, is written as it stands; only none takes the removal branch.
    if (value)
        UserDefaults::standard().setValue(key, *value);
    else
        UserDefaults::standard().removeValue(key);
}

SvUnitStrategy::Number SvUnitStrategy::warningRateValue() const {
    return storedValue(defaults::WarningRateValue);
}
void SvUnitStrategy::setWarningRateValue(Number value) {
    store(defaults::WarningRateValue, value);
}
SvUnitStrategy::Number SvUnitStrategy::dangerRateValue() const {
    return storedValue(defaults::DangerRateValue);
}
void SvUnitStrategy::setDangerRateValue(Number value) {
    store(defaults::DangerRateValue, value);
}
SvUnitStrategy::Number SvUnitStrategy::warningDoseValue() const {
    return storedValue(defaults::WarningDoseValue);
}
void SvUnitStrategy::setWarningDoseValue(Number value) {
    store(defaults::WarningDoseValue, value);
}
SvUnitStrategy::Number SvUnitStrategy::dangerDoseValue() const {
    return storedValue(defaults::DangerDoseValue);
}
void SvUnitStrategy::setDangerDoseValue(Number value) {
    store(defaults::DangerDoseValue, value);
}
