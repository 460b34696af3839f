#include "EmulationSelector.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "EmulatedDosimeter.h"
#include "Log.h"
#include "UsbHotplug.h"
#include "UsbHotplugEmulated.h"
#include "ftd2xx.h"

namespace platform {

namespace {

std::mutex selectionMutex;
// Kept until deselected: device threads and timers may still reach the driver at exit.
std::unique_ptr<d2xx::EmulatedDosimeter>* made = new std::unique_ptr<d2xx::EmulatedDosimeter>;

void install(d2xx::EmulatedDosimeter& emulator) {
    d2xx::setBackend(&emulator);
    usb::setDefaultHotplugSourceFactory(usb::makeEmulatedHotplugSource);
}

}  // namespace

std::optional<std::string> emulationPathFromEnvironment() {
    const char* path = std::getenv("TAVONRELIK_EMULATE");
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

bool selectEmulation(const std::optional<std::string>& dumpPath, Error* error) {
    if (!dumpPath) return false;
    Error failure;
    auto emulator = d2xx::EmulatedDosimeter::fromFile(*dumpPath, &failure);
    if (!emulator) {
        TRLogError("Emulated dosimeter: %s; using the real serial line",
                   failure.localizedDescription().c_str());
        setError(error, failure);
        return false;
    }
    std::lock_guard lock(selectionMutex);
    install(*emulator);
    *made = std::move(emulator);
    TRLogInfo("Serial line: emulated dosimeter answering from %s", dumpPath->c_str());
    return true;
}

void selectEmulator(d2xx::EmulatedDosimeter& emulator) {
    std::lock_guard lock(selectionMutex);
    install(emulator);
}

void deselectEmulation() {
    std::lock_guard lock(selectionMutex);
    d2xx::setBackend(nullptr);
    usb::setDefaultHotplugSourceFactory(nullptr);
    made->reset();
}

}  // namespace platform
