#pragma once

#include <QString>
#include <optional>

// The four thresholds and the two unit labels as the preferences window shows them. This base
// keeps the values in the object; the sievert and rem strategies read and write the user
// defaults instead. A threshold is a number or none.
class PreferenceUnitStrategy {
public:
    using Number = std::optional<double>;

    PreferenceUnitStrategy() = default;
    virtual ~PreferenceUnitStrategy() = default;
    PreferenceUnitStrategy(const PreferenceUnitStrategy&) = delete;
    PreferenceUnitStrategy& operator=(const PreferenceUnitStrategy&) = delete;

    virtual QString doseUnit() const { return QString(); }
    virtual QString rateUnit() const { return QString(); }

    virtual Number warningRateValue() const { return warningRateValue_; }
    virtual void setWarningRateValue(Number value) { warningRateValue_ = value; }
    virtual Number dangerRateValue() const { return dangerRateValue_; }
    virtual void setDangerRateValue(Number value) { dangerRateValue_ = value; }
    virtual Number warningDoseValue() const { return warningDoseValue_; }
    virtual void setWarningDoseValue(Number value) { warningDoseValue_ = value; }
    virtual Number dangerDoseValue() const { return dangerDoseValue_; }
    virtual void setDangerDoseValue(Number value) { dangerDoseValue_ = value; }

private:
    Number warningRateValue_, dangerRateValue_, warningDoseValue_, dangerDoseValue_;
};
