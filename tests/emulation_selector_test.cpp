// The one place that points the device link at the emulated dosimeter: the driver functions and
// the USB monitor's default hotplug source follow the selection, and nothing else chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "EmulatedDosimeter.h"
#include "EmulationSelector.h"
#include "FtdiBackend.h"
#include "UsbHotplug.h"
#include "VirtualRuntime.h"
#include "ftd2xx.h"

namespace {

using platform::d2xx::EmulatedDosimeter;

// The reply the dump gives to the "v" command; the selected emulator must report it back
// unchanged.
const std::string kVersionLine = "Version 7.03LB07 12345 0040 17.03.21 12:34:56";

class EmulationSelector : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh dump holding a "v" command and its version line, each ended by
        // CRLF.
        dump = ::testing::TempDir() + "emulation_selector_test.dat";
        std::ofstream(dump) << "v\r\n" << kVersionLine << "\r\n";
    }
    void TearDown() override {
        // Clears the selection and every emulation variable, so no test inherits an emulator or
        // settings from the one before.
        platform::deselectEmulation();
        unsetenv("TAVONRELIK_EMULATE");
        for (const char* name : kSettings) unsetenv(name);
        std::remove(dump.c_str());
    }
    // The settings variables read by emulationSettingsFromEnvironment; TearDown unsets each of
    // them.
    static constexpr const char* kSettings[] = {
        "TAVONRELIK_EMULATE_CLOCK_OFFSET", "TAVONRELIK_EMULATE_UNPLUG",
        "TAVONRELIK_EMULATE_SILENT_FROM", "TAVONRELIK_EMULATE_NOISE_FROM"};
    // Whether the default hotplug source reports the emulated converter once started.
    bool busShowsTheEmulator() {
        // A new source on each call, so the result reflects the selection at that moment.
        auto source = platform::usb::makeDefaultHotplugSource();
        std::string arrived;
        platform::usb::HotplugSource::Callbacks callbacks;
        callbacks.arrival = [&](const platform::usb::DeviceRef& d) { arrived = d->name(); };
        callbacks.removal = [](const platform::usb::DeviceRef&) {};
        if (!source->start(callbacks)) return false;
        // Runs the virtual runtime's pending main-queue work before stop, so an arrival queued
        // there reaches the callback.
        runtime.drainMain();
        source->stop();
        // If nothing arrived, arrived stays empty and the check is false.
        return arrived == "Emulated dosimeter";
    }

    trtest::VirtualRuntime runtime;
    // Declared after runtime, so it is constructed after it and destroyed before it; this runtime
    // stays installed for the whole test.
    trtest::ScopedRuntime installed{runtime};
    std::string dump;
};

TEST_F(EmulationSelector, TheEnvironmentNamesTheDump) {
    EXPECT_EQ(platform::emulationPathFromEnvironment(), std::nullopt);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", "", 1), 0);
    // An empty value counts the same as an unset one.
    EXPECT_EQ(platform::emulationPathFromEnvironment(), std::nullopt);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", dump.c_str(), 1), 0);
    EXPECT_EQ(platform::emulationPathFromEnvironment(), dump);
}

TEST_F(EmulationSelector, NothingIsEmulatedUntilSelected) {
    // The variable alone chooses nothing: only the selector does.
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", dump.c_str(), 1), 0);
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
    // Setting the variable leaves the driver functions on the FTDI backend.
    EXPECT_NE(dynamic_cast<platform::d2xx::FtdiBackend*>(&platform::d2xx::backend()), nullptr);
    // Given no path, selectEmulation reports false and activates nothing.
    EXPECT_FALSE(platform::selectEmulation(std::nullopt));
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
}

TEST_F(EmulationSelector, ADumpPathPutsTheEmulatorUnderTheDriverAndTheBus) {
    ASSERT_TRUE(platform::selectEmulation(dump));
    auto* emulator = EmulatedDosimeter::active();
    ASSERT_NE(emulator, nullptr);
    EXPECT_EQ(emulator->versionLine(), kVersionLine);
    // The device list is built for these IDs; with the emulator selected, it finds exactly one
    // device.
    ASSERT_EQ(FT_SetVIDPID(0x0403, 0xD678), FT_OK);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(busShowsTheEmulator());

    platform::deselectEmulation();
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
    // After deselection, the default hotplug source no longer reports the emulator.
    EXPECT_FALSE(busShowsTheEmulator());
}

TEST_F(EmulationSelector, AnUnreadableDumpKeepsTheRealLine) {
    Error error;
    EXPECT_FALSE(platform::selectEmulation(std::string("/nonexistent/dump.dat"), &error));
    // The error names the path that could not be read.
    EXPECT_EQ(error.localizedDescription(), "Cannot read dump file /nonexistent/dump.dat");
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
}

TEST_F(EmulationSelector, ClockAndFaultsComeFromTheEnvironment) {
    using namespace std::chrono;
    struct Row {
        const char* name;
        const char* value;
        std::function<void(const platform::EmulationSettings&)> check;
    };
    const Row rows[] = {
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "91", [](auto& s) { EXPECT_EQ(s.clockOffset, 91s); }},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "+91", [](auto& s) { EXPECT_EQ(s.clockOffset, 91s); }},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "-91", [](auto& s) { EXPECT_EQ(s.clockOffset, -91s); }},
        {"TAVONRELIK_EMULATE_UNPLUG", "b+1.5",
         [](auto& s) {
             EXPECT_EQ(s.unplugAfterCommand, 'b');
             EXPECT_EQ(s.unplugDelay, 1500ms);
         }},
        {"TAVONRELIK_EMULATE_UNPLUG", "P",
         [](auto& s) {
             EXPECT_EQ(s.unplugAfterCommand, 'P');
             EXPECT_EQ(s.unplugDelay, 0s);
         }},
        {"TAVONRELIK_EMULATE_UNPLUG", "v+2", [](auto& s) { EXPECT_EQ(s.unplugDelay, 2s); }},
        {"TAVONRELIK_EMULATE_SILENT_FROM", "t",
         [](auto& s) { EXPECT_EQ(s.silentFromCommand, 't'); }},
        {"TAVONRELIK_EMULATE_NOISE_FROM", "b", [](auto& s) { EXPECT_EQ(s.noiseFromCommand, 'b'); }},
        // Empty: as if unset.
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "", [](auto& s) { EXPECT_FALSE(s.any()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        // Each row sets only its own variable and unsets it at the end of the loop, so one row's
        // setting never reaches the next.
        ASSERT_EQ(setenv(row.name, row.value, 1), 0);
        Error error;
        auto settings = platform::emulationSettingsFromEnvironment(&error);
        ASSERT_TRUE(settings) << error.localizedDescription();
        row.check(*settings);
        unsetenv(row.name);
    }
    // With every variable unset, parsing still succeeds and any() is false.
    auto none = platform::emulationSettingsFromEnvironment();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->any());
}

TEST_F(EmulationSelector, MalformedSettingsAreRefusedWithWhatTheyTake) {
    struct Row {
        const char* name;
        const char* value;
        const char* takes;  // the end of the message
    };
    const Row rows[] = {
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "91s", "whole seconds, such as 91 or -91"},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "1.5", "whole seconds, such as 91 or -91"},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "+-91", "whole seconds, such as 91 or -91"},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", " 91", "whole seconds, such as 91 or -91"},
        {"TAVONRELIK_EMULATE_CLOCK_OFFSET", "99999999999", "at most 3153600000 either way"},
        {"TAVONRELIK_EMULATE_UNPLUG", "B+1",
         "the command C, one of the commands X P v c h s b t R D"},
        {"TAVONRELIK_EMULATE_UNPLUG", "b+", "such as b+1.5"},
        {"TAVONRELIK_EMULATE_UNPLUG", "b-1", "such as b+1.5"},
        {"TAVONRELIK_EMULATE_UNPLUG", "b+1e3", "such as b+1.5"},
        {"TAVONRELIK_EMULATE_UNPLUG", "b+1.2.3", "such as b+1.5"},
        {"TAVONRELIK_EMULATE_UNPLUG", "b+90000", "S seconds (0 to 86400)"},
        {"TAVONRELIK_EMULATE_UNPLUG", "1.5", "such as b+1.5"},
        {"TAVONRELIK_EMULATE_SILENT_FROM", "vb", "one of the commands X P v c h s b t R D"},
        {"TAVONRELIK_EMULATE_NOISE_FROM", "q", "one of the commands X P v c h s b t R D"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        ASSERT_EQ(setenv(row.name, row.value, 1), 0);
        Error error;
        EXPECT_FALSE(platform::emulationSettingsFromEnvironment(&error));
        const std::string message = error.localizedDescription();
        // rfind at position 0 returns 0 only when the message starts with the given prefix.
        EXPECT_EQ(message.rfind(std::string(row.name) + " is \"" + row.value + "\": it takes ", 0),
                  0u)
            << message;
        // The rest of the message must contain the row's description of what the variable takes.
        EXPECT_NE(message.find(row.takes), std::string::npos) << message;

        // The selection refuses it too and keeps the real line.
        Error selection;
        // Selection reads the same variables and fails with the same message, without activating
        // an emulator.
        EXPECT_FALSE(platform::selectEmulation(dump, &selection));
        EXPECT_EQ(selection.localizedDescription(), message);
        EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
        unsetenv(row.name);
    }
}

TEST_F(EmulationSelector, TheSelectedEmulatorTakesTheSettings) {
    using namespace std::chrono;
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE_CLOCK_OFFSET", "-91", 1), 0);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE_UNPLUG", "b+1.5", 1), 0);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE_SILENT_FROM", "t", 1), 0);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE_NOISE_FROM", "c", 1), 0);
    ASSERT_TRUE(platform::selectEmulation(dump));
    auto* emulator = EmulatedDosimeter::active();
    ASSERT_NE(emulator, nullptr);

    // The virtual clock starts on a whole second; the device is less than a second ahead of
    // the offset.
    const std::time_t now = system_clock::to_time_t(runtime.now());
    std::tm local{};
    localtime_r(&now, &local);
    const local_seconds localNow(seconds(now + local.tm_gmtoff));
    // Worked example: if the virtual time is 12:00:00 UTC and the local offset is +3600 s,
    // localNow is 13:00:00. The expected device clock is then 13:00:00 + 1 s - 91 s = 12:58:30
    // local.
    EXPECT_EQ(emulator->deviceClock(), localNow + 1s - 91s);

    const auto& faults = emulator->faults();
    EXPECT_EQ(faults.unplugAfterCommand, 'b');
    // The unplug delay from the environment becomes unplugDelayAfterCommand. Occurrence 1, the
    // baud rate and the empty noiseUntil are the values the emulator ends up with, since the
    // environment sets none of them.
    EXPECT_EQ(faults.unplugDelayAfterCommand, 1500ms);
    EXPECT_EQ(faults.silentFromCommand, 't');
    EXPECT_EQ(faults.silentFromOccurrence, 1);
    EXPECT_EQ(faults.noiseFromCommand, 'c');
    EXPECT_EQ(faults.noiseAtHostBaud, 460800u);
    EXPECT_FALSE(faults.noiseUntil);
}

TEST_F(EmulationSelector, AnEmulatorOfTheCallersOwn) {
    // Builds the emulator from the same text as the dump file, with no file involved.
    auto emulator = EmulatedDosimeter::fromDumpText("v\r\n" + kVersionLine + "\r\n");
    ASSERT_TRUE(emulator);
    platform::selectEmulator(*emulator);
    // The active emulator is the caller's own object, at the same address.
    EXPECT_EQ(EmulatedDosimeter::active(), emulator.get());
    EXPECT_TRUE(busShowsTheEmulator());
}

}  // namespace
