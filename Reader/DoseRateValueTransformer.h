#pragma once

#include "ValueTransformer.h"

// A dose rate in µSv/h as text: "%@ Sv/h", "%@ mSv/h", "%@ μSv/h" for "Sv", the rem forms for
// any other unit.
class DoseRateValueTransformer : public UnitPrefixValueTransformer {
public:
    DoseRateValueTransformer() : DoseRateValueTransformer(std::nullopt) {}
    explicit DoseRateValueTransformer(const std::optional<QString>& unit)
        : UnitPrefixValueTransformer(unit, QStringLiteral("/h")) {}
};
