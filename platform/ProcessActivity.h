#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Options of an activity; a user-initiated one keeps the system from idling while it lasts.
enum class ActivityOptions : std::uint64_t { UserInitiated = 0xFFFFFF };

// The part of the system bus that activities use: the login manager's inhibitor locks. A seam, so
// that tests can put a fake bus in its place.
class LoginManagerBus {
public:
    virtual ~LoginManagerBus() = default;
    // Manager.Inhibit(what, who, why, mode): a descriptor that holds the lock until it is closed,
    // owned by the caller; or -1 with `failure` saying why no lock was taken.
    virtual int inhibit(const std::string& what, const std::string& who, const std::string& why,
                        const std::string& mode, std::string& failure) = 0;
};

// logind on the system bus, through sd-bus.
std::shared_ptr<LoginManagerBus> systemLoginManagerBus();
// The bus that activities begun from now on use; null puts the system's back.
void setLoginManagerBus(std::shared_ptr<LoginManagerBus> bus);

// A long operation the system should let finish (a transfer, a clock setting). While it lasts it
// holds logind's "sleep:idle" inhibitor lock in "block" mode; where there is no system bus or no
// logind (containers, CI) it works all the same and says so in one debug line. The object stands
// for the activity: end() or destruction ends it, once, and releases the lock. Share it
// (shared_ptr) with whatever ends the operation, such as a completion wrapper.
class ProcessActivity {
public:
    static std::shared_ptr<ProcessActivity> begin(
        const std::string& reason, ActivityOptions options = ActivityOptions::UserInitiated);
    ~ProcessActivity();
    ProcessActivity(const ProcessActivity&) = delete;
    ProcessActivity& operator=(const ProcessActivity&) = delete;

    void end();
    bool active() const;
    const std::string& reason() const { return reason_; }
    // Whether the system's sleep lock is held for this activity.
    bool holdsSleepLock() const;

    // The reasons of the activities that have begun and not ended, oldest first.
    static std::vector<std::string> activeReasons();

private:
    ProcessActivity(std::string reason, std::uint64_t id, int lock);

    const std::string reason_;
    const std::uint64_t id_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    int lock_ = -1;
};

}  // namespace platform
