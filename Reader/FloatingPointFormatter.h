#pragma once

#include <QLocale>
#include <QValidator>
#include <optional>

// Reads and shows the decimal numbers of the threshold fields in the user's current locale,
// never with group separators. It accepts "." as well as "," as the decimal separator: a text
// the locale refuses is read once more with both replaced by the locale's own separator, so a
// text with two of them ("1,000.5") is refused. Every partial text is accepted while typing; a
// wrong entry is caught only when the whole text is read.
class FloatingPointFormatter : public QValidator {
    Q_OBJECT
public:
    explicit FloatingPointFormatter(QObject* parent = nullptr);

    // The decimal style of the user's current locale, taken anew.
    void awakeFromNib();

    bool isPartialStringValid(const QString& partial, QString* newEditingString,
                              QString* errorDescription) const;
    // An empty text reads as none. On refusal `value` is left alone and the reason given.
    bool getObjectValue(std::optional<double>* value, const QString& text,
                        QString* errorDescription) const;
    QString stringForObjectValue(std::optional<double> value) const;

    const QLocale& formatterLocale() const { return locale_; }

    State validate(QString& input, int& pos) const override;

private:
    bool baseObjectValue(std::optional<double>* value, const QString& text,
                         QString* errorDescription) const;

    QLocale locale_;
};
