#pragma once

#include "ValueTransformer.h"

// A dose in µSv as text: "%@ Sv", "%@ mSv", "%@ μSv" for "Sv", the rem forms for any other unit.
class DoseValueTransformer : public UnitPrefixValueTransformer {
public:
    DoseValueTransformer() : DoseValueTransformer(std::nullopt) {}
    explicit DoseValueTransformer(const std::optional<QString>& unit)
        : UnitPrefixValueTransformer(unit, QString()) {}
};
