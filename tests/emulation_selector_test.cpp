// The one place that points the device link at the emulated dosimeter: the driver functions and
// the USB monitor's default hotplug source follow the selection, and nothing else chooses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "EmulatedDosimeter.h"
#include "EmulationSelector.h"
#include "FtdiBackend.h"
#include "UsbHotplug.h"
#include "VirtualRuntime.h"
#include "ftd2xx.h"

namespace {

using platform::d2xx::EmulatedDosimeter;

const std::string kVersionLine = "Version 7.03LB07 12345 0040 17.03.21 12:34:56";

class EmulationSelector : public ::testing::Test {
protected:
    void SetUp() override {
        dump = ::testing::TempDir() + "emulation_selector_test.dat";
        std::ofstream(dump) << "v\r\n" << kVersionLine << "\r\n";
    }
    void TearDown() override {
        platform::deselectEmulation();
        unsetenv("TAVONRELIK_EMULATE");
        std::remove(dump.c_str());
    }
    // Whether the default hotplug source reports the emulated converter once started.
    bool busShowsTheEmulator() {
        auto source = platform::usb::makeDefaultHotplugSource();
        std::string arrived;
        platform::usb::HotplugSource::Callbacks callbacks;
        callbacks.arrival = [&](const platform::usb::DeviceRef& d) { arrived = d->name(); };
        callbacks.removal = [](const platform::usb::DeviceRef&) {};
        if (!source->start(callbacks)) return false;
        runtime.drainMain();
        source->stop();
        return arrived == "Emulated dosimeter";
    }

    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    std::string dump;
};

TEST_F(EmulationSelector, TheEnvironmentNamesTheDump) {
    EXPECT_EQ(platform::emulationPathFromEnvironment(), std::nullopt);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", "", 1), 0);
    EXPECT_EQ(platform::emulationPathFromEnvironment(), std::nullopt);
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", dump.c_str(), 1), 0);
    EXPECT_EQ(platform::emulationPathFromEnvironment(), dump);
}

TEST_F(EmulationSelector, NothingIsEmulatedUntilSelected) {
    // The variable alone chooses nothing: only the selector does.
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", dump.c_str(), 1), 0);
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
    EXPECT_NE(dynamic_cast<platform::d2xx::FtdiBackend*>(&platform::d2xx::backend()), nullptr);
    EXPECT_FALSE(platform::selectEmulation(std::nullopt));
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
}

TEST_F(EmulationSelector, ADumpPathPutsTheEmulatorUnderTheDriverAndTheBus) {
    ASSERT_TRUE(platform::selectEmulation(dump));
    auto* emulator = EmulatedDosimeter::active();
    ASSERT_NE(emulator, nullptr);
    EXPECT_EQ(emulator->versionLine(), kVersionLine);
    ASSERT_EQ(FT_SetVIDPID(0x0403, 0xD678), FT_OK);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(busShowsTheEmulator());

    platform::deselectEmulation();
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
    EXPECT_FALSE(busShowsTheEmulator());
}

TEST_F(EmulationSelector, AnUnreadableDumpKeepsTheRealLine) {
    Error error;
    EXPECT_FALSE(platform::selectEmulation(std::string("/nonexistent/dump.dat"), &error));
    EXPECT_EQ(error.localizedDescription(), "Cannot read dump file /nonexistent/dump.dat");
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
}

TEST_F(EmulationSelector, AnEmulatorOfTheCallersOwn) {
    auto emulator = EmulatedDosimeter::fromDumpText("v\r\n" + kVersionLine + "\r\n");
    ASSERT_TRUE(emulator);
    platform::selectEmulator(*emulator);
    EXPECT_EQ(EmulatedDosimeter::active(), emulator.get());
    EXPECT_TRUE(busShowsTheEmulator());
}

}  // namespace
