// The online mode: readings published as the device's online value, the restart after three
// reads without a reading, the stop, and the parser of the reading lines.
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "DeviceOnlineOutputValueTransformer.h"
#include "Localization.h"
#include "UsbDeviceTestSupport.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;
using platform::d2xx::EmulatorFaults;

namespace {

// The single-precision readings the transformer gives for the emulator's lines.
const double kRate = static_cast<double>(0.12f);             // "0,12 uSv"
const double kRemDose = 150.0 * static_cast<double>(0.01f);  // "150,00 urem"

class Online : public trtest::UsbDeviceTest {
public:
    int stops = 0;

    void connectSample() { UsbDeviceTest::connectSample("fw7.03-hw-statc.dat"); }
    void stop() {
        device->stopOnlineMode([this] { ++stops; });
    }
    void stopAndWait() {
        stop();
        EXPECT_FALSE(device->onlineValue().get());
        ASSERT_TRUE(runUntil([&] { return stops == 1; }));
        settle();
    }
    int count(const std::string& text, char byte) const {
        return static_cast<int>(std::count(text.begin(), text.end(), byte));
    }
    int trafficCount(const std::string& entry) const {
        auto lines = traffic();
        return static_cast<int>(std::count(lines.begin(), lines.end(), entry));
    }
};

TEST_F(Online, RateModePublishesReadingsInSievert) {
    connectSample();
    emulator->setOnlineReadings({"Sv", {0.12, 2.5}, {1.5}});
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get() == kRate; }));
    EXPECT_TRUE(device->onlineMode().get());
    EXPECT_EQ(device->onlineUnit().get(), "Sv");
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get() == 2.5; }));
    EXPECT_EQ(emulator->onlineMode(), 'R');
    EXPECT_EQ(trafficCount("R\n"), 1);
    // The loop logs none of the readings.
    EXPECT_FALSE(logged("0,12 uSv\r\n"));

    stopAndWait();
    EXPECT_FALSE(device->onlineValue().get());
    EXPECT_TRUE(device->onlineMode().get());  // nothing clears it
    EXPECT_EQ(device->onlineUnit().get(), "Sv");
    EXPECT_FALSE(link().cancelOnline());
    EXPECT_EQ(emulator->commands().back(), "X");
    EXPECT_FALSE(emulator->onlineMode());
    EXPECT_EQ(trafficCount("X\n"), 1);  // the stop's "X" is not logged
}

TEST_F(Online, DoseModeInRemIsConvertedToSievert) {
    connectSample();
    emulator->setOnlineReadings({"rem", {0.12}, {1.5}});
    device->startDoseMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    EXPECT_EQ(device->onlineValue().get(), kRemDose);
    EXPECT_EQ(device->onlineUnit().get(), "rem");
    EXPECT_EQ(emulator->onlineMode(), 'D');
    EXPECT_EQ(trafficCount("D\n"), 1);
    stopAndWait();
}

TEST_F(Online, ThreeReadsWithoutAReadingRestartTheMode) {
    connectSample();
    emulator->faults().silentFromCommand = 'R';
    auto started = runtime.now();
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return count(emulator->written(), 'R') == 2; }));
    // Three time-outs of 2.4 s and the 0.3 s before the restart.
    EXPECT_GE(runtime.now() - started, 7500ms);
    EXPECT_FALSE(device->onlineMode().get());
    stopAndWait();
    EXPECT_EQ(trafficCount("R\n"), count(emulator->written(), 'R'));
    int written = count(emulator->written(), 'R');
    runtime.runMainFor(20s);
    settle();
    EXPECT_EQ(count(emulator->written(), 'R'), written);
}

// The live display must go blank at once and stay blank: the value is cleared on the calling
// thread, again after the loop has ended (readings it posted before are overwritten), and once
// more after "X", just before the handler.
TEST_F(Online, AStopClearsTheValueThreeTimes) {
    connectSample();
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));

    std::vector<std::pair<platform::TimePoint, bool>> changes;  // time, has a value
    auto observation = device->onlineValue().observe(
        [&] { changes.emplace_back(runtime.now(), device->onlineValue().get().has_value()); });
    auto xWritten = std::make_shared<std::atomic<platform::TimePoint>>();
    backend->after = [this, xWritten](Call call, std::uint8_t byte) {
        if (call == Call::Write && byte == 'X') xWritten->store(runtime.now());
    };
    std::size_t changesAtHandler = 0;
    platform::TimePoint handlerTime;
    device->stopOnlineMode([&] {
        changesAtHandler = changes.size();
        handlerTime = runtime.now();
    });
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].second);
    ASSERT_TRUE(runUntil([&] { return changesAtHandler != 0; }));
    settle();

    // Readings the loop posted before it saw the request may still land, but only before the
    // second clear.
    std::vector<std::size_t> clears;
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (!changes[i].second) clears.push_back(i);
    ASSERT_EQ(clears.size(), 3u);
    EXPECT_EQ(clears[2], clears[1] + 1);
    EXPECT_EQ(clears[2], changes.size() - 1);
    EXPECT_EQ(changesAtHandler, changes.size());
    EXPECT_EQ(handlerTime, changes.back().first);
    EXPECT_GE(changes.back().first - xWritten->load(), 2000ms);  // 0.5 s, purge, 1.5 s
}

TEST_F(Online, AStopDuringTheLoopEndsItForGood) {
    connectSample();
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    stopAndWait();
    EXPECT_FALSE(device->onlineValue().get());
    EXPECT_FALSE(link().cancelOnline());
    std::string written = emulator->written();
    EXPECT_EQ(written.back(), 'X');
    runtime.runMainFor(10s);
    settle();
    EXPECT_EQ(emulator->written(), written);
    EXPECT_FALSE(device->onlineValue().get());
}

TEST_F(Online, AStopWithNoLoopNeitherHangsNorLeavesTheRequestSet) {
    connectSample();
    auto started = runtime.now();
    stopAndWait();
    EXPECT_LT(runtime.now() - started, 5s);
    EXPECT_FALSE(link().cancelOnline());
    // Reads work again: the mode starts and delivers.
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get() == kRate; }));
    stops = 0;
    stopAndWait();
}

TEST_F(Online, AStopWithTwoFailuresCountedSchedulesNoRestart) {
    connectSample();
    emulator->faults().silentFromCommand = 'R';
    // Each silent read polls 24 times; stop during the third read.
    auto polls = std::make_shared<std::atomic<int>>(-1);
    backend->after = [this, polls](Call call, std::uint8_t byte) {
        if (call == Call::Write && byte == 'R' && *polls < 0) *polls = 0;
        if (call == Call::GetQueueStatus && *polls >= 0 && ++*polls == 49) stop();
    };
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return stops == 1; }));
    settle();
    runtime.runMainFor(20s);
    settle();
    EXPECT_EQ(count(emulator->written(), 'R'), 1);
    EXPECT_FALSE(link().cancelOnline());
    EXPECT_EQ(stops, 1);
}

TEST_F(Online, ARestartOnAGoneDeviceFails) {
    connectSample();
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    emulator->unplug();
    ASSERT_TRUE(runUntil([&] { return device->failed().get(); }));
    settle();
    EXPECT_EQ(device->error().get(), L("errors.device.connection.description"));
    EXPECT_FALSE(device->busy().get());
}

TEST(OnlineTransformer, Readings) {
    struct Row {
        std::optional<std::string> line;
        std::optional<double> value;
        std::optional<std::string> unit;
    };
    for (const Row& row : {
             Row{"0,12uSv", 0.11999999731779099, "Sv"},
             Row{"1,5 mSv", 1500, "Sv"},
             Row{"2,5Sv", 2500000, "Sv"},
             Row{"5,0 urem", 0.04999999888241291, "rem"},
             Row{"10,0mrem", 99.99999776482582, "rem"},
             Row{"0,12 USv", 0.12, "Sv"},
             Row{"0,12 sv", 119999.99731779099, "Sv"},
             Row{"12 uSv", std::nullopt, std::nullopt},
             Row{", uSv", 0, "Sv"},
             Row{", USv", std::nullopt, "Sv"},
             Row{"1,0 urem 2,0 uSv\r\n", 2.0, "Sv"},
             Row{"2,0 uSv 1,0 urem\r\n", 2.0, "Sv"},
             Row{"1,0 uSv 3,0 uSv", 3.0, "Sv"},
             Row{"", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(row.line.value_or("(none)"));
        DeviceOnlineOutputValueTransformer transformer;
        EXPECT_EQ(transformer.transformedValue(row.line), row.value);
        EXPECT_EQ(transformer.unit(), row.unit);
    }
}

// A desktop toolkit sets the user's locale at start-up; the readings' decimal comma must not
// depend on it.
// Machines often have no such locale installed; one is built into a temporary folder then.
bool useCommaLocale() {
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return true;
    auto dir = std::filesystem::temp_directory_path() / "tr-online-test-locales";
    auto made = dir / "de_DE.UTF-8";
    if (!std::filesystem::exists(made / "LC_NUMERIC")) {
        std::filesystem::create_directories(dir);
        std::string command = "localedef -i de_DE -f UTF-8 '" + made.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return false;
    }
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(OnlineTransformer, ReadsTheSameUnderACommaLocale) {
    std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    if (!useCommaLocale()) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
    DeviceOnlineOutputValueTransformer transformer;
    auto value = transformer.transformedValue(std::string("0,12 uSv\r\n"));
    auto unscaled = transformer.transformedValue(std::string("0,12 USv"));
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(value, 0.11999999731779099);
    EXPECT_EQ(unscaled, 0.12);
}

TEST(OnlineTransformer, NoLineAnswersZeroAndKeepsTheUnit) {
    DeviceOnlineOutputValueTransformer transformer;
    transformer.transformedValue(std::string("5,0 urem"));
    EXPECT_EQ(transformer.transformedValue(std::nullopt), 0.0);
    EXPECT_EQ(transformer.unit(), "rem");
}

}  // namespace
