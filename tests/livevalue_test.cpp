/*
 * Exercises LiveValueProperties on its own, with no application or window around it. Three values
 * are derived in a chain: the device's unit and the preferred unit give displayUnit; displayUnit
 * and the online mode give the transformer; the transformer and the device's reading give
 * onlineValueString. The static helpers displayUnitFor and transformerFor are checked directly
 * from tables of inputs. The remaining tests check the formatted text and the declared dependency
 * key paths. They also check the order in which keyPathChanged names each changed property,
 * collected into announced once record() has been called.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <QStringList>
#include <cmath>

#include "DoseRateValueTransformer.h"
#include "DoseValueTransformer.h"
#include "LiveValueProperties.h"
#include "TRDevice.h"

namespace {

// Needs no connected flags: only the reading and its unit feed the derived properties.
class FakeDevice : public TRDevice {
public:
    void read(std::optional<double> value, std::optional<std::string> unit) {
        onlineValue_.set(value);
        onlineUnit_.set(std::move(unit));
    }
};

class LiveValueTest : public ::testing::Test {
protected:
    LiveValueTest() { QLocale::setDefault(QLocale(QStringLiteral("en_US"))); }
    ~LiveValueTest() override { QLocale::setDefault(QLocale::c()); }

    LiveValueProperties live;
    QStringList announced;
    // This is connected only after a test has set up its state, so the setup's own announcements
    // are not recorded.
    void record() {
        QObject::connect(&live, &LiveValueProperties::keyPathChanged,
                         [this](const QString& path) { announced << path; });
    }
};

// A preference of Sv or rem wins; with none, the device's unit is used. Any other unit on either
// side, e.g. preference mSv with device Sv, yields no unit rather than falling back to the other
// side.
TEST_F(LiveValueTest, DisplayUnitPrefersThePreferenceAndAnswersOnlySvOrRem) {
    using U = std::optional<QString>;
    using D = std::optional<std::string>;
    const std::tuple<U, D, U> cases[] = {
        {"Sv", "rem", "Sv"}, {"rem", "Sv", "rem"}, {U(), "rem", "rem"}, {U(), "Sv", "Sv"},
        {U(), D(), U()},     {"mSv", "Sv", U()},   {U(), "mrem", U()},  {"Sv", D(), "Sv"},
    };
    for (const auto& [preferred, device, expected] : cases)
        EXPECT_EQ(LiveValueProperties::displayUnitFor(preferred, device), expected)
            << preferred.value_or("none").toStdString() << " " << device.value_or("none");
}

TEST_F(LiveValueTest, TransformerByModeAndUnit) {
    struct Case {
        std::optional<int> mode;
        std::optional<QString> unit;
        const char* kind;  // "rate", "dose" or "none"
    };
    // Mode 1 gives the rate transformer and mode 2 the dose transformer. Any other mode, and a
    // missing mode or unit, gives none.
    const Case cases[] = {
        {1, "Sv", "rate"},  {2, "rem", "dose"},           {3, "Sv", "none"},
        {0, "Sv", "none"},  {std::nullopt, "Sv", "none"}, {1, std::nullopt, "none"},
        {-1, "rem", "none"}};
    for (const Case& c : cases) {
        auto t = LiveValueProperties::transformerFor(c.mode, c.unit);
        // "other" marks a transformer of neither class, so it fails against every expected kind.
        const char* kind = !t                                                 ? "none"
                           : dynamic_cast<DoseRateValueTransformer*>(t.get()) ? "rate"
                           : dynamic_cast<DoseValueTransformer*>(t.get())     ? "dose"
                                                                              : "other";
        EXPECT_STREQ(kind, c.kind) << c.mode.value_or(-99);
    }
}

TEST_F(LiveValueTest, LiveTextForDeviceUnitAndPreference) {
    auto device = std::make_shared<FakeDevice>();
    struct Case {
        std::optional<int> mode;
        std::optional<QString> preferred;
        bool withDevice;
        std::optional<double> value;
        std::optional<std::string> deviceUnit;
        std::optional<QString> text;
    };
    // Readings are in micro units: 2500000 in dose mode prints as 2.500 Sv. Without a device, the
    // text is "---" if a unit comes from the preference and nothing if there is no unit. NaN keeps
    // the unit: "--- μSv/h".
    const Case cases[] = {
        {1, "Sv", true, 2.2, "rem", QString::fromUtf8("2.200 μSv/h")},
        {1, std::nullopt, true, 2.2, "rem", QString::fromUtf8("220.0 μrem/h")},
        {1, "Sv", false, 2.2, "rem", "---"},
        {1, "Sv", true, std::nullopt, "Sv", "---"},
        {1, "Sv", true, NAN, "Sv", QString::fromUtf8("--- μSv/h")},
        {2, "Sv", true, 2500000, "Sv", "2.500 Sv"},
        {3, "Sv", true, 2.2, "Sv", std::nullopt},
        {1, "mSv", true, 2.2, "Sv", std::nullopt},
        {1, std::nullopt, false, 2.2, "Sv", std::nullopt},
    };
    for (const Case& c : cases) {
        // One device is reused for every case, and its reading is set before setDevice. So
        // setDevice meets a device that already holds the case's values.
        device->read(c.value, c.deviceUnit);
        live.setDevice(c.withDevice ? device : nullptr);
        live.setOnlineMode(c.mode);
        live.setPreferredDisplayUnit(c.preferred);
        EXPECT_EQ(live.onlineValueString(), c.text)
            << c.preferred.value_or("none").toStdString() << " " << c.value.value_or(-1);
    }
}

// Each set lists only direct inputs. The chain reaches onlineValueString from the unit through
// displayValueTransformer.
TEST_F(LiveValueTest, DependenciesAreDeclared) {
    const QSet<QString> unit{"device.onlineUnit", "preferredDisplayUnit"};
    const QSet<QString> transformer{"onlineMode", "displayUnit"};
    const QSet<QString> text{"device.onlineValue", "displayValueTransformer"};
    EXPECT_EQ(LiveValueProperties::keyPathsForValuesAffectingDisplayUnit(), unit);
    EXPECT_EQ(LiveValueProperties::keyPathsForValuesAffectingDisplayValueTransformer(),
              transformer);
    EXPECT_EQ(LiveValueProperties::keyPathsForValuesAffectingOnlineValueString(), text);
}

// A device reading announces the value and its text first, then the unit and everything derived
// from it, so onlineValueString appears twice. Clearing the device announces "device" and all
// three derived properties.
TEST_F(LiveValueTest, AChangeIsAnnouncedForEveryPropertyDerivedFromIt) {
    auto device = std::make_shared<FakeDevice>();
    live.setOnlineMode(1);
    live.setDevice(device);
    device->read(2.2, "rem");
    record();
    const std::pair<std::function<void()>, QStringList> cases[] = {
        {[&] { live.setPreferredDisplayUnit("Sv"); },
         {"preferredDisplayUnit", "displayUnit", "displayValueTransformer", "onlineValueString"}},
        {[&] { live.setOnlineMode(2); },
         {"onlineMode", "displayValueTransformer", "onlineValueString"}},
        {[&] { device->read(3.0, "rem"); },
         {"device.onlineValue", "onlineValueString", "device.onlineUnit", "displayUnit",
          "displayValueTransformer", "onlineValueString"}},
        {[&] { live.setDevice(nullptr); },
         {"device", "displayUnit", "displayValueTransformer", "onlineValueString"}},
    };
    for (const auto& [change, expected] : cases) {
        announced.clear();
        change();
        EXPECT_EQ(announced, expected);
    }
    // The old device is no longer followed.
    announced.clear();
    // The device set before setDevice(nullptr) still changes, yet nothing is announced, because
    // its observation was dropped.
    device->read(4.0, "Sv");
    EXPECT_TRUE(announced.isEmpty());
}

// Listeners on the per-property signals already read the new unit and text when they are called.
TEST_F(LiveValueTest, ANewPreferredUnitReachesAllThreeBeforeTheNextReading) {
    auto device = std::make_shared<FakeDevice>();
    device->read(2.2, "rem");
    live.setDevice(device);
    live.setOnlineMode(1);
    std::optional<QString> unitSeen, textSeen;
    QObject::connect(&live, &LiveValueProperties::displayUnitChanged,
                     [&] { unitSeen = live.displayUnit(); });
    QObject::connect(&live, &LiveValueProperties::onlineValueStringChanged,
                     [&] { textSeen = live.onlineValueString(); });
    live.setPreferredDisplayUnit("Sv");
    EXPECT_EQ(unitSeen, "Sv");
    EXPECT_EQ(textSeen, QString::fromUtf8("2.200 μSv/h"));
}

}  // namespace
