#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Observable.h"

// Observing "device.info" and the like: a key path through an object that is itself replaced.
// A FollowingObservation follows an observable pointer (the delegate's current device, a
// device's progress) and keeps observations on whichever object it points to: when the pointer
// changes it drops the old object's observations, subscribes to the new object and calls
// `changed` once, as a key path through the replaced object would fire; every change of a
// subscribed property calls `changed` as well.
//
// `changed` runs on the thread that made the change. Device properties change on the main
// queue, with one exception (stopping the online mode clears the online value on the calling
// thread); a callback that touches widgets and may hear of such a change posts itself to the
// GUI thread (QMetaObject::invokeMethod with a context object).
//
// Create and destroy it on the main thread, the thread on which the pointer is replaced.
//
//   // "device.failed" and "device.info" of whichever device is current:
//   auto watch = followDevice(delegate.device(), [this] { refresh(); },
//                             &TRDevice::failed, &TRDevice::info);
//   // "device.progress.*": the progress of whichever device is current, and its counts:
//   auto progress = followDeviceProgress(delegate.device(), [this] { showProgress(); });
template <class Owner>
class FollowingObservation {
public:
    // Answers what keeps the owner's observations alive (observations, nested followers).
    using Subscribe =
        std::function<std::shared_ptr<void>(Owner& owner, const std::function<void()>& changed)>;

    FollowingObservation(const Observable<std::shared_ptr<Owner>>& current, Subscribe subscribe,
                         std::function<void()> changed)
        : current_(current), subscribe_(std::move(subscribe)), changed_(std::move(changed)) {
        attach();
        pointer_ = current_.observe([this] {
            attach();
            changed_();
        });
    }
    FollowingObservation(const FollowingObservation&) = delete;
    FollowingObservation& operator=(const FollowingObservation&) = delete;
    ~FollowingObservation() {
        pointer_.reset();
        std::lock_guard lock(mutex_);
        kept_.reset();
    }

    // The object currently followed (may be null).
    std::shared_ptr<Owner> owner() const { return current_.get(); }

private:
    void attach() {
        std::shared_ptr<Owner> owner = current_.get();
        std::shared_ptr<void> kept = owner ? subscribe_(*owner, changed_) : nullptr;
        std::lock_guard lock(mutex_);
        // The new observations are in place before the old ones end; the old object's
        // observations (the local `kept`) go before the old object itself (the local `owner`).
        std::swap(owner_, owner);
        std::swap(kept_, kept);
    }

    const Observable<std::shared_ptr<Owner>>& current_;
    Subscribe subscribe_;
    std::function<void()> changed_;
    std::mutex mutex_;
    std::shared_ptr<Owner> owner_;  // keeps the followed object while its observations live
    std::shared_ptr<void> kept_;
    Observation pointer_;
};

// Observations of the given properties (each a const member function answering an Observable)
// of one object, kept together.
template <class Owner, class... Keys>
std::shared_ptr<void> observeKeys(Owner& owner, const std::function<void()>& changed,
                                  Keys... keys) {
    auto observations = std::make_shared<std::vector<Observation>>();
    (observations->push_back((owner.*keys)().observe(changed)), ...);
    return observations;
}

class TRDevice;
class Progress;

using DeviceFollower = FollowingObservation<TRDevice>;

// "device.<key>" for each key: calls `changed` when the current device is replaced and when one
// of the keys of the current device changes.
template <class... Keys>
std::unique_ptr<DeviceFollower> followDevice(const Observable<std::shared_ptr<TRDevice>>& device,
                                             std::function<void()> changed, Keys... keys) {
    return std::make_unique<DeviceFollower>(
        device,
        [keys...](TRDevice& owner, const std::function<void()>& onChange) {
            return observeKeys(owner, onChange, keys...);
        },
        std::move(changed));
}

// "device.progress.<every key>": calls `changed` when the current device is replaced, when its
// progress object is replaced, and when the progress's counts, description, cancellable or
// cancelled flag change.
std::unique_ptr<DeviceFollower> followDeviceProgress(
    const Observable<std::shared_ptr<TRDevice>>& device, std::function<void()> changed);
