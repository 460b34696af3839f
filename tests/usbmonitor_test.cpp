/*
 * Tests a USB device monitor at three depths: through a source and devices scripted by the test,
 * through the libusb-based source over a fake bus, and against the real library and an emulated
 * dosimeter. Each fixture installs a virtual runtime whose main queue holds posted work, so
 * arrivals and removals reach the monitor only when the test drains or runs that queue. A
 * recording delegate captures each found/removed call with the number of records at that moment,
 * and a log capture checks texts and levels. Shared state objects outlive the monitor so tests can
 * still see whether its source was started and stopped.
 */
#include "USBMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "EmulatedDosimeter.h"
#include "EmulationSelector.h"
#include "LibusbApi.h"
#include "Log.h"
#include "UsbHotplug.h"
#include "VirtualRuntime.h"

using platform::usb::Device;
using platform::usb::DeviceRef;
using platform::usb::HotplugSource;
using platform::usb::Notification;
using platform::usb::Status;
using Texts = std::vector<std::string>;

namespace {

// Records every delegate call in order. Storing the record count seen during each call lets tests
// prove that the monitor adds a record before reporting a find and drops it before reporting a
// removal.
class RecordingDelegate : public USBMonitorDegelate {
public:
    void monitorFoundNewDevice(USBMonitor* monitor) override {
        calls.push_back("found");
        monitors.push_back(monitor);
        // Read during the call itself: 1 here for a first arrival means the record already existed
        // when the delegate was told.
        recordsAtCall.push_back(monitor->devicesByID().size());
    }
    void monitorRemovedDevice(USBMonitor* monitor) override {
        calls.push_back("removed");
        monitors.push_back(monitor);
        recordsAtCall.push_back(monitor->devicesByID().size());
    }
    // Counts calls of one kind, for tests where only the totals matter and not the order.
    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    std::vector<std::string> calls;
    std::vector<USBMonitor*> monitors;
    std::vector<std::size_t> recordsAtCall;
};

// ---------------------------------------------------------------------------------------------
// The monitor through the seam: a source and devices scripted by the test.

struct FakeSourceState {
    // The callbacks handed over by the monitor at start; plugIn, unplug and the fake reset deliver
    // events through them.
    HotplugSource::Callbacks callbacks;
    bool started = false;
    // Set by the fake source's stop; every queued event checks it so that nothing reaches a
    // monitor that has gone.
    bool stopped = false;
};

// A scripted device: each status field picks the result of one call, and calls lists the
// operations in the order the monitor made them. It must be owned by a shared_ptr, because
// reEnumerate uses shared_from_this.
class FakeDevice : public Device, public std::enable_shared_from_this<FakeDevice> {
public:
    FakeDevice(std::shared_ptr<FakeSourceState> source, std::uint32_t service,
               std::optional<std::uint64_t> id)
        : source_(std::move(source)), service_(service), id_(id) {}

    std::uint32_t service() const override { return service_; }
    bool entryID(std::uint64_t* out) const override {
        // Without an id the output is left untouched and false tells the monitor that no entry ID
        // exists.
        if (id_) *out = *id_;
        return id_.has_value();
    }
    std::string name() const override { return deviceName; }
    Status locationID(std::uint32_t* out) const override {
        *out = location;
        return locationStatus;
    }
    Status open() override {
        calls.push_back("open");
        return openStatus;
    }
    // Like the platform: a device that was reset comes back as a new arrival.
    Status reEnumerate() override {
        calls.push_back("reset");
        if (resetStatus == 0) {
            auto self = shared_from_this();
            // Posted rather than called, so the device comes back only when the test drains the
            // main queue, not while the monitor is still inside the reset.
            platform::mainQueue().async([self] {
                if (!self->source_->stopped) self->source_->callbacks.arrival(self);
            });
        }
        return resetStatus;
    }
    Status close() override {
        calls.push_back("close");
        return closeStatus;
    }
    // On a nonzero interestStatus no Watch is made, so the watch count stays at zero.
    Status addInterestNotification(std::unique_ptr<Notification>* out) override {
        calls.push_back("watch");
        if (interestStatus != 0) return interestStatus;
        *out = std::make_unique<Watch>(watches);
        return 0;
    }

    std::string deviceName = "TavonRelik USB";
    std::uint32_t location = 0x14200000;
    Status locationStatus = 0, openStatus = 0, resetStatus = 0, closeStatus = 0, interestStatus = 0;
    std::vector<std::string> calls;
    // Live notifications of this device.
    std::shared_ptr<int> watches = std::make_shared<int>(0);

private:
    class Watch : public Notification {
    public:
        explicit Watch(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
        ~Watch() override { --*count_; }

    private:
        std::shared_ptr<int> count_;
    };

    std::shared_ptr<FakeSourceState> source_;
    std::uint32_t service_;
    std::optional<std::uint64_t> id_;
};

// Replays the devices present at launch synchronously inside start, so their handling happens
// while the monitor is being created; startFails makes start report failure after that replay.
class FakeSource : public HotplugSource {
public:
    explicit FakeSource(std::shared_ptr<FakeSourceState> state, std::vector<DeviceRef> present,
                        bool startFails)
        : state_(std::move(state)), present_(std::move(present)), startFails_(startFails) {}

    bool start(Callbacks callbacks) override {
        state_->callbacks = std::move(callbacks);
        state_->started = true;
        // Arrivals are delivered before start returns, which is why the launch reset is seen
        // before setDelegate is called.
        for (const auto& device : present_) state_->callbacks.arrival(device);
        return !startFails_;
    }
    void stop() override { state_->stopped = true; }

private:
    std::shared_ptr<FakeSourceState> state_;
    std::vector<DeviceRef> present_;
    bool startFails_;
};

// Fixture over the scripted source. Members are destroyed in reverse order, so the monitor goes
// first while the runtime, log capture and source state still exist.
class USBMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeDevice> makeDevice(std::uint32_t service, std::optional<std::uint64_t> id) {
        return std::make_shared<FakeDevice>(source, service, id);
    }

    // Creates the monitor and, as the application does right after, sets the delegate.
    void start(std::vector<DeviceRef> present = {}) {
        // The source is given the current value of source; tests that replace source must do it
        // before calling start.
        monitor = USBMonitor::create(std::make_unique<FakeSource>(source, present, false));
        ASSERT_TRUE(monitor);
        // Set only after create, so the delegate cannot hear of anything handled during creation.
        monitor->setDelegate(delegate);
    }

    void plugIn(const DeviceRef& device) {
        // The state pointer is copied into the task, so the event still reaches the state this
        // monitor was started with, and is dropped once that source has been stopped.
        platform::mainQueue().async([state = source, device] {
            if (!state->stopped) state->callbacks.arrival(device);
        });
    }
    void unplug(const DeviceRef& device) {
        platform::mainQueue().async([state = source, device] {
            if (!state->stopped) state->callbacks.removal(device);
        });
    }

    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    trlog::ScopedCapture log;
    std::shared_ptr<FakeSourceState> source = std::make_shared<FakeSourceState>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<USBMonitor> monitor;
};

// Service 0x10B is logged as "10B": hexadecimal, upper case, no prefix.
TEST_F(USBMonitorTest, ArrivalIsRecordedAndReportedAndRemovalUndoesIt) {
    start();
    auto device = makeDevice(0x10B, 267);
    plugIn(device);
    runtime.drainMain();

    ASSERT_EQ(delegate->calls, Texts{"found"});
    EXPECT_EQ(delegate->monitors[0], monitor.get());
    EXPECT_EQ(delegate->recordsAtCall[0], 1u);  // recorded before the delegate hears of it
    ASSERT_EQ(monitor->devicesByID().count(267), 1u);
    const auto& record = monitor->devicesByID().at(267);
    EXPECT_EQ(record.name, "TavonRelik USB");
    EXPECT_EQ(record.locationID, 0x14200000u);
    EXPECT_EQ(*device->watches, 1);
    // One "watch" call and no open/reset shows a device arriving after start is only watched, not
    // reset.
    EXPECT_EQ(device->calls, Texts{"watch"});  // an arrival while watching resets nothing

    unplug(device);
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, (Texts{"found", "removed"}));
    EXPECT_EQ(delegate->recordsAtCall[1], 0u);
    EXPECT_TRUE(monitor->devicesByID().empty());
    EXPECT_EQ(*device->watches, 0);  // the record released its notification
    EXPECT_EQ(log.texts(),
              (Texts{"Device added with service: 10B", "Device removed with service: 10B"}));
    auto messages = log.messages();
    EXPECT_EQ(messages[0].level, trlog::Level::Info);
    EXPECT_EQ(messages[0].context, trlog::ContextDefault);
}

// Two devices with different ids get two records; recordsAtCall {1, 2} shows each find is reported
// when its own record is added.
TEST_F(USBMonitorTest, TwoConvertersAreRecordedAndReportedEachAlone) {
    start();
    auto first = makeDevice(0x105, 1);
    auto second = makeDevice(0x106, 2);
    plugIn(first);
    plugIn(second);
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, (Texts{"found", "found"}));
    EXPECT_EQ(delegate->recordsAtCall, (std::vector<std::size_t>{1, 2}));

    // Either removal is reported, whichever device the application uses.
    unplug(second);
    runtime.drainMain();
    EXPECT_EQ(delegate->count("removed"), 1);
    EXPECT_EQ(monitor->devicesByID().count(1), 1u);
    unplug(first);
    runtime.drainMain();
    EXPECT_EQ(delegate->count("removed"), 2);
    EXPECT_TRUE(monitor->devicesByID().empty());
}

// A device in the source's initial list goes through open, reset and close during create. Its
// successful reset then posts a fresh arrival, which is handled like any other once the queue is
// drained.
TEST_F(USBMonitorTest, DevicePresentAtLaunchIsResetAndReportedOnceWhenItComesBack) {
    auto device = makeDevice(0x203, 515);
    start({device});

    // During creation: reset, neither recorded nor reported.
    EXPECT_TRUE(monitor->devicesByID().empty());
    EXPECT_FALSE(monitor->resetOnDetect());
    EXPECT_EQ(device->calls, (Texts{"open", "reset", "close"}));
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(log.texts(),
              (Texts{"Device added with service: 203", "Device succesfully opened: 515",
                     "Device succesfully reset: 515", "Device succesfully closed: 515"}));
    for (const auto& m : log.messages()) {
        // Only the launch-reset steps are checked as warnings; the "Device added" line keeps its
        // own level.
        if (m.text.rfind("Device succesfully", 0) == 0) {
            EXPECT_EQ(m.level, trlog::Level::Warning);
        }
    }

    // Back from the reset: an arrival like any other.
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, Texts{"found"});
    EXPECT_EQ(monitor->devicesByID().count(515), 1u);
    EXPECT_EQ(*device->watches, 1);
}

// Each case fails one step of the launch reset. The last log line holds the failing call and its
// status as eight hex digits: -3 becomes 0xfffffffd. A failed close still comes after a successful
// reset, so only that case sees the device come back.
TEST_F(USBMonitorTest, FailedStepOfTheResetAtLaunchSkipsTheDevice) {
    struct Case {
        const char* name;
        Status open, reset, close;
        Texts calls;
        std::string lastMessage;
        int arrivals;  // the reset alone brings the device back
    };
    const Case cases[] = {
        {"open", -3, 0, 0, {"open"}, "USBDeviceOpen returned 0xfffffffd.", 0},
        // A device left open would be held from the serial driver: closed all the same.
        {"reset", 0, -4, 0, {"open", "reset", "close"}, "ResetDevice returned 0xfffffffc.", 0},
        {"close", 0, 0, 5, {"open", "reset", "close"}, "USBDeviceClose returned 0x00000005.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh log, source state and delegate per case, so calls and messages from the previous
        // monitor cannot leak into this one.
        log.clear();
        source = std::make_shared<FakeSourceState>();
        delegate = std::make_shared<RecordingDelegate>();
        auto device = makeDevice(0x301, 769);
        device->openStatus = c.open;
        device->resetStatus = c.reset;
        device->closeStatus = c.close;
        start({device});
        EXPECT_EQ(device->calls, c.calls);
        auto texts = log.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.lastMessage);
        runtime.drainMain();
        EXPECT_EQ(delegate->count("found"), c.arrivals);
        // Destroying the monitor stops its source, so any arrival still queued from this case is
        // dropped.
        monitor.reset();
    }
}

// Each case makes one step of identifying an arrival fail. A missing entry ID or location drops
// the device with one message after the added line, while a failed removal watch still keeps and
// reports it.
TEST_F(USBMonitorTest, ArrivalThatCannotBeIdentifiedIsSkippedWithItsMessage) {
    struct Case {
        const char* name;
        bool hasID;
        Status location, interest;
        Texts messages;
        int arrivals;
    };
    const Case cases[] = {
        {"no entry ID",
         false,
         0,
         0,
         {"Device added with service: 401", "could not get entry ID"},
         0},
        {"no location",
         true,
         -1,
         0,
         {"Device added with service: 401", "GetLocationID returned 0xffffffff."},
         0},
        // Recorded and reported all the same; only its removal cannot be reported.
        {"no removal watch",
         true,
         0,
         7,
         {"Device added with service: 401",
          "IOServiceAddInterestNotification returned 0x00000007."},
         1},
    };
    // One monitor serves all cases. The record-count check works because the first two cases leave
    // nothing recorded, so the total so far equals this case's arrivals.
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        delegate->calls.clear();
        auto device =
            makeDevice(0x401, c.hasID ? std::optional<std::uint64_t>(1025) : std::nullopt);
        device->locationStatus = c.location;
        device->interestStatus = c.interest;
        plugIn(device);
        runtime.drainMain();
        EXPECT_EQ(log.texts(), c.messages);
        EXPECT_EQ(delegate->count("found"), c.arrivals);
        EXPECT_EQ(monitor->devicesByID().size(), static_cast<std::size_t>(c.arrivals));
    }
    EXPECT_EQ(log.messages()[0].level, trlog::Level::Info);
}

// Removals for devices the monitor never recorded log an error and change nothing. A device
// without an entry ID cannot even be looked up, so only "could not get entry ID" is logged for it.
// A notification that is not a removal leaves a recorded device in place and logs nothing.
TEST_F(USBMonitorTest, NotificationForADeviceWithoutRecordIsLoggedAndIgnored) {
    start();
    auto known = makeDevice(0x105, 261);
    plugIn(known);
    runtime.drainMain();
    log.clear();

    unplug(makeDevice(0x4D, 77));
    unplug(makeDevice(0x4E, std::nullopt));
    runtime.drainMain();
    // Not a termination: nothing to do for a recorded device.
    monitor->deviceNotificationForService(known, 0xE0000100);

    // The second unplug logs no service or id, only its failed lookup.
    EXPECT_EQ(log.texts(), (Texts{"unexpected device notification for device identifier: 77 with "
                                  "service: 4D and message: E0000010",
                                  "could not get entry ID"}));
    for (const auto& m : log.messages()) EXPECT_EQ(m.level, trlog::Level::Error);
    EXPECT_EQ(delegate->calls, Texts{"found"});
    EXPECT_EQ(monitor->devicesByID().count(261), 1u);
}

// The delegate is held weakly: once the test's last strong pointer goes, it expires at once, and
// arrivals and removals are still recorded without anyone being called.
TEST_F(USBMonitorTest, DelegateThatHasGoneIsNotCalledAndNotKeptAlive) {
    start();
    std::weak_ptr<RecordingDelegate> weak = delegate;
    delegate.reset();
    EXPECT_TRUE(weak.expired());

    auto device = makeDevice(0x107, 263);
    plugIn(device);
    runtime.drainMain();
    EXPECT_EQ(monitor->devicesByID().size(), 1u);  // still recorded
    unplug(device);
    runtime.drainMain();
    EXPECT_TRUE(monitor->devicesByID().empty());
}

// Destroying the monitor stops the source. A source whose start fails still gets stopped, and
// create returns null for it, as it does for a null source.
TEST_F(USBMonitorTest, StopsItsSourceWhenDestroyedAndIsNoneWhenTheSourceCannotStart) {
    start();
    EXPECT_TRUE(source->started);
    monitor.reset();
    EXPECT_TRUE(source->stopped);

    auto failing = std::make_shared<FakeSourceState>();
    EXPECT_EQ(
        USBMonitor::create(std::make_unique<FakeSource>(failing, std::vector<DeviceRef>{}, true)),
        nullptr);
    EXPECT_TRUE(failing->stopped);
    EXPECT_EQ(USBMonitor::create(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The libusb layer under the monitor, over a bus played by the test.

struct FakeUsbDevice {
    // The defaults match the vendor and product the libusb layer is asked to watch; tests change
    // productID to make a device the filter must ignore.
    std::uint16_t vendorID = 0x0403;
    std::uint16_t productID = 0xD678;
    std::uint8_t bus = 1;
    std::uint8_t address = 3;
    std::vector<std::uint8_t> ports{2, 3};
    std::string product = "TavonRelik USB";
    // Nonzero makes open fail with this code and no handle.
    int openResult = 0;
    // 0: the reset keeps the device where it is (usual on Linux); LIBUSB_ERROR_NOT_FOUND: it is
    // enumerated anew at the next address.
    int resetResult = 0;
};

// Plays libusb for the hotplug source. Attached devices and queued hotplug events sit under one
// mutex, and the source's event thread drains the queue through handleEventsTimeoutCompleted. refs
// and handles count references and open handles, so leaks show as nonzero values after the monitor
// is gone.
class FakeLibusb : public platform::usb::LibusbApi {
public:
    ~FakeLibusb() override {
        // Every device ever attached stays allocated until the fake is destroyed, so pointers held
        // in queued events or handles remain valid after a detach.
        for (auto* device : owned_) delete device;
    }

    // The bus, as the test changes it.
    FakeUsbDevice* attach(FakeUsbDevice prototype, bool announce = true) {
        std::lock_guard lock(mutex_);
        auto* device = new FakeUsbDevice(prototype);
        owned_.push_back(device);
        attached_.push_back(device);
        // With announce false the device is only in the list, as for a device already present at
        // launch or a bus that is polled.
        if (announce) events_.emplace_back(device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        wake_.notify_all();
        return device;
    }
    void detach(FakeUsbDevice* device) {
        std::lock_guard lock(mutex_);
        attached_.erase(std::find(attached_.begin(), attached_.end(), device));
        events_.emplace_back(device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        wake_.notify_all();
    }
    // An arrival event for a device that is already attached (seen at start in the list too).
    void announceAgain(FakeUsbDevice* device) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        wake_.notify_all();
    }
    // An empty bus, before a new source starts.
    void clear() {
        std::lock_guard lock(mutex_);
        attached_.clear();
        events_.clear();
        resets = 0;
        exited = false;
    }
    // Waits in wall time until the event thread has handled every event queued so far.
    bool waitForEventsHandled() {
        std::unique_lock lock(mutex_);
        // dispatching_ matters because a callback runs with the lock released, when the queue may
        // already be empty.
        return wake_.wait_for(lock, std::chrono::seconds(5),
                              [&] { return events_.empty() && !dispatching_; });
    }

    bool hotplug = true;
    std::atomic<int> refs{0}, handles{0}, resets{0};
    std::atomic<bool> exited{false};

    int init(libusb_context** ctx) override {
        *ctx = reinterpret_cast<libusb_context*>(this);
        return 0;
    }
    void exit(libusb_context*) override { exited = true; }
    // Answers every capability with the hotplug flag, so setting hotplug false makes the layer
    // fall back to polling.
    int hasCapability(std::uint32_t) override { return hotplug; }
    int hotplugRegisterCallback(libusb_context*, int, int, int vendorID, int productID, int,
                                libusb_hotplug_callback_fn callback, void* user,
                                libusb_hotplug_callback_handle* handle) override {
        std::lock_guard lock(mutex_);
        callback_ = callback;
        user_ = user;
        filterVendor_ = vendorID;
        filterProduct_ = productID;
        *handle = 1;
        return 0;
    }
    void hotplugDeregisterCallback(libusb_context*, libusb_hotplug_callback_handle) override {
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
    }
    // Blocks for at most the timeout's whole seconds until an event arrives or the handler is
    // interrupted, then dispatches everything queued. The lock is released around each callback so
    // that callbacks, and resets they trigger, can call attach and detach without deadlocking.
    int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* timeout, int*) override {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(timeout->tv_sec),
                       [&] { return interrupted_ || !events_.empty(); });
        // Consumed here so that one interrupt wakes exactly one wait.
        interrupted_ = false;
        dispatching_ = true;
        while (!events_.empty()) {
            auto [device, event] = events_.front();
            events_.pop_front();
            // libusb's own filter, as registered.
            if (callback_ && device->vendorID == filterVendor_ &&
                device->productID == filterProduct_) {
                auto callback = callback_;
                lock.unlock();
                callback(ctx, asLibusb(device), event, user_);
                lock.lock();
            }
        }
        dispatching_ = false;
        wake_.notify_all();
        return 0;
    }
    void interruptEventHandler(libusb_context*) override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }
    // Returns a null-terminated array and counts one reference per entry, as libusb does;
    // freeDeviceList with unrefDevices set gives them back.
    ssize_t getDeviceList(libusb_context*, libusb_device*** list) override {
        std::lock_guard lock(mutex_);
        *list = new libusb_device*[attached_.size() + 1];
        for (std::size_t i = 0; i < attached_.size(); ++i) {
            (*list)[i] = asLibusb(attached_[i]);
            ++refs;
        }
        (*list)[attached_.size()] = nullptr;
        return static_cast<ssize_t>(attached_.size());
    }
    void freeDeviceList(libusb_device** list, int unrefDevices) override {
        for (auto** it = list; *it; ++it)
            if (unrefDevices) --refs;
        delete[] list;
    }
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) override {
        auto* d = fromLibusb(device);
        *out = {};
        out->idVendor = d->vendorID;
        out->idProduct = d->productID;
        // String index 2 stands for "has a product string"; 0 tells the layer there is none to
        // read.
        out->iProduct = d->product.empty() ? 0 : 2;
        return 0;
    }
    libusb_device* refDevice(libusb_device* device) override {
        ++refs;
        return device;
    }
    void unrefDevice(libusb_device*) override { --refs; }
    std::uint8_t getBusNumber(libusb_device* device) override { return fromLibusb(device)->bus; }
    std::uint8_t getDeviceAddress(libusb_device* device) override {
        return fromLibusb(device)->address;
    }
    // Fails with LIBUSB_ERROR_OVERFLOW instead of truncating when the caller's buffer is shorter
    // than the port chain.
    int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) override {
        auto& p = fromLibusb(device)->ports;
        if (static_cast<int>(p.size()) > length) return LIBUSB_ERROR_OVERFLOW;
        std::copy(p.begin(), p.end(), ports);
        return static_cast<int>(p.size());
    }
    int open(libusb_device* device, libusb_device_handle** handle) override {
        auto* d = fromLibusb(device);
        if (d->openResult != 0) return d->openResult;
        *handle = reinterpret_cast<libusb_device_handle*>(d);
        ++handles;
        return 0;
    }
    void close(libusb_device_handle*) override { --handles; }
    // With LIBUSB_ERROR_NOT_FOUND the device leaves and a copy one address higher arrives, both as
    // queued events, as when a reset re-enumerates it. The copy resets in place, so a second reset
    // would not move it again. The old object stays in owned_, so reading its result after the
    // detach is still valid.
    int resetDevice(libusb_device_handle* handle) override {
        ++resets;
        auto* d = reinterpret_cast<FakeUsbDevice*>(handle);
        if (d->resetResult == LIBUSB_ERROR_NOT_FOUND) {
            FakeUsbDevice again = *d;
            again.address++;
            again.resetResult = 0;
            detach(d);
            attach(again);
        }
        return d->resetResult;
    }
    // Ignores the string index and copies at most length bytes without a terminator, returning the
    // count copied.
    int getStringDescriptorAscii(libusb_device_handle* handle, std::uint8_t, unsigned char* data,
                                 int length) override {
        auto& product = reinterpret_cast<FakeUsbDevice*>(handle)->product;
        int n = std::min(length, static_cast<int>(product.size()));
        std::copy(product.begin(), product.begin() + n, data);
        return n;
    }

private:
    static libusb_device* asLibusb(FakeUsbDevice* d) { return reinterpret_cast<libusb_device*>(d); }
    static FakeUsbDevice* fromLibusb(libusb_device* d) {
        return reinterpret_cast<FakeUsbDevice*>(d);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<FakeUsbDevice*> owned_;
    std::vector<FakeUsbDevice*> attached_;
    std::deque<std::pair<FakeUsbDevice*, libusb_hotplug_event>> events_;
    bool interrupted_ = false;
    bool dispatching_ = false;
    libusb_hotplug_callback_fn callback_ = nullptr;
    void* user_ = nullptr;
    int filterVendor_ = 0, filterProduct_ = 0;
};

// Fixture running the libusb-based source over the fake bus. Waits run the main queue until a
// condition holds, because events come from the source's own thread and are then posted to the
// main queue.
class LibusbLayerTest : public ::testing::Test {
protected:
    void start(platform::usb::WatchMode mode = platform::usb::WatchMode::Automatic) {
        monitor = USBMonitor::create(platform::usb::makeLibusbHotplugSource(
            platform::usb::kDosimeterVendorID, platform::usb::kDosimeterProductID, mode, &bus));
        ASSERT_TRUE(monitor);
        monitor->setDelegate(delegate);
    }
    bool waitFor(const std::function<bool()>& done) {
        return runtime.runMainUntil(done, std::chrono::seconds(5));
    }
    // Gives stray reports a chance to show up.
    void settle() {
        bus.waitForEventsHandled();
        // The predicate is never true, so this always runs the full 100 ms to let late reports
        // arrive.
        runtime.runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    // Every device reference and handle is given back, and the library closed.
    void stopAndCheckRelease() {
        ASSERT_TRUE(runtime.waitForBackgroundIdle());  // a poll still finishing holds the library
        monitor.reset();
        EXPECT_EQ(bus.refs, 0);
        EXPECT_EQ(bus.handles, 0);
        EXPECT_TRUE(bus.exited);
    }

    FakeLibusb bus;  // first: outlives the source, which gives its references back
    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    trlog::ScopedCapture log;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<USBMonitor> monitor;
};

// A device in the start list that is also announced by an event must be reset once and reported
// once. The reported id combines bus and address: bus 1, address 3 gives 0x103, which is logged in
// decimal as 259.
TEST_F(LibusbLayerTest, DevicePresentAtLaunchReachesTheApplicationExactlyOnce) {
    struct Case {
        const char* name;
        int resetResult;
        std::uint64_t reportedID;  // bus 1, address 3 (or 4 after a new enumeration)
    };
    for (const Case& c : {Case{"reset keeps the address", 0, 0x103},
                          Case{"reset enumerates anew", LIBUSB_ERROR_NOT_FOUND, 0x104}}) {
        SCOPED_TRACE(c.name);
        FakeUsbDevice prototype;
        prototype.resetResult = c.resetResult;
        // Not announced, so only the start list sees it; announceAgain then adds the duplicate
        // event.
        auto* device = bus.attach(prototype, false);
        // Seen both in the list at start and as an event: still one device.
        bus.announceAgain(device);
        start();
        // Checked straight after start: the reset happens during creation, before any event is
        // handled.
        EXPECT_EQ(bus.resets, 1);
        EXPECT_TRUE(delegate->calls.empty());
        ASSERT_TRUE(waitFor([&] { return delegate->count("found") == 1; }));
        settle();
        EXPECT_EQ(delegate->calls, Texts{"found"});
        ASSERT_EQ(monitor->devicesByID().size(), 1u);
        EXPECT_EQ(monitor->devicesByID().begin()->first, c.reportedID);
        EXPECT_TRUE(log.contains("Device succesfully reset: 259"));
        // The old enumeration's departure was never watched: no message about it.
        for (const auto& text : log.texts()) EXPECT_EQ(text.find("unexpected"), std::string::npos);
        // The bus is cleared after each case so the next start sees an empty list and an empty
        // queue.
        stopAndCheckRelease();
        bus.clear();
        delegate->calls.clear();
        log.clear();
    }
}

// A device with another product id never gets past the registered filter, so only the address-9
// converter is reported; bus 1, address 9 shows as service 109.
TEST_F(LibusbLayerTest, ArrivalAndRemovalOfTheConverterOnlyOtherProductsUnheard) {
    start();
    bus.attach(FakeUsbDevice{.productID = 0x6001, .address = 7});
    auto* device = bus.attach(FakeUsbDevice{.address = 9});
    ASSERT_TRUE(waitFor([&] { return delegate->count("found") == 1; }));
    bus.detach(device);
    ASSERT_TRUE(waitFor([&] { return delegate->count("removed") == 1; }));
    settle();
    EXPECT_EQ(delegate->calls, (Texts{"found", "removed"}));
    EXPECT_EQ(log.texts(),
              (Texts{"Device added with service: 109", "Device removed with service: 109"}));
    stopAndCheckRelease();
}

// Both events are queued before the event thread handles either, yet the removal is still reported
// after the find.
TEST_F(LibusbLayerTest, RemovalBeforeTheArrivalIsHandledIsStillReported) {
    start();
    auto* device = bus.attach(FakeUsbDevice{});
    bus.detach(device);
    ASSERT_TRUE(bus.waitForEventsHandled());
    ASSERT_TRUE(waitFor([&] { return delegate->calls.size() == 2; }));
    EXPECT_EQ(delegate->calls, (Texts{"found", "removed"}));
    EXPECT_TRUE(monitor->devicesByID().empty());
    stopAndCheckRelease();
}

// The location packs the bus into the top byte and each port into the following hex digits: bus 2,
// ports {1} gives 0x02100000, and bus 1, ports {4, 2, 1} gives 0x01421000. The name is empty when
// there is no product string or the device cannot be opened.
TEST_F(LibusbLayerTest, NameAndLocationOfTheRecord) {
    struct Case {
        const char* name;
        FakeUsbDevice device;
        std::string expectedName;
        std::uint32_t expectedLocation;
    };
    const Case cases[] = {
        {"product string", {.bus = 2, .ports = {1}}, "TavonRelik USB", 0x02100000},
        {"behind hubs", {.bus = 1, .ports = {4, 2, 1}}, "TavonRelik USB", 0x01421000},
        {"no product string", {.bus = 3, .ports = {2}, .product = ""}, "", 0x03200000},
        {"cannot be opened", {.openResult = LIBUSB_ERROR_ACCESS}, "", 0x01230000},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh delegate per case lets count("found") == 1 mean this case's device.
        monitor->setDelegate(delegate = std::make_shared<RecordingDelegate>());
        auto* device = bus.attach(c.device);
        ASSERT_TRUE(waitFor([&] { return delegate->count("found") == 1; }));
        ASSERT_EQ(monitor->devicesByID().size(), 1u);
        EXPECT_EQ(monitor->devicesByID().begin()->second.name, c.expectedName);
        EXPECT_EQ(monitor->devicesByID().begin()->second.locationID, c.expectedLocation);
        bus.detach(device);
        ASSERT_TRUE(waitFor([&] { return delegate->count("removed") == 1; }));
    }
    stopAndCheckRelease();
}

// With hotplug off, devices attached without events can only be found by listing the bus, so the
// find must come at a poll at least one second after start.
TEST_F(LibusbLayerTest, WithoutHotplugTheDeviceListIsPolled) {
    bus.hotplug = false;
    auto begin = runtime.now();
    start();
    bus.attach(FakeUsbDevice{.productID = 0x6001, .address = 7}, false);
    auto* device = bus.attach(FakeUsbDevice{.address = 9}, false);
    ASSERT_TRUE(waitFor([&] { return delegate->count("found") == 1; }));
    EXPECT_GE(runtime.now() - begin, std::chrono::seconds(1));  // at the next poll, not before
    bus.detach(device);
    ASSERT_TRUE(waitFor([&] { return delegate->count("removed") == 1; }));
    EXPECT_EQ(log.texts(),
              (Texts{"Device added with service: 109", "Device removed with service: 109"}));
    stopAndCheckRelease();
}

// ---------------------------------------------------------------------------------------------
// The real library on this machine, with no converter attached.

TEST(RealLibusb, StartsReportsNothingAndStopsCleanly) {
    // Runs both watch modes against the real library; with no matching device attached, neither
    // should report or log anything, and stopping must return.
    for (auto mode : {platform::usb::WatchMode::Automatic, platform::usb::WatchMode::Polling}) {
        trtest::VirtualRuntime runtime;
        trtest::ScopedRuntime installed{runtime};
        trlog::ScopedCapture log;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto monitor = USBMonitor::create(platform::usb::makeLibusbHotplugSource(
            platform::usb::kDosimeterVendorID, platform::usb::kDosimeterProductID, mode));
        ASSERT_TRUE(monitor);
        monitor->setDelegate(delegate);
        // The predicate is never true, so the main queue runs the full 200 ms.
        runtime.runMainUntil([] { return false; }, std::chrono::milliseconds(200));
        monitor.reset();
        EXPECT_TRUE(delegate->calls.empty());
        EXPECT_TRUE(log.texts().empty());
    }
}

}  // namespace

namespace {

// Fixture where USBMonitor::create with no source is expected to see the emulated dosimeter loaded
// from a sample file and selected in SetUp. TearDown destroys the monitor before deselecting the
// emulation it was watching.
class EmulatedBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        emulator =
            platform::d2xx::EmulatedDosimeter::fromFile(TR_SAMPLES_DIR "/fw7.03-hw-statc.dat");
        ASSERT_TRUE(emulator);
        platform::selectEmulator(*emulator);
    }
    void TearDown() override {
        monitor.reset();
        platform::deselectEmulation();
    }
    void start() {
        monitor = USBMonitor::create();
        ASSERT_TRUE(monitor);
        monitor->setDelegate(delegate);
    }

    trtest::VirtualRuntime runtime;
    trtest::ScopedRuntime installed{runtime};
    trlog::ScopedCapture log;
    std::unique_ptr<platform::d2xx::EmulatedDosimeter> emulator;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<USBMonitor> monitor;
};

// No record exists right after create; the emulated converter arrives only when the main queue is
// drained.
TEST_F(EmulatedBusTest, ConverterArrivesOnceAfterCreationAndGoesAtTheUnplug) {
    start();
    EXPECT_TRUE(monitor->devicesByID().empty());
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, Texts{"found"});
    ASSERT_EQ(monitor->devicesByID().size(), 1u);
    EXPECT_EQ(monitor->devicesByID().begin()->second.name, "Emulated dosimeter");

    emulator->unplug();
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, (Texts{"found", "removed"}));
    EXPECT_TRUE(monitor->devicesByID().empty());
    EXPECT_EQ(log.texts(),
              (Texts{"Device added with service: 101", "Device removed with service: 101"}));
}

// An unplug made before the queued arrival is handled is still reported, after the find.
TEST_F(EmulatedBusTest, UnplugBeforeTheArrivalIsHandledIsReportedAfterIt) {
    start();
    emulator->unplug();
    runtime.drainMain();
    EXPECT_EQ(delegate->calls, (Texts{"found", "removed"}));
}

// An emulator unplugged before start never arrives. After the monitor is destroyed, a second
// emulator's unplug is expected to post nothing, so draining the queue returns 0.
TEST_F(EmulatedBusTest, UnpluggedEmulatorNeverArrivesAndStoppedMonitorHearsNothing) {
    emulator->unplug();
    start();
    runtime.drainMain();
    EXPECT_TRUE(delegate->calls.empty());

    // A monitor that has gone no longer listens: a later unplug reaches nobody.
    monitor.reset();
    auto other = platform::d2xx::EmulatedDosimeter::fromFile(TR_SAMPLES_DIR "/fw7.03-hw-statc.dat");
    platform::d2xx::setBackend(other.get());
    other->unplug();
    EXPECT_EQ(runtime.drainMain(), 0u);
}

}  // namespace
