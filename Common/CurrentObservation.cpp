/*
 * Builds the follower behind "device.progress.*" by nesting two followers: the outer one follows
 * the current device, and for each device an inner one follows that device's progress object and
 * subscribes to five of its properties, so a change at any level calls `changed`.
 */
#include "CurrentObservation.h"

#include "Progress.h"
#include "TRDevice.h"

std::unique_ptr<DeviceFollower> followDeviceProgress(
    const Observable<std::shared_ptr<TRDevice>>& device, std::function<void()> changed) {
    auto progressKeys = [](Progress& progress,
                           const std::function<void()>& onChange) -> std::shared_ptr<void> {
        // The vector is handed back as an opaque shared_ptr<void>; its Observations end only when
        // the follower that keeps it drops it.
        auto observations = std::make_shared<std::vector<Observation>>();
        observations->push_back(progress.totalUnitCount.observe(onChange));
        observations->push_back(progress.completedUnitCount.observe(onChange));
        observations->push_back(progress.cancellable.observe(onChange));
        observations->push_back(progress.localizedDescription.observe(onChange));
        observations->push_back(progress.cancelled.observe(onChange));
        return observations;
    };
    return std::make_unique<DeviceFollower>(
        device,
        [progressKeys](TRDevice& owner,
                       const std::function<void()>& onChange) -> std::shared_ptr<void> {
            // The outer follower holds the device in owner_ while this inner follower lives (its
            // kept_ goes first), so the reference to the device's progress observable outlives the
            // inner follower.
            return std::make_shared<FollowingObservation<Progress>>(owner.progress(), progressKeys,
                                                                    onChange);
        },
        std::move(changed));
}
