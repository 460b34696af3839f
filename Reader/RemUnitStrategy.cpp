/*
 * Shows and takes the four thresholds in rem units by scaling the sievert values that
 * SvUnitStrategy keeps in the user defaults. Getters read the stored value and pass it through
 * outValue. Setters pass the shown value through inValue and store the result. The rem and sievert
 * views therefore share one stored number per threshold.
 */
#include "RemUnitStrategy.h"

#include "SvUnitStrategy.h"
#include "UserDefaults.h"

QString RemUnitStrategy::doseUnit() const {
    return QStringLiteral("mrem");
}

QString RemUnitStrategy::rateUnit() const {
    return QStringLiteral("\u03BCrem/h");
}

RemUnitStrategy::Number RemUnitStrategy::outValue(Number stored) {
    // A missing threshold shows as 0, not as none. For example, a stored 0.2 becomes 0.2f times
    // 100f, which is 20 in single precision.
    const float shown = static_cast<float>(stored.value_or(0.0)) * 100.0f;
    return static_cast<double>(shown);
}

RemUnitStrategy::Number RemUnitStrategy::inValue(Number shown) {
    // A shown 20 becomes 0.2. A none becomes 0, so a setter given none here stores 0 instead of
    // removing the key.
    return static_cast<double>(static_cast<float>(shown.value_or(0.0))) * 0.01;
}

RemUnitStrategy::Number RemUnitStrategy::warningRateValue() const {
    return outValue(SvUnitStrategy::storedValue(defaults::WarningRateValue));
}
void RemUnitStrategy::setWarningRateValue(Number value) {
    SvUnitStrategy::store(defaults::WarningRateValue, inValue(value));
}
RemUnitStrategy::Number RemUnitStrategy::dangerRateValue() const {
    return outValue(SvUnitStrategy::storedValue(defaults::DangerRateValue));
}
void RemUnitStrategy::setDangerRateValue(Number value) {
    SvUnitStrategy::store(defaults::DangerRateValue, inValue(value));
}
RemUnitStrategy::Number RemUnitStrategy::warningDoseValue() const {
    return outValue(SvUnitStrategy::storedValue(defaults::WarningDoseValue));
}
void RemUnitStrategy::setWarningDoseValue(Number value) {
    SvUnitStrategy::store(defaults::WarningDoseValue, inValue(value));
}
RemUnitStrategy::Number RemUnitStrategy::dangerDoseValue() const {
    return outValue(SvUnitStrategy::storedValue(defaults::DangerDoseValue));
}
void RemUnitStrategy::setDangerDoseValue(Number value) {
    SvUnitStrategy::store(defaults::DangerDoseValue, inValue(value));
}
