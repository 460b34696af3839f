#pragma once

// The one place where the device link is pointed at the emulated dosimeter instead of the real
// converter. The serial driver layer and the hotplug layer know nothing of the emulator: the
// application (or a test) calls selectEmulation once at start-up, before it creates the USB
// monitor or a device, and from then on the driver calls go to the emulator and the monitor's
// default hotplug source reports the emulated converter.
//
//     selectEmulation(emulationPathFromEnvironment());   // TAVONRELIK_EMULATE, if set
//     selectEmulation(std::string("samples/fw7.03-hw-statc.dat"));   // e.g. from --emulate
#include <optional>
#include <string>

#include "Error.h"

namespace platform::d2xx {
class EmulatedDosimeter;
}

namespace platform {

// The dump file named by TAVONRELIK_EMULATE; none when the variable is unset or empty.
std::optional<std::string> emulationPathFromEnvironment();

// With a dump path: an emulated dosimeter serving that dump becomes the serial driver's backend,
// and the USB monitor's default hotplug source reports it (its arrival once the monitor starts,
// its removal when it is unplugged). The emulator lives until deselectEmulation or the end of
// the process. A dump that cannot be read leaves the real line and bus in place, is logged and
// fills `error`. Without a path nothing changes. Answers whether the emulation is on.
bool selectEmulation(const std::optional<std::string>& dumpPath, Error* error = nullptr);

// The same with an emulator that the caller keeps, for tests that script it.
void selectEmulator(d2xx::EmulatedDosimeter& emulator);

// Back to the real line and bus; an emulator made by selectEmulation is released.
void deselectEmulation();

}  // namespace platform
