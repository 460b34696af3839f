// The time axis's labels: the format follows the span of the axis, in a fixed locale and zone.
#include <gtest/gtest.h>

#include <QLocale>
#include <chrono>
#include <cmath>

#include "GraphDateFormatter.h"
#include "TRProtocolEvent.h"
#include "TestFiles.h"

namespace {

using namespace std::chrono;

// Converts a date to a chart x value: fractional days since the reference date, the same origin
// the third test formats as value 0.0. A date 36 hours after it gives 1.5.
double chartValue(const Date& date) {
    return (duration<double>(date.time_since_epoch()).count() - 978307200.0) / 86400.0;
}

// Each test sets a default locale, so restoring the system one after every test keeps the next
// test from inheriting it.
class GraphDateFormatterTest : public ::testing::Test {
protected:
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(GraphDateFormatterTest, TheAxisRangeChoosesTheFormat) {
    // 17 March 2021 12:34:56 on the wall clock in Berlin, where the test runs.
    const double value = chartValue(trtest::localDate(2021, 3, 17, 12, 34, 56));
    struct Case {
        QLocale::Language language;
        QLocale::Territory territory;
        double range;
        const char* text;
    };
    // Ranges are in days. 7 shows the date alone. 5 and 2 add hours and minutes, so 5 is not yet
    // "more than 5 days". 0.9, 0.5 and a range that is not a number drop the year and add seconds.
    const Case cases[] = {
        {QLocale::English, QLocale::UnitedStates, 7.0, "Mar 17, 2021"},
        {QLocale::English, QLocale::UnitedStates, 5.0, "03/17/21 12:34"},
        {QLocale::English, QLocale::UnitedStates, 2.0, "03/17/21 12:34"},
        {QLocale::English, QLocale::UnitedStates, 0.9, "03/17 12:34:56"},
        {QLocale::English, QLocale::UnitedStates, 0.5, "03/17 12:34:56"},
        {QLocale::English, QLocale::UnitedStates, NAN, "03/17 12:34:56"},
        {QLocale::German, QLocale::Germany, 7.0, "17. März 2021"},
        {QLocale::German, QLocale::Germany, 5.0, "17.03.21 12:34"},
        {QLocale::German, QLocale::Germany, 0.9, "17.03. 12:34:56"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(c.language, c.territory));
        GraphDateFormatter formatter;
        // The failure message carries the locale name and the range, so a failing row of the table
        // can be found.
        EXPECT_EQ(formatter.stringForValue(value, c.range).toStdString(), c.text)
            << QLocale().name().toStdString() << " " << c.range;
    }
}

TEST_F(GraphDateFormatterTest, EveryLocaleKeepsItsOwnSeparatorsAndLettersOutsideTheFields) {
    // 15 July 2021 16:24:05 in Berlin, in summer time.
    const double value = chartValue(trtest::localDate(2021, 7, 15, 16, 24, 5));
    struct Case {
        const char* locale;
        const char* days;     // a range of more than 5 days
        const char* hours;    // more than 0.9 days
        const char* minutes;  // less
    };
    // The C locale still orders and spaces the fields, but uses no locale separators or letters.
    // Japanese, Chinese, Korean and Hungarian put the year first, and Korean and Hungarian add
    // their own dots.
    const Case cases[] = {
        {"C", "15 Jul 2021", "15 07 21 16:24", "15 07 16:24:05"},
        {"en_US", "Jul 15, 2021", "07/15/21 16:24", "07/15 16:24:05"},
        {"de_DE", "15. Juli 2021", "15.07.21 16:24", "15.07. 16:24:05"},
        {"ja_JP", "2021年7月15日", "21/07/15 16:24", "07/15 16:24:05"},
        {"zh_CN", "2021年7月15日", "21/07/15 16:24", "07/15 16:24:05"},
        {"ko_KR", "2021년 7월 15일", "21. 07. 15. 16:24", "07. 15. 16:24:05"},
        {"hu_HU", "2021. júl. 15.", "21. 07. 15. 16:24", "07. 15. 16:24:05"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        GraphDateFormatter formatter;
        // 7, 2 and 0.5 days pick one range from each of the three format classes.
        EXPECT_EQ(formatter.stringForValue(value, 7.0).toStdString(), c.days) << c.locale;
        EXPECT_EQ(formatter.stringForValue(value, 2.0).toStdString(), c.hours) << c.locale;
        EXPECT_EQ(formatter.stringForValue(value, 0.5).toStdString(), c.minutes) << c.locale;
    }
}

TEST_F(GraphDateFormatterTest, AnAxisGivesItsRangeAndNoAxisTheShortFormat) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GraphDateFormatter formatter;
    QCustomPlot plot;
    // An axis from 100 to 107 spans 7 days, more than 5, so only the date is shown.
    plot.xAxis->setRange(100.0, 107.0);
    EXPECT_EQ(formatter.stringForValue(0.0, plot.xAxis), "Jan 1, 2001");
    // A 1-day span is above 0.9 but not above 5, so hours and minutes appear; the label is still
    // for value 0.0.
    plot.xAxis->setRange(100.0, 101.0);
    EXPECT_EQ(formatter.stringForValue(0.0, plot.xAxis), "01/01/01 01:00");
    // The reference date itself, in the local zone (one hour east of UTC in winter).
    EXPECT_EQ(formatter.stringForValue(0.0, static_cast<const QCPAxis*>(nullptr)),
              "01/01 01:00:00");
    // No date for a value that is not a number.
    EXPECT_EQ(formatter.stringForValue(NAN, 7.0), "");
}

TEST_F(GraphDateFormatterTest, OnlyAnAttachedDateGivesAValueLabel) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GraphDateFormatter formatter;
    // The event below is built on this same date, so only the type held by the std::any differs
    // between the first two calls.
    const Date date = trtest::localDate(2021, 3, 17, 12, 34, 56);
    auto event = std::make_shared<TRProtocolEvent>(date, 0, 1.0f, 60, std::nullopt,
                                                   TRProtocolEvent::Flags{});
    // The text is the date-only format of the attached date, not a format chosen from the value
    // 1.0.
    EXPECT_EQ(formatter.stringForValue(1.0, std::any(date)), "Mar 17, 2021");
    EXPECT_EQ(formatter.stringForValue(1.0, std::any(event)), "");
    EXPECT_EQ(formatter.stringForValue(1.0, std::any()), "");
}

}  // namespace
