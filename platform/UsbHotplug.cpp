#include "UsbHotplug.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Dispatch.h"
#include "LibusbApi.h"
#include "Log.h"

namespace platform::usb {
namespace {

constexpr int kMaxNameLength = 128;
constexpr auto kPollInterval = std::chrono::seconds(1);

class RealLibusb : public LibusbApi {
public:
    int init(libusb_context** ctx) override { return libusb_init(ctx); }
    void exit(libusb_context* ctx) override { libusb_exit(ctx); }
    int hasCapability(std::uint32_t capability) override {
        return libusb_has_capability(capability);
    }
    int hotplugRegisterCallback(libusb_context* ctx, int events, int flags, int vendorID,
                                int productID, int deviceClass, libusb_hotplug_callback_fn callback,
                                void* user, libusb_hotplug_callback_handle* handle) override {
        return libusb_hotplug_register_callback(ctx, static_cast<libusb_hotplug_event>(events),
                                                static_cast<libusb_hotplug_flag>(flags), vendorID,
                                                productID, deviceClass, callback, user, handle);
    }
    void hotplugDeregisterCallback(libusb_context* ctx,
                                   libusb_hotplug_callback_handle handle) override {
        libusb_hotplug_deregister_callback(ctx, handle);
    }
    int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* timeout,
                                     int* completed) override {
        return libusb_handle_events_timeout_completed(ctx, timeout, completed);
    }
    void interruptEventHandler(libusb_context* ctx) override {
        libusb_interrupt_event_handler(ctx);
    }
    ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) override {
        return libusb_get_device_list(ctx, list);
    }
    void freeDeviceList(libusb_device** list, int unrefDevices) override {
        libusb_free_device_list(list, unrefDevices);
    }
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) override {
        return libusb_get_device_descriptor(device, out);
    }
    libusb_device* refDevice(libusb_device* device) override { return libusb_ref_device(device); }
    void unrefDevice(libusb_device* device) override { libusb_unref_device(device); }
    std::uint8_t getBusNumber(libusb_device* device) override {
        return libusb_get_bus_number(device);
    }
    std::uint8_t getDeviceAddress(libusb_device* device) override {
        return libusb_get_device_address(device);
    }
    int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) override {
        return libusb_get_port_numbers(device, ports, length);
    }
    int open(libusb_device* device, libusb_device_handle** handle) override {
        return libusb_open(device, handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int resetDevice(libusb_device_handle* handle) override { return libusb_reset_device(handle); }
    int getStringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index,
                                 unsigned char* data, int length) override {
        return libusb_get_string_descriptor_ascii(handle, index, data, length);
    }
};

// libusb_exit must wait for the last device reference, which the monitor's records may hold
// after the source has stopped.
struct Context {
    LibusbApi* api = nullptr;
    libusb_context* ctx = nullptr;
    ~Context() {
        if (ctx) api->exit(ctx);
    }
};

class LibusbDevice;
using DeviceList = std::vector<std::shared_ptr<LibusbDevice>>;

// What the event thread, the polls, the main queue and the devices share.
struct Shared : std::enable_shared_from_this<Shared> {
    std::shared_ptr<Context> context;
    std::uint16_t vendorID = 0;
    std::uint16_t productID = 0;
    HotplugSource::Callbacks callbacks;
    std::mutex mutex;
    // Devices seen and not yet gone, by libusb's own device object.
    std::map<libusb_device*, std::shared_ptr<LibusbDevice>> present;
    // Set under `mutex` by stop; read without it by the tasks on the main queue, which run on
    // the thread that stops the source.
    std::atomic<bool> stopped{false};

    void scan(DeviceList& arrived, DeviceList& removed);
    void pollLater();
    void postArrival(std::shared_ptr<LibusbDevice> device);
    void postRemoval(std::shared_ptr<LibusbDevice> device);
};

class LibusbDevice : public Device, public std::enable_shared_from_this<LibusbDevice> {
public:
    LibusbDevice(std::shared_ptr<Shared> shared, libusb_device* device)
        : shared_(std::move(shared)),
          context_(shared_->context),
          api_(*context_->api),
          device_(api_.refDevice(device)),
          bus_(api_.getBusNumber(device)),
          address_(api_.getDeviceAddress(device)) {
        int count = api_.getPortNumbers(device, ports_, sizeof ports_);
        portsStatus_ = count < 0 ? count : 0;
        portCount_ = count < 0 ? 0 : count;
    }
    ~LibusbDevice() override {
        if (handle_) api_.close(handle_);
        api_.unrefDevice(device_);
    }

    std::uint32_t service() const override {
        return static_cast<std::uint32_t>(bus_) << 8 | address_;
    }

    // Bus and address together are unique among the devices present, and the address changes
    // when the device is enumerated again.
    bool entryID(std::uint64_t* out) const override {
        *out = service();
        return true;
    }

    // Empty when the device does not tell its product name (no string, no permission to open
    // it).
    std::string name() const override {
        libusb_device_descriptor descriptor{};
        if (api_.getDeviceDescriptor(device_, &descriptor) != 0 || descriptor.iProduct == 0)
            return {};
        libusb_device_handle* handle = handle_;
        if (!handle && api_.open(device_, &handle) != 0) return {};
        unsigned char text[kMaxNameLength + 1] = {};
        int length =
            api_.getStringDescriptorAscii(handle, descriptor.iProduct, text, kMaxNameLength);
        if (handle != handle_) api_.close(handle);
        if (length <= 0) return {};
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    }

    Status locationID(std::uint32_t* out) const override {
        if (portsStatus_ != 0) return portsStatus_;
        // Deeper than six hubs the nibbles run out; the location then names the sixth hub.
        std::uint32_t location = static_cast<std::uint32_t>(bus_) << 24;
        for (int i = 0; i < portCount_ && i < 6; ++i)
            location |= static_cast<std::uint32_t>(ports_[i] & 0xF) << (20 - 4 * i);
        *out = location;
        return kSuccess;
    }

    Status open() override {
        if (handle_) return kSuccess;
        return api_.open(device_, &handle_);
    }

    Status reEnumerate() override {
        if (!handle_) return LIBUSB_ERROR_INVALID_PARAM;
        int result = api_.resetDevice(handle_);
        // The device is being enumerated anew (or has gone): the platform reports what follows.
        if (result == LIBUSB_ERROR_NOT_FOUND) return kSuccess;
        // A reset that keeps the device where it was (the usual case on Linux) brings no new
        // arrival from the platform, so the arrival is reported here.
        if (result == LIBUSB_SUCCESS) shared_->postArrival(shared_from_this());
        return result;
    }

    Status close() override {
        if (!handle_) return LIBUSB_ERROR_INVALID_PARAM;
        api_.close(handle_);
        handle_ = nullptr;
        return kSuccess;
    }

    Status addInterestNotification(std::unique_ptr<Notification>* out) override {
        bool alreadyGone = false;
        {
            std::lock_guard lock(shared_->mutex);
            watched = true;
            alreadyGone = gone;
        }
        *out = std::make_unique<Watch>(shared_from_this());
        if (alreadyGone) shared_->postRemoval(shared_from_this());
        return kSuccess;
    }

    Shared& shared() const { return *shared_; }

    // Guarded by Shared::mutex.
    bool gone = false;
    bool watched = false;

private:
    class Watch : public Notification {
    public:
        explicit Watch(std::shared_ptr<LibusbDevice> device) : device_(std::move(device)) {}
        ~Watch() override {
            std::lock_guard lock(device_->shared_->mutex);
            device_->watched = false;
        }

    private:
        std::shared_ptr<LibusbDevice> device_;
    };

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Context> context_;
    LibusbApi& api_;
    libusb_device* device_;
    std::uint8_t bus_;
    std::uint8_t address_;
    std::uint8_t ports_[7] = {};
    int portCount_ = 0;
    int portsStatus_ = 0;
    libusb_device_handle* handle_ = nullptr;
};

// The tasks hold the device, and the device holds the shared state, so both outlive the task.
void Shared::postArrival(std::shared_ptr<LibusbDevice> device) {
    mainQueue().async([device = std::move(device)] {
        Shared& shared = device->shared();
        if (shared.stopped) return;
        shared.callbacks.arrival(device);
    });
}

void Shared::postRemoval(std::shared_ptr<LibusbDevice> device) {
    mainQueue().async([device = std::move(device)] {
        Shared& shared = device->shared();
        if (shared.stopped) return;
        {
            std::lock_guard lock(shared.mutex);
            // Released after this report was posted: nobody waits for it any more.
            if (!device->watched) return;
        }
        shared.callbacks.removal(device);
    });
}

// Compares the device list with the devices known: new ones are added and listed in `arrived`;
// missing ones are dropped, and listed in `removed` when their removal is watched.
void Shared::scan(DeviceList& arrived, DeviceList& removed) {
    LibusbApi& api = *context->api;
    libusb_device** list = nullptr;
    ssize_t count = api.getDeviceList(context->ctx, &list);
    if (count < 0) return;
    std::vector<libusb_device*> matching;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (api.getDeviceDescriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
            descriptor.idVendor == vendorID && descriptor.idProduct == productID)
            matching.push_back(list[i]);
    }
    {
        std::lock_guard lock(mutex);
        // A device added after stop would keep this state alive through the device.
        if (!stopped) {
            for (libusb_device* device : matching)
                if (!present.count(device)) {
                    auto added = std::make_shared<LibusbDevice>(shared_from_this(), device);
                    present.emplace(device, added);
                    arrived.push_back(std::move(added));
                }
            for (auto it = present.begin(); it != present.end();) {
                if (std::find(matching.begin(), matching.end(), it->first) != matching.end()) {
                    ++it;
                    continue;
                }
                it->second->gone = true;
                if (it->second->watched) removed.push_back(it->second);
                it = present.erase(it);
            }
        }
    }
    api.freeDeviceList(list, 1);
}

// Through the runtime, so that tests poll in virtual time. The task holds the state weakly: a
// source that has gone ends the polling.
void Shared::pollLater() {
    backgroundQueue().after(kPollInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped) return;
        DeviceList arrived, removed;
        self->scan(arrived, removed);
        for (auto& device : arrived) self->postArrival(std::move(device));
        for (auto& device : removed) self->postRemoval(std::move(device));
        self->pollLater();
    });
}

class LibusbHotplugSource : public HotplugSource {
public:
    LibusbHotplugSource(std::uint16_t vendorID, std::uint16_t productID, WatchMode mode,
                        LibusbApi& api)
        : vendorID_(vendorID), productID_(productID), mode_(mode), api_(api) {}
    ~LibusbHotplugSource() override { stop(); }

    bool start(Callbacks callbacks) override {
        if (shared_) return false;
        auto context = std::make_shared<Context>();
        context->api = &api_;
        int result = api_.init(&context->ctx);
        if (result != LIBUSB_SUCCESS) {
            context->ctx = nullptr;
            TRLogError("libusb_init returned %d.", result);
            return false;
        }
        shared_ = std::make_shared<Shared>();
        shared_->context = context;
        shared_->vendorID = vendorID_;
        shared_->productID = productID_;
        shared_->callbacks = std::move(callbacks);

        // Registered before the device list is read, so that no device falls between the two;
        // a device in both is told apart by `present`.
        hotplug_ = mode_ == WatchMode::Automatic && api_.hasCapability(LIBUSB_CAP_HAS_HOTPLUG);
        if (hotplug_)
            hotplug_ = api_.hotplugRegisterCallback(
                           context->ctx,
                           LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                           0, vendorID_, productID_, LIBUSB_HOTPLUG_MATCH_ANY,
                           &LibusbHotplugSource::hotplugCallback, this,
                           &callbackHandle_) == LIBUSB_SUCCESS;

        DeviceList arrived, removed;
        shared_->scan(arrived, removed);
        for (const auto& device : arrived) shared_->callbacks.arrival(device);
        if (hotplug_) {
            running_ = true;
            thread_ = std::thread([this] { runEvents(); });
        } else {
            shared_->pollLater();
        }
        return true;
    }

    void stop() override {
        if (!shared_ || shared_->stopped) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopped = true;
        }
        if (hotplug_) {
            running_ = false;
            libusb_context* ctx = shared_->context->ctx;
            api_.hotplugDeregisterCallback(ctx, callbackHandle_);
            api_.interruptEventHandler(ctx);
            thread_.join();
        }
        // The devices hold the shared state; dropping them here ends that cycle.
        std::map<libusb_device*, std::shared_ptr<LibusbDevice>> present;
        {
            std::lock_guard lock(shared_->mutex);
            present.swap(shared_->present);
        }
    }

private:
    static int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* device,
                                           libusb_hotplug_event event, void* user) {
        static_cast<LibusbHotplugSource*>(user)->handleEvent(device, event);
        return 0;
    }

    void handleEvent(libusb_device* device, libusb_hotplug_event event) {
        std::shared_ptr<LibusbDevice> arrived, removed;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopped) return;
            auto found = shared_->present.find(device);
            if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
                // Already handed over from the device list at start.
                if (found != shared_->present.end()) return;
                arrived = std::make_shared<LibusbDevice>(shared_, device);
                shared_->present.emplace(device, arrived);
            } else if (found != shared_->present.end()) {
                found->second->gone = true;
                if (found->second->watched) removed = found->second;
                shared_->present.erase(found);
            }
        }
        // Posted outside the lock: the main queue's own lock is never taken under ours.
        if (arrived) shared_->postArrival(std::move(arrived));
        if (removed) shared_->postRemoval(std::move(removed));
    }

    void runEvents() {
        libusb_context* ctx = shared_->context->ctx;
        while (running_) {
            timeval timeout{1, 0};
            api_.handleEventsTimeoutCompleted(ctx, &timeout, nullptr);
        }
    }

    std::uint16_t vendorID_;
    std::uint16_t productID_;
    WatchMode mode_;
    LibusbApi& api_;
    std::shared_ptr<Shared> shared_;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle callbackHandle_{};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

LibusbApi& LibusbApi::real() {
    static RealLibusb api;
    return api;
}

std::unique_ptr<HotplugSource> makeLibusbHotplugSource(std::uint16_t vendorID,
                                                       std::uint16_t productID, WatchMode mode,
                                                       LibusbApi* api) {
    return std::make_unique<LibusbHotplugSource>(vendorID, productID, mode,
                                                 api ? *api : LibusbApi::real());
}

}  // namespace platform::usb

namespace platform::usb {

namespace {
std::atomic<HotplugSourceFactory> defaultFactory{nullptr};
}  // namespace

std::unique_ptr<HotplugSource> makeDefaultHotplugSource() {
    if (HotplugSourceFactory factory = defaultFactory.load()) return factory();
    return makeLibusbHotplugSource();
}

void setDefaultHotplugSourceFactory(HotplugSourceFactory factory) {
    defaultFactory.store(factory);
}

}  // namespace platform::usb
