#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Arrivals and removals of USB devices of one vendor and product, in the shape the USB monitor
// needs: a source that reports arrivals and removals, and per device the few steps the monitor
// takes (identify, open, re-enumerate, close, watch for removal). The real source sits on
// libusb-1.0; the emulated dosimeter has one of its own; tests put a fake in its place.
namespace platform::usb {

// The dosimeter's converter.
inline constexpr std::uint16_t kDosimeterVendorID = 0x0403;
inline constexpr std::uint16_t kDosimeterProductID = 0xD678;

// 0 is success; anything else is the platform's own result code, which only goes to the log.
using Status = int;
inline constexpr Status kSuccess = 0;

// While it lives, the source reports the device's removal; releasing it stops that.
class Notification {
public:
    virtual ~Notification() = default;
};

class Device {
public:
    virtual ~Device() = default;
    // A handle naming the device in log messages (bus number and device address).
    virtual std::uint32_t service() const = 0;
    // Stable for one enumeration of the device; a re-enumerated device may get a new one.
    // False when it cannot be had.
    virtual bool entryID(std::uint64_t* out) const = 0;
    // The product name, ASCII, at most 128 bytes; empty when it cannot be read.
    virtual std::string name() const = 0;
    // Bus number in the top byte, then one nibble per hub port from the root.
    virtual Status locationID(std::uint32_t* out) const = 0;
    virtual Status open() = 0;
    // Resets the device. On success the source reports the device as a new arrival afterwards,
    // on the main queue, whether or not the platform itself enumerates it again.
    virtual Status reEnumerate() = 0;
    virtual Status close() = 0;
    // Arms the removal report for this device. A device that has already gone is reported as
    // removed at once (on the main queue), so that no removal is lost between the arrival
    // report and this call.
    virtual Status addInterestNotification(std::unique_ptr<Notification>* out) = 0;
};
using DeviceRef = std::shared_ptr<Device>;

class HotplugSource {
public:
    struct Callbacks {
        std::function<void(const DeviceRef&)> arrival;
        // Only for devices with a live Notification.
        std::function<void(const DeviceRef&)> removal;
    };

    virtual ~HotplugSource() = default;
    // Starts watching. The devices already present are passed to `arrival` before start
    // returns, on the calling thread; every later report comes on the main queue. False when
    // watching cannot be set up at all.
    virtual bool start(Callbacks callbacks) = 0;
    // No callback runs after stop returns when it is called on the main thread.
    virtual void stop() = 0;
};

class LibusbApi;

enum class WatchMode {
    Automatic,  // hotplug events where the platform has them, polling otherwise
    Polling,    // the device list, once a second
};

std::unique_ptr<HotplugSource> makeLibusbHotplugSource(
    std::uint16_t vendorID = kDosimeterVendorID, std::uint16_t productID = kDosimeterProductID,
    WatchMode mode = WatchMode::Automatic, LibusbApi* api = nullptr);  // null: the real library

// The source the USB monitor watches by default: the installed factory's, otherwise libusb's.
std::unique_ptr<HotplugSource> makeDefaultHotplugSource();
// Installs the factory of the default source (nullptr: back to libusb). The emulation selector
// installs the emulated dosimeter's.
using HotplugSourceFactory = std::unique_ptr<HotplugSource> (*)();
void setDefaultHotplugSourceFactory(HotplugSourceFactory factory);

}  // namespace platform::usb
