/*
 * Tests a file-backed settings store. Defaults registered from defaults::readerDefaults answer
 * reads only where nothing is stored. Stored values persist to a new store opened at the same
 * path. Observers fire for their own key on set and remove. Colours round-trip through a text
 * encoding. gtest builds a new fixture for each test, so each test gets a fresh temporary
 * directory and an empty file.
 */
#include "UserDefaults.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The settings file lives inside the per-test temporary directory, so no test sees another
    // test's stored values.
    QString path() const { return dir.filePath("settings.conf"); }
};

TEST_F(UserDefaultsTest, FirstLaunchReadsEveryRegisteredDefaultAndNoDisplayUnit) {
    UserDefaults store(path());
    store.registerDefaults(defaults::readerDefaults(QColor(236, 236, 236)));
    EXPECT_EQ(store.integerForKey(defaults::OnlineMode), 1);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::DangerDoseValue), 20.0);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::DangerRateValue), 11.8);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::WarningDoseValue), 10.0);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::WarningRateValue), 2.2);
    const std::pair<QString, QColor> colours[] = {
        {defaults::NormalFontColor, QColor(40, 170, 40)},
        {defaults::NormalBackgroundColor, QColor(236, 236, 236)},
        {defaults::NormalBarColor, QColor(40, 170, 40)},
        {defaults::WarningFontColor, QColor(238, 188, 8)},
        {defaults::WarningBackgroundColor, QColor(236, 236, 236)},
        {defaults::WarningBarColor, QColor(238, 188, 8)},
        {defaults::DangerFontColor, QColor(255, 255, 255)},
        {defaults::DangerBackgroundColor, QColor(220, 0, 21)},
        {defaults::DangerBarColor, QColor(220, 0, 21)},
    };
    for (const auto& [key, colour] : colours)
        EXPECT_EQ(store.colorForKey(key), colour) << key.toStdString();
    // displayUnit has no registered default, so hasValue stays false until something sets it; the
    // 14 entries counted next are the one integer, four doubles and nine colours checked above.
    EXPECT_FALSE(store.hasValue(defaults::displayUnit));
    EXPECT_EQ(defaults::readerDefaults(Qt::white).size(), 14u);
}

TEST_F(UserDefaultsTest, StoredValuesSurviveRegistrationAndANewStore) {
    {
        // This store is destroyed at the end of the block, before the second store opens the same
        // file, so the reads below must come from what was written out.
        UserDefaults store(path());
        store.setValue(defaults::WarningRateValue, 3.5);
        store.setColor(defaults::DangerBarColor, QColor(1, 2, 3, 128));
    }
    UserDefaults store(path());
    store.registerDefaults(defaults::readerDefaults(Qt::white));
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::WarningRateValue), 3.5);
    EXPECT_EQ(store.colorForKey(defaults::DangerBarColor), QColor(1, 2, 3, 128));
    // Once the stored 3.5 is removed, the registered default 2.2 shows again, so registration sits
    // beneath stored values rather than overwriting them.
    store.removeValue(defaults::WarningRateValue);
    EXPECT_DOUBLE_EQ(store.doubleForKey(defaults::WarningRateValue), 2.2);
}

TEST_F(UserDefaultsTest, ObserversHearTheirKeyOnlyOnSetAndRemove) {
    UserDefaults store(path());
    QObject context;
    int unitChanges = 0;
    store.observe(defaults::displayUnit, &context, [&] { ++unitChanges; });
    store.setValue(defaults::displayUnit, "rem");
    // A set on another key is not counted, while the remove is, which gives the total of 2.
    store.setValue(defaults::OnlineMode, 2);
    store.removeValue(defaults::displayUnit);
    EXPECT_EQ(unitChanges, 2);
    EXPECT_FALSE(store.stringForKey(defaults::displayUnit).has_value());
}

TEST(ColorCodec, RoundTripsWithAlphaAndRefusesGarbage) {
    const QColor colours[] = {QColor(0, 0, 0, 0), QColor(255, 255, 255), QColor(12, 34, 56, 78)};
    for (const QColor& c : colours)
        EXPECT_EQ(UserDefaults::decodeColor(UserDefaults::encodeColor(c)), c);
    // The encoding is # then alpha, red, green and blue as two hex digits each: 255 gives ff, 40
    // gives 28, 170 gives aa.
    EXPECT_EQ(UserDefaults::encodeColor(QColor(40, 170, 40)), "#ff28aa28");
    // Both unparseable text and an empty QVariant decode to an invalid QColor rather than a
    // default colour.
    EXPECT_FALSE(UserDefaults::decodeColor(QVariant("not a colour")).isValid());
    EXPECT_FALSE(UserDefaults::decodeColor(QVariant()).isValid());
}

}  // namespace
