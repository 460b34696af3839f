/*
 * Tests how ColorManager turns a reading into font, background and bar colours against thresholds
 * read from the defaults store. The static functions are checked case by case against the
 * threshold rules, the precision of the stored thresholds and missing or unreadable defaults. A
 * ColorManager instance is then checked for the colours it publishes, the background view it
 * paints, recolouring when a default changes, and recolouring on the main thread when changes come
 * from another thread. Each test gets a fresh TestDefaults, so thresholds set in one test never
 * leak into the next.
 */
#include "ColorManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <cmath>
#include <thread>

#include "TestDefaults.h"

namespace {

// The expected colours that every assertion compares against. They must match the colours the
// registered defaults yield, so they change together with those defaults.
const QColor normalFont(40, 170, 40), warningFont(238, 188, 8), dangerFont(255, 255, 255);
const QColor windowBackground(236, 236, 236), dangerBackground(220, 0, 21);

enum Level { Normal, Warning, Danger };

// Maps a level to the font colour the test expects, so the case tables can name levels instead of
// colours.
QColor fontOf(Level level) {
    return level == Normal ? normalFont : level == Warning ? warningFont : dangerFont;
}

class ColorManagerTest : public ::testing::Test {
protected:
    // Constructed with the window background the tests expect for the non-danger background; each
    // test writes its own thresholds through it.
    TestDefaults store{windowBackground};
};

// Warning is strictly above the warning threshold and below the danger threshold, and danger is
// strictly above the danger threshold. A value equal to either threshold stays Normal: 2.5 and
// 12.0 in rate mode, 10000 and 20000 in dose mode.
TEST_F(ColorManagerTest, ClassifiesStrictlyBetweenAndAboveTheThresholds) {
    store->setValue(defaults::WarningRateValue, 2.5);
    store->setValue(defaults::DangerRateValue, 12.0);
    store->setValue(defaults::WarningDoseValue, 10);
    store->setValue(defaults::DangerDoseValue, 20);
    struct Case {
        std::int64_t mode;
        double value;
        Level level;
    };
    // Mode 1 compares against the rate thresholds. Dose thresholds are scaled by 1000 (10 becomes
    // 10000), and modes 0, 3 and -5 behave like mode 2. Negative and NaN readings fall to Normal,
    // and 2.75 is Normal in dose mode because dose thresholds apply.
    const Case cases[] = {
        {1, 0.0, Normal},    {1, 2.5, Normal},   {1, 2.75, Warning},   {1, 12.0, Normal},
        {1, 12.5, Danger},   {1, -1.0, Normal},  {1, NAN, Normal},     {2, 10000, Normal},
        {2, 10001, Warning}, {2, 20000, Normal}, {2, 20001, Danger},   {2, 2.75, Normal},
        {0, 10001, Warning}, {3, 20001, Danger}, {-5, 10001, Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        EXPECT_EQ(ColorManager::fontColorForValue(c.value, c.mode), fontOf(c.level));
        EXPECT_EQ(ColorManager::backgroundColorForValue(c.value, c.mode),
                  c.level == Danger ? dangerBackground : windowBackground);
    }
}

// Uses the registered default thresholds, so the expected levels depend on how those defaults are
// rounded when stored.
TEST_F(ColorManagerTest, ThresholdsAreReadAsThirtyTwoBitFloats) {
    // The registered danger rate 11.8 reads as 11.800000190734863: 11.8 itself is below it.
    EXPECT_EQ(ColorManager::fontColorForValue(11.8, 1), warningFont);
    // A double made from the float 11.8f equals the stored threshold exactly and, not being
    // strictly above it, stays Normal.
    EXPECT_EQ(ColorManager::fontColorForValue(double(11.8f), 1), normalFont);
    // 11.8000002 lies just above the float-rounded threshold, so the reading is danger.
    EXPECT_EQ(ColorManager::fontColorForValue(11.8000002, 1), dangerFont);
    // The warning rate 2.2 reads as 2.2000000476837158.
    EXPECT_EQ(ColorManager::fontColorForValue(2.2, 1), normalFont);
    // 2.2000001 is above the float-rounded 2.2 but below the danger threshold, so the reading is a
    // warning.
    EXPECT_EQ(ColorManager::fontColorForValue(2.2000001, 1), warningFont);
}

// With the warning threshold at or above the danger threshold, the warning band is empty. 8.0 is
// above danger, and 13.0 is above both yet still danger.
TEST_F(ColorManagerTest, WarningNeverShowsWhenItIsNotBelowDanger) {
    store->setValue(defaults::WarningRateValue, 12.0);
    store->setValue(defaults::DangerRateValue, 5.0);
    EXPECT_EQ(ColorManager::fontColorForValue(4.0, 1), normalFont);
    EXPECT_EQ(ColorManager::fontColorForValue(8.0, 1), dangerFont);
    EXPECT_EQ(ColorManager::fontColorForValue(13.0, 1), dangerFont);
}

// The bar colour ignores the online mode (set to dose here) and classifies the rate against the
// rate thresholds. Below warning it is the normal font colour, in the warning band the configured
// bar colour, and above danger the danger background. NaN counts as normal.
TEST_F(ColorManagerTest, BarColourUsesTheRateThresholdsOnly) {
    const QColor bar(1, 2, 3, 200);
    store->setColor(defaults::WarningBarColor, bar);
    store->setValue(defaults::OnlineMode, 2);
    const std::pair<double, QColor> cases[] = {
        {2.2, normalFont}, {3.0, bar}, {11.8, bar}, {12.0, dangerBackground}, {NAN, normalFont},
    };
    for (const auto& [rate, colour] : cases)
        EXPECT_EQ(ColorManager::barColorForValue(rate), colour);
    // Every use reads the defaults anew.
    store->setValue(defaults::DangerRateValue, 2.5);
    // With danger lowered to 2.5, the same 3.0 that was a warning before is now danger.
    EXPECT_EQ(ColorManager::barColorForValue(3.0), dangerBackground);
}

// A null registered warning rate is read as 0, so 0.1 with danger at 5 is a warning. A colour
// default that cannot be parsed yields an invalid QColor rather than a fallback.
TEST_F(ColorManagerTest, MissingThresholdReadsAsZeroAndUnreadableColourAsNone) {
    store->registerDefaults({{defaults::WarningRateValue, QVariant()}});
    store->setValue(defaults::DangerRateValue, 5.0);
    EXPECT_EQ(ColorManager::fontColorForValue(0.1, 1), warningFont);
    store->setValue(defaults::WarningFontColor, "no colour");
    EXPECT_FALSE(ColorManager::fontColorForValue(0.1, 1).isValid());
}

// The instance publishes its colours through fontColor() and backgroundColor(). It also writes the
// background into the view's Window palette role and turns on auto-fill, so the view actually
// paints it.
TEST_F(ColorManagerTest, PublishesColoursAndPaintsTheBackgroundView) {
    ColorManager manager;
    QWidget view;
    manager.setBackgroundView(&view);
    manager.setMode(1);
    EXPECT_EQ(manager.fontColor(), normalFont);
    manager.setValue(20.0);
    EXPECT_EQ(manager.fontColor(), dangerFont);
    EXPECT_EQ(manager.backgroundColor(), dangerBackground);
    EXPECT_EQ(view.palette().color(QPalette::Window), dangerBackground);
    EXPECT_TRUE(view.autoFillBackground());
    // No reading: the font colour of 0 on the window's own background.
    manager.setValue(std::nullopt);
    EXPECT_EQ(manager.fontColor(), normalFont);
    EXPECT_EQ(manager.backgroundColor(), QApplication::palette().color(QPalette::Window));
    // Dose mode: 20 µSv is far below the dose thresholds.
    manager.setValue(20.0);
    // Changing the mode alone recolours the stored reading, without a new setValue.
    manager.setMode(2);
    EXPECT_EQ(manager.fontColor(), normalFont);
}

// A changed font colour default and a changed threshold both take effect on the stored reading,
// without calling setValue again.
TEST_F(ColorManagerTest, ADefaultsChangeRecoloursWithoutANewReading) {
    ColorManager manager;
    manager.setMode(1);
    manager.setValue(5.0);
    EXPECT_EQ(manager.fontColor(), warningFont);
    store->setColor(defaults::WarningFontColor, QColor(0, 0, 255));
    EXPECT_EQ(manager.fontColor(), QColor(0, 0, 255));
    store->setValue(defaults::DangerRateValue, 4.0);
    EXPECT_EQ(manager.fontColor(), dangerFont);
}

// Each change made on another thread queues one recolour on the main thread. The two readings and
// the defaults change give three, and none runs before the main thread processes events.
TEST_F(ColorManagerTest, ChangesFromOtherThreadsRecolourOnTheMainThreadWithTheLatestValue) {
    ColorManager manager;
    manager.setMode(1);
    manager.setValue(1.0);
    int runs = 0;
    QObject::connect(&manager, &ColorManager::fontColorChanged, [&] {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        ++runs;
    });
    std::thread other([&] {
        manager.setValue(5.0);
        manager.setValue(50.0);
        store->setValue(defaults::NormalFontColor, UserDefaults::encodeColor(Qt::black));
    });
    other.join();
    EXPECT_EQ(runs, 0);
    // The value itself is stored at once on the calling thread; only the recolouring waits for the
    // main thread.
    EXPECT_EQ(manager.value(), 50.0);
    QCoreApplication::processEvents();
    // Queued runs are not merged, and each reads the value of when it runs.
    EXPECT_EQ(runs, 3);
    // The final colour is danger, not the black normal font just set, because every queued run
    // reads the latest value, 50.
    EXPECT_EQ(manager.fontColor(), dangerFont);
}

}  // namespace
