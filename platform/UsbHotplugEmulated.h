#pragma once

#include <memory>

#include "UsbHotplug.h"

// Built only together with the serial driver layer, which holds the emulated dosimeter.
namespace platform::usb {

// Whether the serial driver answers from the emulated dosimeter: TAVONRELIK_EMULATE names a
// readable dump file, or an emulator is installed as the driver backend.
bool emulationSelected();

// Reports the emulated converter's arrival once, on the main queue after start, and its removal
// when the emulator is unplugged.
std::unique_ptr<HotplugSource> makeEmulatedHotplugSource();

}  // namespace platform::usb
