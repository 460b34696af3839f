/*
 * Drives the realtime preferences window controller against a test defaults store, a device whose
 * unit a test can switch, and a fixed locale. It checks how unit choice, stored thresholds and
 * colours pass between the controls, the stored defaults and the unit strategy objects. Sievert
 * and rem strategies convert between stored and shown values, so a stored 2.2 shows as 2.2 or as
 * 220. The floating-point formatter is tested on its own in several locales, then through the
 * fields, where it reads typed text and drives an error label for refused entries.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "ColorManager.h"
#include "FloatingPointFormatter.h"
#include "RealtimePreferencesWindow.h"
#include "RemUnitStrategy.h"
#include "SvUnitStrategy.h"
#include "TRDevice.h"
#include "TestDefaults.h"

namespace {

// Exposes a setter for the device's protected online unit, so a test can change what the
// controller's device strategy reads.
class FakeDevice : public TRDevice {
public:
    void setOnlineUnit(std::optional<std::string> unit) { onlineUnit_.set(std::move(unit)); }
};

// Sets the default QLocale for its lifetime and restores C on destruction, not the previous
// default, so an inner scope ending leaves C in force.
class LocaleScope {
public:
    explicit LocaleScope(const QString& name) { QLocale::setDefault(QLocale(name)); }
    ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

// The strategy kind is told apart by dynamic type, and a null pointer counts as neither.
bool isSv(const std::shared_ptr<PreferenceUnitStrategy>& s) {
    return dynamic_cast<SvUnitStrategy*>(s.get()) != nullptr;
}
bool isRem(const std::shared_ptr<PreferenceUnitStrategy>& s) {
    return dynamic_cast<RemUnitStrategy*>(s.get()) != nullptr;
}

// Members are built in declaration order, so the store and the English locale exist before the
// controller. The device starts null and is fetched through the lambda at each call, so a test may
// assign it after construction.
class PreferencesTest : public ::testing::Test {
protected:
    TestDefaults store;
    LocaleScope english{"en_US"};
    std::shared_ptr<FakeDevice> device;
    RealtimePreferencesWindow controller{[this] { return device; }};

    QLineEdit* field(const char* name) { return controller.window()->findChild<QLineEdit*>(name); }
    QString label(const char* name) {
        return controller.window()->findChild<QLabel*>(name)->text();
    }
    // Selecting all first makes keyClicks replace the text. editingFinished is emitted by hand
    // because no focus change happens in the test.
    void enter(const char* name, const QString& text) {
        QLineEdit* edit = field(name);
        edit->selectAll();
        QTest::keyClicks(edit, text);
        emit edit->editingFinished();
    }
};

// Tags 1, 2 and 3 choose device, sievert and rem, and tags 0 and 4 change neither the stored unit
// nor the strategy. Tag 1 removes the stored unit, and with the device on rem it gives the rem
// strategy. Choosing tag 2 a second time still yields a new strategy object.
TEST_F(PreferencesTest, UnitChoiceWritesTheDefaultAndReplacesTheStrategy) {
    device = std::make_shared<FakeDevice>();
    device->setOnlineUnit("rem");
    struct Case {
        int tag;
        std::optional<QString> stored;
        bool rem;
    };
    const Case cases[] = {{2, "Sv", false}, {3, "rem", true}, {1, std::nullopt, true},
                          {2, "Sv", false}, {4, "Sv", false}, {0, "Sv", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto before = controller.unitStrategy();
        controller.chooseUnit(c.tag);
        EXPECT_EQ(store->stringForKey(defaults::displayUnit), c.stored);
        EXPECT_EQ(isRem(controller.unitStrategy()), c.rem);
        if (c.tag >= 1 && c.tag <= 3) {
            EXPECT_NE(controller.unitStrategy(), before);
        } else {
            EXPECT_EQ(controller.unitStrategy(), before);
        }
    }
}

// A click on a radio button takes the same path as chooseUnit. The device button removes the
// stored unit, and with no device the strategy falls back to sievert.
TEST_F(PreferencesTest, RadioButtonsShareOneGroupWithTheirTags) {
    // Creates the window and its buttons before they are clicked.
    controller.window();
    controller.remUnitButton()->click();
    EXPECT_EQ(store->stringForKey(defaults::displayUnit), "rem");
    EXPECT_TRUE(isRem(controller.unitStrategy()));
    controller.deviceUnitButton()->click();
    EXPECT_FALSE(store->hasStoredValue(defaults::displayUnit));
    EXPECT_TRUE(isSv(controller.unitStrategy()));  // no device
    EXPECT_FALSE(controller.remUnitButton()->isChecked());
}

// Only the exact text "rem" gives the rem strategy, so "mrem", "Sv" and no unit all give sievert.
TEST_F(PreferencesTest, DeviceStrategyFollowsTheDeviceUnit) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"rem", true}, {"Sv", false}, {std::nullopt, false}, {"mrem", false}};
    EXPECT_TRUE(isSv(controller.deviceStrategy()));  // no device
    device = std::make_shared<FakeDevice>();
    for (const auto& [unit, rem] : cases) {
        device->setOnlineUnit(unit);
        EXPECT_EQ(isRem(controller.deviceStrategy()), rem) << unit.value_or("none");
    }
}

// The stored unit decides which single radio button is checked. An unknown unit such as mSv checks
// none and ends with the rem strategy. No stored unit follows the absent device, which gives
// sievert.
TEST_F(PreferencesTest, LoadingFollowsTheStoredUnitAndSwitchesOnlyTheMatchingButtonOn) {
    struct Case {
        std::optional<QString> stored;
        const char* checked;  // nullptr: none
        bool rem;
    };
    const Case cases[] = {{std::nullopt, "deviceUnitButton", false},
                          {"Sv", "svUnitButton", false},
                          {"rem", "remUnitButton", true},
                          {"mSv", nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("none").toStdString());
        if (c.stored)
            store->setValue(defaults::displayUnit, *c.stored);
        else
            store->removeValue(defaults::displayUnit);
        // A fresh window for each case, so loading reads that case's stored value.
        RealtimePreferencesWindow window([] { return nullptr; });
        window.setDisplayUnit("rem");  // the binding's first call, before the window loads
        QWidget* w = window.window();
        // Despite its name, this holds every radio button, checked or not.
        const auto checked = w->findChildren<QRadioButton*>();
        for (QRadioButton* b : checked)
            EXPECT_EQ(b->isChecked(), c.checked && b->objectName() == c.checked)
                << b->objectName().toStdString();
        EXPECT_EQ(isRem(window.unitStrategy()), c.rem);
    }
}

// The rem strategy shows stored sievert values times 100 and stores typed values divided by 100.
// Stored 2.2 shows as 220, the danger dose of 20 as 2000, and a typed 300 is stored as 3.0.
TEST_F(PreferencesTest, StrategiesConvertBetweenStoredAndShownUnits) {
    store->setValue(defaults::WarningRateValue, 2.2);
    SvUnitStrategy sv;
    RemUnitStrategy rem;
    EXPECT_EQ(sv.warningRateValue(), 2.2);
    EXPECT_EQ(rem.warningRateValue(), 220.0);
    EXPECT_EQ(rem.dangerDoseValue(), 2000.0);
    EXPECT_EQ(sv.rateUnit(), QString::fromUtf8("μSv/h"));
    EXPECT_EQ(rem.rateUnit(), QString::fromUtf8("μrem/h"));
    EXPECT_EQ(rem.doseUnit(), "mrem");
    EXPECT_EQ(sv.doseUnit(), "mSv");

    rem.setDangerRateValue(300.0);
    EXPECT_DOUBLE_EQ(store->doubleForKey(defaults::DangerRateValue), 3.0);
    sv.setDangerRateValue(11.8);
    EXPECT_EQ(store->doubleForKey(defaults::DangerRateValue), 11.8);
    // None through sievert removes the stored value; through rem it stores 0.
    sv.setWarningRateValue(std::nullopt);
    EXPECT_FALSE(store->hasStoredValue(defaults::WarningRateValue));
    // With the stored value removed, the getter reports 2.2 again, the default this store falls
    // back to.
    EXPECT_EQ(sv.warningRateValue(), 2.2);
    rem.setWarningDoseValue(std::nullopt);
    EXPECT_EQ(store->doubleForKey(defaults::WarningDoseValue), 0.0);
    EXPECT_EQ(RemUnitStrategy::outValue(std::nullopt), 0.0);
    // The product is formed in single precision, so it equals the float result rather than exactly
    // 1180.
    EXPECT_EQ(RemUnitStrategy::outValue(11.8), double(11.8f * 100.0f));

    // The base strategy stores and returns values unconverted and has an empty unit text.
    PreferenceUnitStrategy base;
    base.setDangerDoseValue(5.0);
    EXPECT_EQ(base.dangerDoseValue(), 5.0);
    EXPECT_EQ(base.doseUnit(), "");
}

// A single "." or "," is read as the decimal separator, so "1,000" is 1.0, not a thousand. Any
// grouping, whether by separators or by spaces, is refused, and an empty text reads as no value
// with success.
TEST(FloatingPointFormatter, ReadsEitherSeparatorAsTheDecimalOneAndNeverGroups) {
    struct Case {
        const char* text;
        std::optional<double> value;  // -1: refused
    };
    // The same in every locale: one "." or "," is the decimal separator, two are refused.
    const Case cases[] = {
        {"0,001", 0.001},  {"0.001", 0.001},   {"1,5", 1.5},    {"1.5", 1.5},
        {"2.5", 2.5},      {"2,5", 2.5},       {"1,000", 1.0},  {"1.000", 1.0},
        {" 12 ", 12.0},    {"", std::nullopt}, {"1,000.5", -1}, {"1.000,5", -1},
        {"1.000.000", -1}, {"1,000,000", -1},  {"1 000", -1},   {"1\u202f000", -1},
        {"abc", -1},       {"2,5x", -1},       {"nan", -1},     {"inf", -1},
    };
    for (const char* locale : {"C", "en_US", "de_DE", "fr_FR"}) {
        LocaleScope scope(locale);
        FloatingPointFormatter formatter;
        for (const Case& c : cases) {
            // A refused case is marked by the -1 held in its expected optional.
            const bool ok = c.value != -1.0;
            // Starts at -1 so that a refusal, which must leave the value alone, can be seen.
            std::optional<double> value = -1;
            QString why;
            EXPECT_EQ(formatter.getObjectValue(&value, QString::fromUtf8(c.text), &why), ok)
                << locale << " [" << c.text << "]";
            EXPECT_EQ(value, c.value) << locale << " [" << c.text << "]";
            EXPECT_EQ(why, ok ? QString() : QStringLiteral("Invalid number"));
            QString partial = c.text;
            int pos = 0;
            // Every text validates as Acceptable, so typing is never blocked and refusal happens
            // only when the text is read.
            EXPECT_EQ(formatter.validate(partial, pos), QValidator::Acceptable);
        }
    }
}

// Numbers are shown without grouping and with the locale's decimal separator, and each shown text
// reads back to the same double. In de_DE, 2.25 shows as "2,25".
TEST(FloatingPointFormatter, ShowsNumbersThatReadBackAsTheSameValue) {
    struct Case {
        const char* locale;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {"en_US", 1000.0, "1000"},   {"de_DE", 1000.0, "1000"}, {"fr_FR", 1000.0, "1000"},
        {"C", 123456.5, "123456.5"}, {"de_DE", 2.25, "2,25"},   {"en_US", 0.001, "0.001"},
    };
    for (const Case& c : cases) {
        LocaleScope scope(c.locale);
        FloatingPointFormatter formatter;
        const QString text = formatter.stringForObjectValue(c.value);
        EXPECT_EQ(text, c.text) << c.locale;
        std::optional<double> back;
        EXPECT_TRUE(formatter.getObjectValue(&back, text, nullptr)) << c.locale << " " << c.text;
        EXPECT_EQ(back, c.value) << c.locale << " " << c.text;
    }
}

// Under rem the stored 2.2 shows as 220. Entering 300 stores 3.0, which shows as 3 after switching
// to sievert. A refused entry leaves the stored 2.5 in place and shows the error label until a
// readable number is entered.
TEST_F(PreferencesTest, FieldsReadAndWriteThroughTheStrategyAndFollowItsReplacement) {
    controller.showWindow();
    controller.chooseUnit(3);
    EXPECT_EQ(field("warningRateField")->text(), "220");
    EXPECT_EQ(field("dangerDoseField")->text(), "2000");
    EXPECT_EQ(label("warningRateUnitLabel"), QString::fromUtf8("μrem/h"));
    EXPECT_EQ(label("dangerDoseUnitLabel"), "mrem");
    enter("dangerRateField", "300");
    EXPECT_DOUBLE_EQ(store->doubleForKey(defaults::DangerRateValue), 3.0);

    controller.chooseUnit(2);
    EXPECT_EQ(field("dangerRateField")->text(), "3");
    EXPECT_EQ(label("warningRateUnitLabel"), QString::fromUtf8("μSv/h"));
    enter("warningRateField", "2,5");
    EXPECT_EQ(store->doubleForKey(defaults::WarningRateValue), 2.5);

    // A refused text leaves the stored value and says why.
    enter("warningRateField", "two");
    EXPECT_EQ(store->doubleForKey(defaults::WarningRateValue), 2.5);
    auto* error = controller.window()->findChild<QLabel*>("thresholdErrorLabel");
    EXPECT_TRUE(error->isVisibleTo(controller.window()));
    EXPECT_EQ(error->text(), "Invalid number");
    enter("warningRateField", "2.6");
    EXPECT_FALSE(error->isVisibleTo(controller.window()));
    EXPECT_EQ(store->doubleForKey(defaults::WarningRateValue), 2.6);

    // A threshold changed elsewhere shows at once.
    store->setValue(defaults::WarningDoseValue, 12.5);
    // Setting the store directly updates the open field with no action in the window.
    EXPECT_EQ(field("warningDoseField")->text(), "12.5");
}

// The German locale shows a comma, yet both "2.5" and "3,5" are stored as typed.
TEST_F(PreferencesTest, DecimalCommaLocaleShowsAndReadsBothSeparators) {
    LocaleScope german("de_DE");
    controller.showWindow();
    controller.chooseUnit(2);
    EXPECT_EQ(field("warningRateField")->text(), "2,2");
    enter("warningRateField", "2.5");
    EXPECT_EQ(store->doubleForKey(defaults::WarningRateValue), 2.5);
    enter("warningRateField", "3,5");
    EXPECT_EQ(store->doubleForKey(defaults::WarningRateValue), 3.5);
}

// Whichever separator is typed, the value stored is 0.001. After reading, the field is redrawn
// with the locale's own separator, for example "0.001" becomes "0,001" in de_DE.
TEST_F(PreferencesTest, AThousandthTypedWithEitherSeparatorIsStoredAsAThousandth) {
    struct Case {
        const char* locale;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"C", "0,001", "0.001"},     {"en_US", "0,001", "0.001"}, {"en_US", "0.001", "0.001"},
        {"de_DE", "0.001", "0,001"}, {"de_DE", "0,001", "0,001"}, {"fr_FR", "0.001", "0,001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.text);
        LocaleScope scope(c.locale);
        RealtimePreferencesWindow window([] { return nullptr; });
        window.showWindow();
        window.chooseUnit(2);
        auto* edit = window.window()->findChild<QLineEdit*>("warningDoseField");
        edit->selectAll();
        QTest::keyClicks(edit, c.text);
        emit edit->editingFinished();
        EXPECT_EQ(store->doubleForKey(defaults::WarningDoseValue), 0.001);
        EXPECT_EQ(edit->text(), c.shown);
        EXPECT_FALSE(window.window()
                         ->findChild<QLabel*>("thresholdErrorLabel")
                         ->isVisibleTo(window.window()));
    }
}

// The label follows the current text of every field while typing, but storing happens only on
// editingFinished. After "1,000.5" is refused, the stored value stays at its default of 10.0.
TEST_F(PreferencesTest, TheInvalidNumberLineLastsOnlyWhileAFieldHoldsARefusedText) {
    controller.showWindow();
    controller.chooseUnit(2);
    auto* error = controller.window()->findChild<QLabel*>("thresholdErrorLabel");
    const auto shown = [&] { return error->isVisibleTo(controller.window()); };

    // Refused, then mended by typing: the line goes before the field is left.
    enter("warningDoseField", "1,000.5");
    EXPECT_TRUE(shown());
    EXPECT_EQ(store->doubleForKey(defaults::WarningDoseValue), 10.0);
    QTest::keyClick(field("warningDoseField"), Qt::Key_Backspace);
    EXPECT_TRUE(shown());  // "1,000." is no number either
    QTest::keyClick(field("warningDoseField"), Qt::Key_Backspace);
    // Here "1,000" reads as 1.0, so the label goes, but the store keeps 10.0 until the field is
    // left.
    EXPECT_FALSE(shown());                                             // "1,000" is
    EXPECT_EQ(store->doubleForKey(defaults::WarningDoseValue), 10.0);  // until the field is left

    // Two refused fields: the line stays until both hold numbers.
    enter("warningDoseField", "1.000,5");
    enter("dangerDoseField", "x");
    EXPECT_TRUE(shown());
    enter("warningDoseField", "0,5");
    EXPECT_TRUE(shown());
    EXPECT_EQ(store->doubleForKey(defaults::WarningDoseValue), 0.5);

    // Closed with a refused entry and opened afresh: the stored value, no line.
    controller.window()->close();
    controller.showWindow();
    EXPECT_FALSE(shown());
    EXPECT_EQ(field("dangerDoseField")->text(), "20");
    EXPECT_FALSE(field("dangerDoseField")->isModified());
    // Shown again while open, it keeps what is being typed.
    enter("dangerDoseField", "y");
    controller.showWindow();
    EXPECT_TRUE(shown());
    EXPECT_EQ(field("dangerDoseField")->text(), "y");
}

// Tag 1 follows the device. setDisplayUnit stands in for the binding, so the fields switch to rem
// values while the window is open, and on reopening they show sievert values with the device
// button still checked.
TEST_F(PreferencesTest, DeviceUnitTurningRemSwitchesTheFieldsWindowOpenOrClosed) {
    device = std::make_shared<FakeDevice>();
    controller.showWindow();
    controller.chooseUnit(1);
    EXPECT_EQ(field("warningRateField")->text(), "2.2");
    // What the binding to the application's display unit does when the device's unit changes.
    device->setOnlineUnit("rem");
    controller.setDisplayUnit("rem");
    EXPECT_EQ(field("warningRateField")->text(), "220");
    controller.window()->close();
    device->setOnlineUnit("Sv");
    controller.setDisplayUnit("Sv");
    EXPECT_TRUE(isSv(controller.unitStrategy()));
    controller.showWindow();
    EXPECT_EQ(field("warningRateField")->text(), "2.2");
    EXPECT_TRUE(controller.deviceUnitButton()->isChecked());
}

// Font and background colour buttons are hidden when only bar colours are asked for, while the bar
// colour buttons show in both cases.
TEST_F(PreferencesTest, OnlyBarColoursShowWhenAsked) {
    for (bool only : {true, false}) {
        RealtimePreferencesWindow window([] { return nullptr; });
        window.setOnlyShowBarColors(only);
        window.showWindow();
        QWidget* w = window.window();
        EXPECT_EQ(w->findChild<QPushButton*>("warningFontColorButton")->isVisible(), !only);
        EXPECT_EQ(w->findChild<QPushButton*>("dangerBackgroundColorButton")->isVisible(), !only);
        EXPECT_TRUE(w->findChild<QPushButton*>("dangerBarColorButton")->isVisible());
    }
}

// A chosen colour is stored as hex in alpha, red, green, blue order: (10, 20, 30, 40) becomes 28,
// 0a, 14, 1e. The live ColorManager picks up the new colour at once, without a new reading.
TEST_F(PreferencesTest, ColourPanelStoresThroughTheCodecAndClosesWithTheWindow) {
    ColorManager live;
    live.setMode(1);
    live.setValue(1.0);
    controller.showWindow();
    // Closing with no panel open creates none.
    controller.window()->close();
    EXPECT_EQ(controller.colorPanel(), nullptr);
    EXPECT_TRUE(controller.window()->findChildren<QColorDialog*>().isEmpty());

    controller.showWindow();
    controller.window()->findChild<QPushButton*>("normalFontColorButton")->click();
    QColorDialog* panel = controller.colorPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_EQ(panel->currentColor(), QColor(40, 170, 40));
    emit panel->colorSelected(QColor(10, 20, 30, 40));
    EXPECT_EQ(store->value(defaults::NormalFontColor).toString(), "#280a141e");
    // The live display recolours without a new reading.
    EXPECT_EQ(live.fontColor(), QColor(10, 20, 30, 40));

    controller.window()->findChild<QPushButton*>("dangerBarColorButton")->click();
    // A second colour button reuses the same panel instead of opening another.
    EXPECT_EQ(controller.colorPanel(), panel);
    controller.window()->close();
    // Deferred deletions are flushed before the check, after which the panel pointer reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(controller.colorPanel(), nullptr);
}

}  // namespace
