#pragma once

#include "PreferenceUnitStrategy.h"

// The thresholds in rem units: µrem/h and mrem, a hundred times the stored sievert values.
class RemUnitStrategy : public PreferenceUnitStrategy {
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

    // Stored to shown: the value as a 32-bit float times 100 in single precision; none as 0.
    static Number outValue(Number stored);
    // Shown to stored: the value as a 32-bit float, widened, times 0.01; none as 0.
    static Number inValue(Number shown);
};
