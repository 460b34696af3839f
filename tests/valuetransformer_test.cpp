/*
 * Checks that the dose and dose-rate transformers turn a value into text, using the prefix, scale
 * factor and fraction digits chosen by the unit setting. Each case runs in a dot-decimal locale
 * and in a comma-decimal locale. The tests also check the format strings, factor and digit count
 * that each transformer reports.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>

#include "DoseRateValueTransformer.h"
#include "DoseValueTransformer.h"

namespace {

// Each transformer takes the locale that is current when it is made.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) { QLocale::setDefault(QLocale(QString(name))); }
    // Resets to the C locale rather than to whatever was default before, so later tests always
    // start from C.
    ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

struct Case {
    bool rate;
    std::optional<QString> unit;
    std::optional<double> value;
    const char* english;
    const char* german;
};

// Units are passed as optional strings; std::nullopt stands for no unit setting at all.
const std::optional<QString> Sv = QStringLiteral("Sv"), rem = QStringLiteral("rem");

// Input values are in microsievert. Above 1000 the text moves to the milli prefix, and above a
// million to the base unit, so exactly 1000 stays μSv/h while 1000.001 becomes 1.000 mSv/h. Rem
// multiplies by 100 first, so 12.5 becomes 1250 μrem, shown as 1.25 mrem. No unit, or an unknown
// one such as mSv, behaves as rem. A missing value gives a bare ---, while NaN keeps its unit.
const Case cases[] = {
    {true, Sv, 2.2, "2.200 μSv/h", "2,200 μSv/h"},
    {true, rem, 2.2, "220.0 μrem/h", "220,0 μrem/h"},
    {true, Sv, 1500, "1.500 mSv/h", "1,500 mSv/h"},
    {false, Sv, 2500000, "2.500 Sv", "2,500 Sv"},
    {true, Sv, 1000, "1,000.000 μSv/h", "1.000,000 μSv/h"},
    {true, Sv, 1000000, "1,000.000 mSv/h", "1.000,000 mSv/h"},
    {true, Sv, 1000.001, "1.000 mSv/h", "1,000 mSv/h"},
    {true, Sv, std::nullopt, "---", "---"},
    {true, Sv, NAN, "--- μSv/h", "--- μSv/h"},
    {false, Sv, 0.12, "0.120 μSv", "0,120 μSv"},
    {false, rem, 12.5, "1.25 mrem", "1,25 mrem"},
    {false, rem, 123456.789, "12.346 rem", "12,346 rem"},
    {true, std::nullopt, 0.3, "30.0 μrem/h", "30,0 μrem/h"},
    {true, QStringLiteral("mSv"), 0.3, "30.0 μrem/h", "30,0 μrem/h"},
    {true, Sv, -2.5, "-2.500 μSv/h", "-2,500 μSv/h"},
    {false, rem, 0.0, "0.0 μrem", "0,0 μrem"},
};

QString transform(const Case& c) {
    if (c.rate) return DoseRateValueTransformer(c.unit).transformedValue(c.value);
    return DoseValueTransformer(c.unit).transformedValue(c.value);
}

TEST(ValueTransformer, TextsInAnEnglishAndADecimalCommaLocale) {
    for (const char* locale : {"en_US", "de_DE"}) {
        LocaleScope scope(locale);
        for (const Case& c : cases) {
            // German swaps the roles of the grouping and decimal separators, so it needs its own
            // expected text.
            const char* expected = std::string(locale) == "en_US" ? c.english : c.german;
            EXPECT_EQ(transform(c).toStdString(), expected)
                << locale << " " << (c.rate ? "rate " : "dose ")
                << c.unit.value_or("none").toStdString() << " " << c.value.value_or(-1);
        }
    }
}

TEST(ValueTransformer, SettingsByUnit) {
    // none is built with no unit and reports the rem settings: a factor of 100 and one minimum
    // fraction digit, against three for sievert.
    const DoseRateValueTransformer sievert(Sv), none;
    EXPECT_EQ(sievert.microFormat(), QString::fromUtf8("%@ \u03BCSv/h"));
    EXPECT_EQ(sievert.valueFactor(), 1.0f);
    EXPECT_EQ(sievert.numberFormatter().minimumFractionDigits, 3);
    EXPECT_EQ(none.singleFormat(), "%@ rem/h");
    EXPECT_EQ(none.valueFactor(), 100.0f);
    EXPECT_EQ(none.numberFormatter().minimumFractionDigits, 1);
    EXPECT_EQ(DoseValueTransformer(Sv).milliFormat(), "%@ mSv");
    // The micro prefix is the Greek letter mu, U+03BC, not the look-alike micro sign U+00B5.
    EXPECT_FALSE(sievert.microFormat().contains(QChar(0x00B5)));
}

}  // namespace
