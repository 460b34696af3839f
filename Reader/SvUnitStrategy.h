#pragma once

#include "PreferenceUnitStrategy.h"

// The thresholds as stored: µSv/h and mSv. Writing none removes the stored threshold, so that
// the registered default applies again.
class SvUnitStrategy : public PreferenceUnitStrategy {
public:
    QString doseUnit() const override;
    QString rateUnit() const override;

    Number warningRateValue() const override;
    void setWarningRateValue(Number value) override;
    Number dangerRateValue() const override;
    void setDangerRateValue(Number value) override;
    Number warningDoseValue() const override;
    void setWarningDoseValue(Number value) override;
    Number dangerDoseValue() const override;
    void setDangerDoseValue(Number value) override;

    // The stored threshold of the key, none when the key has no value at all.
    static Number storedValue(const QString& key);
    static void store(const QString& key, Number value);
};
