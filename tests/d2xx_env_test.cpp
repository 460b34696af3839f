/*
 * Checks, in a program of its own, that setting TAVONRELIK_EMULATE to a dump file before any
 * driver call makes an emulator built from that file the default backend behind the FT_ functions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "EmulatedDosimeter.h"
#include "ftd2xx.h"

// Its own program: the default backend is chosen once, at the first driver call.
TEST(D2xxEnvironment, EmulateVariableInstallsTheEmulatorAsTheDefaultBackend) {
    const std::string path = ::testing::TempDir() + "d2xx_env_test.dat";
    std::ofstream(path) << "v\r\nVersion 7.03LB07 12345 0040 17.03.21 12:34:56\r\n";
    ASSERT_EQ(setenv("TAVONRELIK_EMULATE", path.c_str(), 1), 0);

    auto* emulator = platform::d2xx::EmulatedDosimeter::active();
    ASSERT_NE(emulator, nullptr);
    EXPECT_EQ(emulator->versionLine(), "Version 7.03LB07 12345 0040 17.03.21 12:34:56");
    // Without the ids set, the emulator lists nothing.
    ASSERT_EQ(FT_SetVIDPID(0x0403, 0xD678), FT_OK);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    std::remove(path.c_str());
}
