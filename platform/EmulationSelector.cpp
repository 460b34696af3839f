/*
 * Turns the emulation variables into EmulationSettings and makes an emulated dosimeter the serial
 * driver's backend and hotplug source. emulationSettingsFromEnvironment parses and range-checks
 * each variable. selectEmulation then loads the dump, applies the settings and installs the
 * emulator under selectionMutex, keeping it in made. selectEmulator installs an emulator that the
 * caller keeps. deselectEmulation clears both hooks and releases what made holds.
 */
#include "EmulationSelector.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "EmulatedDosimeter.h"
#include "Log.h"
#include "UsbHotplug.h"
#include "UsbHotplugEmulated.h"
#include "ftd2xx.h"

namespace platform {

namespace {

// Serialises installing and removing, so that the backend, the hotplug factory and the owned
// emulator change together.
std::mutex selectionMutex;
// Kept until deselected: device threads and timers may still reach the driver at exit.
std::unique_ptr<d2xx::EmulatedDosimeter>* made = new std::unique_ptr<d2xx::EmulatedDosimeter>;

// Both hooks are set together: driver calls reach the emulator, and a hotplug source made
// afterwards by the default factory reports the emulated converter.
void install(d2xx::EmulatedDosimeter& emulator) {
    d2xx::setBackend(&emulator);
    usb::setDefaultHotplugSourceFactory(usb::makeEmulatedHotplugSource);
}

constexpr const char* kClockOffset = "TAVONRELIK_EMULATE_CLOCK_OFFSET";
constexpr const char* kUnplug = "TAVONRELIK_EMULATE_UNPLUG";
constexpr const char* kSilentFrom = "TAVONRELIK_EMULATE_SILENT_FROM";
constexpr const char* kNoiseFrom = "TAVONRELIK_EMULATE_NOISE_FROM";
// The command bytes a variable may name; the error texts spell them out too.
constexpr const char* kCommands = "XPvchsbtRD";
// A hundred years either way: the device's clock has two digits for the year.
constexpr long long kLongestClockOffset = 100LL * 365 * 24 * 3600;
constexpr double kLongestDelay = 24 * 3600;
// The noise is what a host at the reader's own rate hears of a device at another one.
constexpr std::uint32_t kNoiseHostBaud = 460800;

Error malformed(const char* variable, const std::string& value, const std::string& takes) {
    return Error("TREmulatedDosimeter", 3,
                 std::string(variable) + " is \"" + value + "\": it takes " + takes);
}

// An empty variable counts as unset, as TAVONRELIK_EMULATE does.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool isCommand(char c) {
    return c != '\0' && std::strchr(kCommands, c) != nullptr;
}

// Whole seconds with an optional sign.
std::optional<long long> wholeSeconds(const std::string& text) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    // from_chars takes a leading '-' but not '+', so '+' is skipped here, and a '-' after a
    // skipped '+' is refused: "+91" gives 91, "-91" gives -91, "+-91" gives none.
    if (begin != end && *begin == '+') ++begin;
    if (begin != end && *begin == '-' && begin != text.c_str()) return std::nullopt;
    long long value = 0;
    auto [rest, ec] = std::from_chars(begin, end, value);
    // Trailing text fails: "91s" gives none.
    if (ec != std::errc() || rest != end) return std::nullopt;
    return value;
}

// A plain decimal number of seconds, 0 or more: digits with at most one point.
std::optional<double> decimalSeconds(const std::string& text) {
    // Refuses signs, exponents, text without a digit and a second point. So "1e3", "-1", "." and
    // "1.2.3" give none, while "1.5" gives 1.5.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find_first_of("0123456789") == std::string::npos || text.find('.') != text.rfind('.'))
        return std::nullopt;
    double value = 0;
    auto [rest, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || rest != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string describe(const EmulationSettings& settings) {
    std::string text;
    // Joins the parts with commas, e.g. clock offset 91 s, unplug 1.5 s after "b".
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (settings.clockOffset)
        add("clock offset " + std::to_string(settings.clockOffset->count()) + " s");
    if (settings.unplugAfterCommand) {
        char delay[32];
        // %g drops trailing zeros: 1.5 s prints as "1.5" and 0 as "0".
        std::snprintf(delay, sizeof delay, "%g",
                      std::chrono::duration<double>(settings.unplugDelay).count());
        add(std::string("unplug ") + delay + " s after \"" + *settings.unplugAfterCommand + "\"");
    }
    if (settings.silentFromCommand)
        add(std::string("silent from \"") + *settings.silentFromCommand + "\"");
    if (settings.noiseFromCommand)
        add(std::string("noise from \"") + *settings.noiseFromCommand + "\"");
    return text;
}

void apply(d2xx::EmulatedDosimeter& emulator, const EmulationSettings& settings) {
    // The clock offset is set directly. The faults go through updateFaults, so they change under
    // the emulator's lock.
    if (settings.clockOffset) emulator.setDeviceClockOffset(*settings.clockOffset);
    emulator.updateFaults([&](d2xx::EmulatorFaults& faults) {
        if (settings.unplugAfterCommand) {
            faults.unplugAfterCommand = settings.unplugAfterCommand;
            faults.unplugDelayAfterCommand = settings.unplugDelay;
        }
        if (settings.silentFromCommand) {
            faults.silentFromCommand = settings.silentFromCommand;
            faults.silentFromOccurrence = 1;
        }
        if (settings.noiseFromCommand) {
            // The noise is heard only while the host listens at 460800 baud.
            faults.noiseAtHostBaud = kNoiseHostBaud;
            faults.noiseFromCommand = settings.noiseFromCommand;
        }
    });
}

}  // namespace

std::optional<std::string> emulationPathFromEnvironment() {
    const char* path = std::getenv("TAVONRELIK_EMULATE");
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

std::optional<EmulationSettings> emulationSettingsFromEnvironment(Error* error) {
    EmulationSettings settings;
    std::string commandTakes = "one of the commands";
    // Builds "one of the commands X P v c h s b t R D" for the error texts.
    for (const char* c = kCommands; *c; ++c) commandTakes += std::string(" ") + *c;

    if (auto value = variable(kClockOffset)) {
        auto seconds = wholeSeconds(*value);
        if (!seconds || *seconds > kLongestClockOffset || *seconds < -kLongestClockOffset) {
            setError(error, malformed(kClockOffset, *value,
                                      "whole seconds, such as 91 or -91, at most " +
                                          std::to_string(kLongestClockOffset) + " either way"));
            return std::nullopt;
        }
        settings.clockOffset = std::chrono::seconds(*seconds);
    }

    if (auto value = variable(kUnplug)) {
        // A lone command byte means no delay. Anything longer must be the command, '+' and a
        // decimal: "b+1.5" gives 1.5 s, while "b1" and "b+" give none.
        std::optional<double> delay = 0.0;
        if (value->size() > 1)
            delay = (*value)[1] == '+' ? decimalSeconds(value->substr(2)) : std::nullopt;
        if (!isCommand((*value)[0]) || !delay || *delay > kLongestDelay) {
            setError(error, malformed(kUnplug, *value,
                                      "C or C+S, such as b+1.5: the device is unplugged S seconds "
                                      "(0 to 86400) after it first gets the command C, " +
                                          commandTakes));
            return std::nullopt;
        }
        settings.unplugAfterCommand = (*value)[0];
        settings.unplugDelay = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*delay));
    }

    // Each of the two variables takes exactly one command byte and stores it through a member
    // pointer into its field.
    for (auto [name, field] : {std::pair{kSilentFrom, &EmulationSettings::silentFromCommand},
                               std::pair{kNoiseFrom, &EmulationSettings::noiseFromCommand}}) {
        auto value = variable(name);
        if (!value) continue;
        if (value->size() != 1 || !isCommand((*value)[0])) {
            setError(error, malformed(name, *value, commandTakes));
            return std::nullopt;
        }
        settings.*field = (*value)[0];
    }
    return settings;
}

bool selectEmulation(const std::optional<std::string>& dumpPath, Error* error) {
    if (!dumpPath) return false;
    Error failure;
    // Settings are parsed first. When they fail, fromFile is not called, the emulator stays null,
    // and the settings error is the one logged and returned.
    std::optional<EmulationSettings> settings = emulationSettingsFromEnvironment(&failure);
    std::unique_ptr<d2xx::EmulatedDosimeter> emulator;
    if (settings) emulator = d2xx::EmulatedDosimeter::fromFile(*dumpPath, &failure);
    if (!emulator) {
        TRLogError("Emulated dosimeter: %s; using the real serial line",
                   failure.localizedDescription().c_str());
        setError(error, failure);
        return false;
    }
    // Applied before install, so the clock and faults are in place before any driver call can
    // reach the emulator.
    apply(*emulator, *settings);
    std::lock_guard lock(selectionMutex);
    install(*emulator);
    *made = std::move(emulator);
    TRLogInfo("Serial line: emulated dosimeter answering from %s", dumpPath->c_str());
    if (settings->any()) TRLogInfo("Emulated dosimeter: %s", describe(*settings).c_str());
    return true;
}

void selectEmulator(d2xx::EmulatedDosimeter& emulator) {
    std::lock_guard lock(selectionMutex);
    // made is left as it is; the caller keeps ownership.
    install(emulator);
}

void deselectEmulation() {
    std::lock_guard lock(selectionMutex);
    // The backend is cleared before the emulator is released, so the driver no longer points at it
    // when it is destroyed.
    d2xx::setBackend(nullptr);
    usb::setDefaultHotplugSourceFactory(nullptr);
    made->reset();
}

}  // namespace platform
