#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "UsbHotplug.h"

class USBMonitor;

// The monitor's delegate. Neither call says which device came or went.
class USBMonitorDegelate {
public:
    virtual ~USBMonitorDegelate() = default;
    // A device has arrived and been recorded.
    virtual void monitorFoundNewDevice(USBMonitor* monitor) = 0;
    // A recorded device has gone.
    virtual void monitorRemovedDevice(USBMonitor* monitor) = 0;
};

// Watches the bus for the dosimeter's converter and tells the delegate when one arrives and
// when one goes. Created on the main thread; every callback runs there.
class USBMonitor {
public:
    // The platform's message that a service has gone.
    static constexpr std::uint32_t kMessageServiceIsTerminated = 0xE0000010;

    // One per recorded device.
    struct USBDeviceInternal {
        std::string name;
        std::uint32_t locationID = 0;
        // Releasing it stops the device's removal report.
        std::unique_ptr<platform::usb::Notification> notification;
    };

    // Already watching when it returns; null when watching cannot be set up. Devices plugged
    // in at creation are reset and come back later as ordinary arrivals.
    static std::unique_ptr<USBMonitor> create();
    static std::unique_ptr<USBMonitor> create(std::unique_ptr<platform::usb::HotplugSource> source);
    ~USBMonitor();
    USBMonitor(const USBMonitor&) = delete;
    USBMonitor& operator=(const USBMonitor&) = delete;

    void deviceAdded(const platform::usb::DeviceRef& service);
    void deviceNotificationForService(const platform::usb::DeviceRef& service,
                                      std::uint32_t messageType);

    // Not kept alive by the monitor.
    std::weak_ptr<USBMonitorDegelate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<USBMonitorDegelate> delegate) {
        delegate_ = std::move(delegate);
    }

    const std::map<std::uint64_t, USBDeviceInternal>& devicesByID() const { return devicesByID_; }
    // True only while creation handles the devices already present.
    bool resetOnDetect() const { return resetOnDetect_; }

private:
    explicit USBMonitor(std::unique_ptr<platform::usb::HotplugSource> source);
    void resetPresentDevice(platform::usb::Device& service, std::uint64_t key);

    std::unique_ptr<platform::usb::HotplugSource> source_;
    std::map<std::uint64_t, USBDeviceInternal> devicesByID_;
    bool resetOnDetect_ = false;
    std::weak_ptr<USBMonitorDegelate> delegate_;
};
