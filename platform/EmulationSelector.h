#pragma once

// The one place where the device link is pointed at the emulated dosimeter instead of the real
// converter. The serial driver layer and the hotplug layer know nothing of the emulator: the
// application (or a test) calls selectEmulation once at start-up, before it creates the USB
// monitor or a device, and from then on the driver calls go to the emulator and the monitor's
// default hotplug source reports the emulated converter.
//
//     selectEmulation(emulationPathFromEnvironment());   // TAVONRELIK_EMULATE, if set
//     selectEmulation(std::string("samples/fw7.03-hw-statc.dat"));   // e.g. from --emulate
//
// The emulated device's clock and faults come from the environment too, so that a session
// without hardware can show what a test scripts (README.md, "Trying it without a dosimeter"):
//
//   TAVONRELIK_EMULATE_CLOCK_OFFSET  whole seconds, signed: the device clock runs this far from
//                                    the computer's ("91", "-91")
//   TAVONRELIK_EMULATE_UNPLUG        "C" or "C+S": the device is unplugged S seconds (a decimal
//                                    number, 0 when left out) after it first receives the
//                                    command byte C ("b+1.5": 1.5 s into the protocol)
//   TAVONRELIK_EMULATE_SILENT_FROM   "C": the device answers nothing from its first C on
//   TAVONRELIK_EMULATE_NOISE_FROM    "C": from its first C on, the line carries bytes without a
//                                    line end (a device at another baud rate) that ESC does not
//                                    stop
//
// C is one of the commands the device knows: X P v c h s b t R D.
#include <chrono>
#include <optional>
#include <string>

#include "Error.h"

namespace platform::d2xx {
class EmulatedDosimeter;
}

namespace platform {

// The dump file named by TAVONRELIK_EMULATE; none when the variable is unset or empty.
std::optional<std::string> emulationPathFromEnvironment();

// The clock and faults of the variables above; an unset or empty variable changes nothing.
struct EmulationSettings {
    std::optional<std::chrono::seconds> clockOffset;
    std::optional<char> unplugAfterCommand;
    std::chrono::nanoseconds unplugDelay{0};
    std::optional<char> silentFromCommand;
    std::optional<char> noiseFromCommand;

    bool any() const {
        return clockOffset || unplugAfterCommand || silentFromCommand || noiseFromCommand;
    }
};

// The settings in the environment; none, with `error` saying which variable holds what it does
// not take and what it takes, when one is malformed.
std::optional<EmulationSettings> emulationSettingsFromEnvironment(Error* error = nullptr);

// With a dump path: an emulated dosimeter serving that dump, with the clock and faults of the
// environment, becomes the serial driver's backend, and the USB monitor's default hotplug source
// reports it (its arrival once the monitor starts, its removal when it is unplugged). The
// emulator lives until deselectEmulation or the end of the process. A dump that cannot be read
// or a malformed setting leaves the real line and bus in place, is logged and fills `error`.
// Without a path nothing changes. Answers whether the emulation is on.
bool selectEmulation(const std::optional<std::string>& dumpPath, Error* error = nullptr);

// The same with an emulator that the caller keeps, for tests that script it.
void selectEmulator(d2xx::EmulatedDosimeter& emulator);

// Back to the real line and bus; an emulator made by selectEmulation is released.
void deselectEmulation();

}  // namespace platform
