// What the application includes of the device link: TRUSBDevice.h alone must not bring in the
// serial driver's types. Were they visible, the names below would be ambiguous and this file
// would not compile.
#include <gtest/gtest.h>

#include "TRUSBDevice.h"

namespace {

struct DWORD {};
struct FT_HANDLE {};
struct FT_STATUS {};

}  // namespace

TEST(UsbDevicePublicHeader, LeavesTheDriverTypesOut) {
    EXPECT_EQ(sizeof(DWORD) + sizeof(FT_HANDLE) + sizeof(FT_STATUS), 3u);
    std::shared_ptr<TRUSBDevice> (*create)() = &TRUSBDevice::init;
    EXPECT_TRUE(create);
}
