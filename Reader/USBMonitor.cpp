#include "USBMonitor.h"

#include "Log.h"

using platform::usb::Device;
using platform::usb::DeviceRef;
using platform::usb::HotplugSource;
using platform::usb::kSuccess;
using platform::usb::Status;

namespace {
unsigned hex(Status status) {
    return static_cast<unsigned>(status);
}
unsigned long long number(std::uint64_t key) {
    return static_cast<unsigned long long>(key);
}
}  // namespace

std::unique_ptr<USBMonitor> USBMonitor::create() {
    return create(platform::usb::makeDefaultHotplugSource());
}

std::unique_ptr<USBMonitor> USBMonitor::create(std::unique_ptr<HotplugSource> source) {
    if (!source) return nullptr;
    std::unique_ptr<USBMonitor> monitor(new USBMonitor(std::move(source)));
    USBMonitor* self = monitor.get();
    // The source hands over the devices already present before start returns, so the flag
    // covers exactly them; everything later arrives through the main queue.
    self->resetOnDetect_ = true;
    bool watching = self->source_->start(HotplugSource::Callbacks{
        [self](const DeviceRef& service) { self->deviceAdded(service); },
        [self](const DeviceRef& service) {
            self->deviceNotificationForService(service, kMessageServiceIsTerminated);
        }});
    self->resetOnDetect_ = false;
    if (!watching) return nullptr;
    return monitor;
}

USBMonitor::USBMonitor(std::unique_ptr<HotplugSource> source) : source_(std::move(source)) {}

// Stopping first: no report may reach a monitor that is half taken down.
USBMonitor::~USBMonitor() {
    source_->stop();
}

void USBMonitor::deviceAdded(const DeviceRef& service) {
    TRLogInfo("Device added with service: %X", service->service());
    std::uint64_t key = 0;
    if (!service->entryID(&key)) {
        TRLogError("could not get entry ID");
        return;
    }
    USBDeviceInternal record;
    record.name = service->name();
    Status status = service->locationID(&record.locationID);
    if (status != kSuccess) {
        TRLogWarn("GetLocationID returned 0x%08x.", hex(status));
        return;
    }
    if (resetOnDetect_) {
        resetPresentDevice(*service, key);
        return;
    }
    status = service->addInterestNotification(&record.notification);
    // Recorded and reported all the same: the device works, it only cannot report its removal.
    if (status != kSuccess)
        TRLogWarn("IOServiceAddInterestNotification returned 0x%08x.", hex(status));
    devicesByID_.insert_or_assign(key, std::move(record));
    if (auto delegate = delegate_.lock()) delegate->monitorFoundNewDevice(this);
}

// A device found at start is neither recorded nor reported: the reset makes it arrive again,
// and that arrival is reported like any other.
void USBMonitor::resetPresentDevice(Device& service, std::uint64_t key) {
    Status status = service.open();
    if (status != kSuccess) {
        TRLogWarn("USBDeviceOpen returned 0x%08x.", hex(status));
        return;
    }
    TRLogWarn("Device succesfully opened: %llu", number(key));
    status = service.reEnumerate();
    if (status != kSuccess) {
        TRLogWarn("ResetDevice returned 0x%08x.", hex(status));
        // Left open, the device would stay held by us and the serial driver could not have it.
        service.close();
        return;
    }
    TRLogWarn("Device succesfully reset: %llu", number(key));
    status = service.close();
    if (status != kSuccess) {
        TRLogWarn("USBDeviceClose returned 0x%08x.", hex(status));
        return;
    }
    TRLogWarn("Device succesfully closed: %llu", number(key));
}

void USBMonitor::deviceNotificationForService(const DeviceRef& service, std::uint32_t messageType) {
    std::uint64_t key = 0;
    if (!service->entryID(&key)) {
        TRLogError("could not get entry ID");
        return;
    }
    auto found = devicesByID_.find(key);
    if (found == devicesByID_.end()) {
        TRLogError(
            "unexpected device notification for device identifier: %llu with service: %X "
            "and message: %X",
            number(key), service->service(), messageType);
        return;
    }
    if (messageType != kMessageServiceIsTerminated) return;
    TRLogInfo("Device removed with service: %X", service->service());
    devicesByID_.erase(found);
    if (auto delegate = delegate_.lock()) delegate->monitorRemovedDevice(this);
}
