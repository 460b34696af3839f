#include "FloatingPointFormatter.h"

#include <cmath>

#include "Localization.h"
#include "ValueTransformer.h"

FloatingPointFormatter::FloatingPointFormatter(QObject* parent) : QValidator(parent) {
    awakeFromNib();
}

void FloatingPointFormatter::awakeFromNib() {
    locale_ = QLocale();
    // A threshold is never written or read with group separators. Read with them, "0,001" in a
    // locale that groups with "," would be a thousand times the value meant; written with them,
    // 1000 would come back as 1 once its text is read.
    locale_.setNumberOptions(locale_.numberOptions() | QLocale::OmitGroupSeparator |
                             QLocale::RejectGroupSeparator);
    setLocale(locale_);
}

bool FloatingPointFormatter::isPartialStringValid(const QString&, QString*, QString*) const {
    return true;
}

QValidator::State FloatingPointFormatter::validate(QString& input, int&) const {
    return isPartialStringValid(input, nullptr, nullptr) ? Acceptable : Invalid;
}

bool FloatingPointFormatter::baseObjectValue(std::optional<double>* value, const QString& text,
                                             QString* errorDescription) const {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        if (value) *value = std::nullopt;
        return true;
    }
    bool ok = false;
    const double number = locale_.toDouble(trimmed, &ok);
    if (!ok || !std::isfinite(number)) {
        if (errorDescription)
            *errorDescription = QString::fromStdString(L("preferences.number.invalid"));
        return false;
    }
    if (value) *value = number;
    return true;
}

bool FloatingPointFormatter::getObjectValue(std::optional<double>* value, const QString& text,
                                            QString* errorDescription) const {
    // The first reading's refusal is not the answer when the second reading succeeds.
    if (baseObjectValue(value, text, nullptr)) return true;
    QString again = text;
    const QString separator = locale_.decimalPoint();
    again.replace(QLatin1Char('.'), separator);
    again.replace(QLatin1Char(','), separator);
    return baseObjectValue(value, again, errorDescription);
}

QString FloatingPointFormatter::stringForObjectValue(std::optional<double> value) const {
    if (!value) return QString();
    DecimalNumberFormatter formatter;
    formatter.locale = locale_;
    formatter.minimumFractionDigits = 0;
    formatter.maximumFractionDigits = 3;
    return formatter.stringFromNumber(*value);
}
