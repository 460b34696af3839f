#pragma once

#include <QLocale>
#include <QString>
#include <optional>

// A number in the decimal style of a locale, grouped, with a fraction of between
// minimumFractionDigits and maximumFractionDigits digits and a symbol of its own for
// not-a-number.
struct DecimalNumberFormatter {
    QLocale locale;
    int minimumFractionDigits = 0;
    int maximumFractionDigits = 3;
    QString notANumberSymbol = QStringLiteral("NaN");

    QString stringFromNumber(double number) const;
};

// Turns a value into its display text; only the forward direction exists.
class ValueTransformer {
public:
    virtual ~ValueTransformer() = default;
    virtual QString transformedValue(std::optional<double> value) const = 0;
};

// A reading in micro units shown with the unit prefix its magnitude calls for: above a million
// micro units in the single unit, above a thousand in milli units, else in micro units.
class UnitPrefixValueTransformer : public ValueTransformer {
public:
    QString transformedValue(std::optional<double> value) const override;

    const DecimalNumberFormatter& numberFormatter() const { return numberFormatter_; }
    void setNumberFormatter(const DecimalNumberFormatter& f) { numberFormatter_ = f; }
    const QString& singleFormat() const { return singleFormat_; }
    void setSingleFormat(const QString& format) { singleFormat_ = format; }
    const QString& milliFormat() const { return milliFormat_; }
    void setMilliFormat(const QString& format) { milliFormat_ = format; }
    const QString& microFormat() const { return microFormat_; }
    void setMicroFormat(const QString& format) { microFormat_ = format; }
    float valueFactor() const { return valueFactor_; }
    void setValueFactor(float factor) { valueFactor_ = factor; }

protected:
    // Only "Sv" takes the sievert settings; every other unit, none included, the rem ones.
    // The suffix ("" or "/h") follows each unit name.
    UnitPrefixValueTransformer(const std::optional<QString>& unit, const QString& suffix);

private:
    DecimalNumberFormatter numberFormatter_;
    QString singleFormat_, milliFormat_, microFormat_;
    float valueFactor_ = 1.0f;
};
