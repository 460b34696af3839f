#include "GraphDateFormatter.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>
#include <vector>

#include "Date.h"

namespace {

// 2001-01-01 00:00:00 UTC, the origin of the chart's x values, in seconds since 1970.
constexpr double referenceDateSeconds = 978307200.0;
// QDateTime is defined for years 1 to 9999; anything outside gives no label.
constexpr double largestMilliseconds = 253402300799999.0;

// Only ASCII letters name the fields of a format; every other letter is written as it stands,
// as the kanji of a Japanese time ("H時mm分ss秒") or the Hangul of a Korean date.
bool isPatternLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A QLocale date format split into fields (runs of one letter), quoted literals and the other
// characters between them.
struct FormatToken {
    enum Kind { Field, Literal } kind;
    QString text;
};

std::vector<FormatToken> tokenize(const QString& format) {
    std::vector<FormatToken> tokens;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        qsizetype j = i + 1;
        if (c == u'\'') {
            while (j < format.size() && format[j] != u'\'') ++j;
            j = std::min(j + 1, format.size());
            tokens.push_back({FormatToken::Literal, format.mid(i, j - i)});
        } else if (isPatternLetter(c)) {
            while (j < format.size() && format[j] == c) ++j;
            tokens.push_back({FormatToken::Field, format.mid(i, j - i)});
        } else {
            while (j < format.size() && !isPatternLetter(format[j]) && format[j] != u'\'') ++j;
            tokens.push_back({FormatToken::Literal, format.mid(i, j - i)});
        }
        i = j;
    }
    return tokens;
}

// The fields of the template whose letters are in `letters`, in the order in which the locale's
// format names them, each joined to the one before by the locale's separator in front of it.
QString arrange(const QString& localeFormat, const QString& templ, const QString& letters) {
    const auto tokens = tokenize(localeFormat);
    QString result;
    QString separator;
    bool first = true;
    // Where a dot ends a number ("17.03.21", "21. 3. 17."), it stays with the number when what
    // follows is left out: "17.03." and "03. 17.". Other separators go with the field they lead.
    const auto closeWithDot = [&] {
        if (!first && separator.startsWith(u'.') && !result.endsWith(u'.')) result += u'.';
        separator.clear();
    };
    for (const auto& token : tokens) {
        if (token.kind == FormatToken::Literal) {
            separator += token.text;
            continue;
        }
        const QChar letter = token.text[0].toLower() == u'h' ? QChar(u'H') : token.text[0];
        const qsizetype at = templ.indexOf(letter);
        if (!letters.contains(letter) || at < 0) {
            closeWithDot();
            continue;
        }
        qsizetype width = 1;
        while (at + width < templ.size() && templ[at + width] == letter) ++width;
        if (!first) {
            if (separator.isEmpty()) separator = QStringLiteral(" ");
            if (result.endsWith(u'.') && separator.startsWith(u'.')) separator.remove(0, 1);
            result += separator;
        }
        result += QString(width, letter);
        separator.clear();
        first = false;
    }
    closeWithDot();
    return result;
}

// The text between the hour and the minute field of an arranged time format; none without them.
QString hourMinuteSeparator(const QString& time) {
    const qsizetype hour = time.lastIndexOf(u'H');
    const qsizetype minute = time.indexOf(u'm');
    if (hour < 0 || minute <= hour) return {};
    return time.mid(hour + 1, minute - hour - 1);
}

}  // namespace

QString GraphDateStringFormatter::stringFromDate(const QDateTime& date) const {
    if (!date.isValid()) return {};
    return QLocale().toString(date, format_);
}

QString GraphDateFormatter::localizedFormatFromTemplate(const QString& templ,
                                                        const QLocale& locale) {
    const QString date = arrange(locale.dateFormat(QLocale::ShortFormat), templ, "dMy");
    // The time follows the template's 24-hour clock, with hours and minutes as the locale's
    // short time writes them once AM/PM is dropped. Seconds come as its long time writes them
    // where that writes hours and minutes alike; else (the long time of Japanese, Korean or Thai
    // names the units: "16時24分00秒") after the same separator as the minutes.
    QString time = arrange(locale.timeFormat(QLocale::ShortFormat), templ, "Hm");
    if (templ.contains(u's') && !time.isEmpty()) {
        const QString withSeconds = arrange(locale.timeFormat(QLocale::LongFormat), templ, "Hms");
        const QString separator = hourMinuteSeparator(time);
        if (withSeconds.startsWith(time) && withSeconds.size() > time.size())
            time = withSeconds;
        else if (!separator.isEmpty())
            time += separator + QString(templ.count(u's'), u's');
        else
            time.clear();
    }
    if (time.isEmpty()) {
        for (QChar letter : {QChar(u'H'), QChar(u'm'), QChar(u's')}) {
            if (!templ.contains(letter)) continue;
            if (!time.isEmpty()) time += u':';
            time += QString(templ.count(letter), letter);
        }
    }
    if (date.isEmpty()) return time;
    if (time.isEmpty()) return date;
    return date + u' ' + time;
}

QString GraphDateFormatter::mediumDateFormat(const QLocale& locale) {
    // QLocale has a short and a long date style only. The medium one lies between: the long
    // date without its weekday, with the month's name abbreviated.
    const auto tokens = tokenize(locale.dateFormat(QLocale::LongFormat));
    QString result;
    bool skipSeparator = false;
    for (const auto& token : tokens) {
        if (token.kind == FormatToken::Field && token.text[0] == u'd' && token.text.size() >= 3) {
            skipSeparator = true;
            continue;
        }
        if (token.kind == FormatToken::Literal && skipSeparator && !token.text.startsWith(u'\''))
            continue;
        skipSeparator = false;
        if (token.kind == FormatToken::Field && token.text == QStringLiteral("MMMM"))
            result += QStringLiteral("MMM");
        else
            result += token.text;
    }
    // A weekday at the end leaves the separator before it behind: "2021. júl. 15.,".
    while (result.endsWith(u',') || result.endsWith(u' ')) result.chop(1);
    return result.trimmed();
}

GraphDateFormatter::GraphDateFormatter()
    : longFormatter_(mediumDateFormat(QLocale())),
      mediumFormatter_(localizedFormatFromTemplate(QStringLiteral("ddMMyy HHmm"), QLocale())),
      shortFormatter_(localizedFormatFromTemplate(QStringLiteral("ddMM HHmmss"), QLocale())) {}

namespace {
QDateTime dateFromChartValue(double value) {
    const double milliseconds = (value * 86400.0 + referenceDateSeconds) * 1000.0;
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > largestMilliseconds) return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(milliseconds)),
                                          Qt::LocalTime);
}
}  // namespace

QString GraphDateFormatter::stringForValue(double value, double range) const {
    // Strict comparisons: exactly 5.0 days is written with the time, exactly 0.9 days with
    // seconds. A range that is not a number fails both and takes the short format.
    const GraphDateStringFormatter& formatter = range > 5.0   ? longFormatter_
                                                : range > 0.9 ? mediumFormatter_
                                                              : shortFormatter_;
    return formatter.stringFromDate(dateFromChartValue(value));
}

QString GraphDateFormatter::stringForValue(double value, const QCPAxis* axis) const {
    if (!axis) return shortFormatter_.stringFromDate(dateFromChartValue(value));
    return stringForValue(value, axis->range().upper - axis->range().lower);
}

QString GraphDateFormatter::stringForValue(double, const std::any& entryData) const {
    const auto* date = std::any_cast<Date>(&entryData);
    if (!date) return {};
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return longFormatter_.stringFromDate(
        QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime));
}

void GraphDateFormatter::generate(const QCPRange& range, const QLocale& locale, QChar formatChar,
                                  int precision, QVector<double>& ticks, QVector<double>* subTicks,
                                  QVector<QString>* tickLabels) {
    // QCustomPlot hands the ticker the range but not the axis when it asks for labels.
    range_ = range.upper - range.lower;
    QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

QString GraphDateFormatter::getTickLabel(double tick, const QLocale&, QChar, int) {
    return stringForValue(tick, range_);
}
