// The emulated dosimeter's side of the hotplug layer: the device is plugged in once the monitor
// starts, and goes when its scripted unplug happens, so that a session without hardware runs
// the same arrival and removal road as one with it.
#include "UsbHotplugEmulated.h"

#include <atomic>
#include <mutex>

#include "Dispatch.h"
#include "EmulatedDosimeter.h"

namespace platform::usb {
namespace {

// Shared by the device, its Watch and the source. gone and watched are guarded by mutex, and
// queued tasks read stopped without the lock.
struct EmulatedShared {
    std::mutex mutex;
    bool gone = false;
    bool watched = false;
    std::atomic<bool> stopped{false};
    HotplugSource::Callbacks callbacks;
};

class EmulatedDevice : public Device, public std::enable_shared_from_this<EmulatedDevice> {
public:
    explicit EmulatedDevice(std::shared_ptr<EmulatedShared> shared) : shared_(std::move(shared)) {}

    // As if on bus 1 at address 1, port 1.
    std::uint32_t service() const override { return 0x0101; }
    bool entryID(std::uint64_t* out) const override {
        *out = service();
        return true;
    }
    std::string name() const override { return "Emulated dosimeter"; }
    Status locationID(std::uint32_t* out) const override {
        *out = 0x01100000;
        return kSuccess;
    }
    Status open() override { return kSuccess; }
    // Nothing is reset; the device is only reported again as a new arrival on the main queue.
    Status reEnumerate() override {
        postArrival();
        return kSuccess;
    }
    Status close() override { return kSuccess; }

    // watched is set and gone is read under the same lock that unplugged uses, so exactly one of
    // this call and the unplug posts the removal.
    Status addInterestNotification(std::unique_ptr<Notification>* out) override {
        bool alreadyGone = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->watched = true;
            alreadyGone = shared_->gone;
        }
        *out = std::make_unique<Watch>(shared_);
        if (alreadyGone) postRemoval();
        return kSuccess;
    }

    void postArrival() {
        // The task holds the device, and the device holds the shared state, so both outlive the
        // task; once stopped, the task reports nothing.
        mainQueue().async([self = shared_from_this()] {
            if (!self->shared_->stopped) self->shared_->callbacks.arrival(self);
        });
    }

    void postRemoval() {
        mainQueue().async([self = shared_from_this()] {
            EmulatedShared& shared = *self->shared_;
            if (shared.stopped) return;
            {
                std::lock_guard lock(shared.mutex);
                // Checked again when the task runs: if the Watch was released after the post,
                // nobody waits for the removal any more.
                if (!shared.watched) return;
            }
            shared.callbacks.removal(self);
        });
    }

    // Called on the thread that pulled the plug.
    void unplugged() {
        bool report = false;
        {
            std::lock_guard lock(shared_->mutex);
            // A second unplug changes nothing.
            if (shared_->gone) return;
            shared_->gone = true;
            report = shared_->watched;
        }
        // Posted after the lock is released, so the main queue is never entered while mutex is
        // held.
        if (report) postRemoval();
    }

private:
    class Watch : public Notification {
    public:
        explicit Watch(std::shared_ptr<EmulatedShared> shared) : shared_(std::move(shared)) {}
        // Releasing the Watch disarms the removal report, even one that is already queued.
        ~Watch() override {
            std::lock_guard lock(shared_->mutex);
            shared_->watched = false;
        }

    private:
        std::shared_ptr<EmulatedShared> shared_;
    };

    std::shared_ptr<EmulatedShared> shared_;
};

class EmulatedHotplugSource : public HotplugSource {
public:
    ~EmulatedHotplugSource() override { stop(); }

    bool start(Callbacks callbacks) override {
        // Refused whenever a device exists, and that includes after stop, since stop keeps
        // device_.
        if (device_) return false;
        auto shared = std::make_shared<EmulatedShared>();
        shared->callbacks = std::move(callbacks);
        device_ = std::make_shared<EmulatedDevice>(shared);
        shared_ = shared;
        // The listener holds the device, which keeps it alive until stop installs an empty
        // listener.
        d2xx::setUnplugListener([device = device_] { device->unplugged(); });
        // Not present at start in the platform's sense: nothing to reset, one arrival later.
        auto* emulator = d2xx::EmulatedDosimeter::active();
        // If there is no active emulator, or the emulator is still plugged in, one arrival is
        // posted. An emulator that is already unplugged yields none, and start still succeeds.
        if (!emulator || !emulator->unplugged()) device_->postArrival();
        return true;
    }

    void stop() override {
        if (!shared_ || shared_->stopped) return;
        // Tasks already queued see this flag when they run and report nothing.
        shared_->stopped = true;
        // Dropping the listener releases its hold on the device, so later unplugs no longer reach
        // it.
        d2xx::setUnplugListener({});
    }

private:
    std::shared_ptr<EmulatedShared> shared_;
    std::shared_ptr<EmulatedDevice> device_;
};

}  // namespace

// Each call makes an independent source that has no device until start.
std::unique_ptr<HotplugSource> makeEmulatedHotplugSource() {
    return std::make_unique<EmulatedHotplugSource>();
}

}  // namespace platform::usb
