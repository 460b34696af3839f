/*
 * Formats decimal numbers in a locale's style and turns dose readings given in micro units into
 * display text with the fitting unit prefix. The constructor derives the three formats, the scale
 * factor and the formatter's digit limits from the unit. transformedValue scales the reading,
 * picks a format by magnitude and replaces its "%@" with the formatted number.
 */
#include "ValueTransformer.h"

#include <cmath>

QString DecimalNumberFormatter::stringFromNumber(double number) const {
    if (std::isnan(number)) return notANumberSymbol;
    // Fixed notation always writes maximumFractionDigits digits; with 3, 1.5 becomes "1.500"
    // before trimming.
    QString text = locale.toString(number, 'f', maximumFractionDigits);
    const QString point = locale.decimalPoint();
    const qsizetype pointAt = text.lastIndexOf(point);
    // Text without a decimal point, as with zero fraction digits, is returned as it stands.
    if (pointAt < 0) return text;
    // Trailing zeros of the fraction go, down to the minimum number of digits.
    const QString zero = locale.zeroDigit();
    // Counts the fraction digits; with a minimum of 1, "1.500" trims to "1.5", while a minimum of
    // 3 keeps it.
    qsizetype digits = text.size() - pointAt - point.size();
    while (digits > minimumFractionDigits && text.endsWith(zero)) {
        text.chop(zero.size());
        --digits;
    }
    // With a minimum of 0, "2.000" loses every digit and then its point, giving "2".
    if (digits == 0) text.chop(point.size());
    return text;
}

UnitPrefixValueTransformer::UnitPrefixValueTransformer(const std::optional<QString>& unit,
                                                       const QString& suffix) {
    const bool sievert = unit && *unit == QLatin1String("Sv");
    const QString name = sievert ? QStringLiteral("Sv") : QStringLiteral("rem");
    singleFormat_ = QStringLiteral("%@ ") + name + suffix;
    milliFormat_ = QStringLiteral("%@ m") + name + suffix;
    microFormat_ = QStringLiteral("%@ \u03BC") + name + suffix;
    // One sievert is a hundred rem, so a reading of 0.5 µSv becomes 50 µrem.
    valueFactor_ = sievert ? 1.0f : 100.0f;
    numberFormatter_.locale = QLocale();
    numberFormatter_.minimumFractionDigits = sievert ? 3 : 1;
    numberFormatter_.maximumFractionDigits = 3;
    numberFormatter_.notANumberSymbol = QStringLiteral("---");
}

QString UnitPrefixValueTransformer::transformedValue(std::optional<double> value) const {
    if (!value) return QStringLiteral("---");
    // Single precision on purpose: exactly 1000 stays in micro units, exactly a million in milli.
    const float x = static_cast<float>(*value) * valueFactor_;
    double number = x;
    const QString* format = &microFormat_;
    // For example, 2500 µSv gives 2.5 in milli units and "2.500 mSv", since sievert keeps three
    // digits.
    if (x > 1000000.0f) {
        number = static_cast<double>(x) / 1000000.0;
        format = &singleFormat_;
    } else if (x > 1000.0f) {
        number = static_cast<double>(x) / 1000.0;
        format = &milliFormat_;
    }
    QString text = *format;
    return text.replace(QStringLiteral("%@"), numberFormatter_.stringFromNumber(number));
}
