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

double chartValue(const Date& date) {
    return (duration<double>(date.time_since_epoch()).count() - 978307200.0) / 86400.0;
}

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
    const Case cases[] = {
        {QLocale::English, QLocale::UnitedStates, 7.0, "Mar 17, 2021"},
        {QLocale::English, QLocale::UnitedStates, 5.0, "03/17/21 12:34"},
        {QLocale::English, QLocale::UnitedStates, 2.0, "03/17/21 12:34"},
        {QLocale::English, QLocale::UnitedStates, 0.9, "03/17 12:34:56"},
        {QLocale::English, QLocale::UnitedStates, 0.5, "03/17 12:34:56"},
        {QLocale::English, QLocale::UnitedStates, NAN, "03/17 12:34:56"},
        {QLocale::German, QLocale::Germany, 7.0, "17. März 2021"},
        {QLocale::German, QLocale::Germany, 5.0, "17.03.21 12:34"},
        {QLocale::German, QLocale::Germany, 0.9, "17.03 12:34:56"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(c.language, c.territory));
        GraphDateFormatter formatter;
        EXPECT_EQ(formatter.stringForValue(value, c.range).toStdString(), c.text)
            << QLocale().name().toStdString() << " " << c.range;
    }
}

TEST_F(GraphDateFormatterTest, AnAxisGivesItsRangeAndNoAxisTheShortFormat) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GraphDateFormatter formatter;
    QCustomPlot plot;
    plot.xAxis->setRange(100.0, 107.0);
    EXPECT_EQ(formatter.stringForValue(0.0, plot.xAxis), "Jan 1, 2001");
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
    const Date date = trtest::localDate(2021, 3, 17, 12, 34, 56);
    auto event = std::make_shared<TRProtocolEvent>(date, 0, 1.0f, 60, std::nullopt,
                                                   TRProtocolEvent::Flags{});
    EXPECT_EQ(formatter.stringForValue(1.0, std::any(date)), "Mar 17, 2021");
    EXPECT_EQ(formatter.stringForValue(1.0, std::any(event)), "");
    EXPECT_EQ(formatter.stringForValue(1.0, std::any()), "");
}

}  // namespace
