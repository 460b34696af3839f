#pragma once

#include <qcustomplot.h>

#include <QString>
#include <any>

class QLocale;
class QDateTime;

// A date format of the user's locale; formats a point in time in the computer's zone.
class GraphDateStringFormatter {
public:
    explicit GraphDateStringFormatter(QString format = {}) : format_(std::move(format)) {}
    const QString& dateFormat() const { return format_; }
    // The empty text for a moment that has no calendar date (not a number, out of range).
    QString stringFromDate(const QDateTime& date) const;

private:
    QString format_;
};

// The labels of the graph's time axis. Chart x values are days since 2001-01-01 00:00:00 UTC;
// the precision of a label follows the span of the axis, so every label of one drawing has the
// same format. As a QCustomPlot ticker it chooses the tick positions like the default ticker
// and writes each label itself.
class GraphDateFormatter : public QCPAxisTicker {
public:
    GraphDateFormatter();

    const GraphDateStringFormatter& longFormatter() const { return longFormatter_; }
    const GraphDateStringFormatter& mediumFormatter() const { return mediumFormatter_; }
    const GraphDateStringFormatter& shortFormatter() const { return shortFormatter_; }

    // The axis-label operation; without an axis the short format is used.
    QString stringForValue(double value, const QCPAxis* axis) const;
    // The value-label operation: only an attached date gives a text.
    QString stringForValue(double value, const std::any& entryData) const;

    // The label for a value on an axis spanning `range` days (not a number: short format).
    QString stringForValue(double value, double range) const;

    // A date format from a template of field letters ("ddMMyy HHmm"), arranged in the order and
    // with the separators of the locale's short date and time formats.
    static QString localizedFormatFromTemplate(const QString& templ, const QLocale& locale);
    // The locale's medium date style: its long date without the weekday, months abbreviated.
    static QString mediumDateFormat(const QLocale& locale);

protected:
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks,
                  QVector<QString>* tickLabels) override;
    QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                         int precision) override;

private:
    GraphDateStringFormatter longFormatter_;
    GraphDateStringFormatter mediumFormatter_;
    GraphDateStringFormatter shortFormatter_;
    double range_ = 0.0;  // of the axis being labelled, during generate()
};
