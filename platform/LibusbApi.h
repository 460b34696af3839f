/*
 * Gathers the libusb-1.0 operations the hotplug layer needs as pure virtual methods, each
 * mirroring one library function with its arguments in the same order. Callers hold a context from
 * init and pass it, or a device or handle, to every call, and real() gives the instance that
 * reaches the library.
 */
#pragma once

#include <libusb.h>

// The libusb-1.0 calls the hotplug layer makes, behind an interface so that tests can stand in
// for the bus (arrivals, removals, a reset that does or does not bring the device back).
namespace platform::usb {

class LibusbApi {
public:
    virtual ~LibusbApi() = default;
    // Fills *ctx on success; that context must later go to exit and to every call that takes one.
    virtual int init(libusb_context** ctx) = 0;
    virtual void exit(libusb_context* ctx) = 0;
    virtual int hasCapability(std::uint32_t capability) = 0;
    // Answers a libusb result, negative on failure, and writes the handle that
    // hotplugDeregisterCallback needs.
    virtual int hotplugRegisterCallback(libusb_context* ctx, int events, int flags, int vendorID,
                                        int productID, int deviceClass,
                                        libusb_hotplug_callback_fn callback, void* user,
                                        libusb_hotplug_callback_handle* handle) = 0;
    virtual void hotplugDeregisterCallback(libusb_context* ctx,
                                           libusb_hotplug_callback_handle handle) = 0;
    virtual int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* timeout,
                                             int* completed) = 0;
    // Wakes a thread that is blocked in handleEventsTimeoutCompleted.
    virtual void interruptEventHandler(libusb_context* ctx) = 0;
    // Answers the device count or a negative error; the list must go back through freeDeviceList,
    // and a nonzero unrefDevices drops each device's reference, so any device kept longer needs
    // refDevice first.
    virtual ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) = 0;
    virtual void freeDeviceList(libusb_device** list, int unrefDevices) = 0;
    virtual int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) = 0;
    virtual libusb_device* refDevice(libusb_device* device) = 0;
    virtual void unrefDevice(libusb_device* device) = 0;
    virtual std::uint8_t getBusNumber(libusb_device* device) = 0;
    virtual std::uint8_t getDeviceAddress(libusb_device* device) = 0;
    // Answers how many port numbers were written, or a negative error when `length` is too small.
    virtual int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) = 0;
    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    // After a reset the device may come back as a new device, and the old handle then has to be
    // closed.
    virtual int resetDevice(libusb_device_handle* handle) = 0;
    // Answers the string's length, or a negative libusb error.
    virtual int getStringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index,
                                         unsigned char* data, int length) = 0;

    // The library itself.
    static LibusbApi& real();
};

}  // namespace platform::usb
