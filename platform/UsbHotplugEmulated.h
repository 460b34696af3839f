#pragma once

#include <memory>

#include "UsbHotplug.h"

// Part of the emulator library; the emulation selector installs it as the default source.
namespace platform::usb {

// Reports the emulated converter's arrival once, on the main queue after start, and its removal
// when the emulator is unplugged.
std::unique_ptr<HotplugSource> makeEmulatedHotplugSource();

}  // namespace platform::usb
