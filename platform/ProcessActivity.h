#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Options of an activity; a user-initiated one keeps the system from idling while it lasts.
enum class ActivityOptions : std::uint64_t { UserInitiated = 0xFFFFFF };

// A long operation the system should let finish (a transfer, a clock setting). On Linux there
// is no inhibitor to hold without spawning a helper, so it only logs at debug level and keeps
// the reason while it lasts. The object stands for the activity: end() or destruction ends it,
// once. Share it (shared_ptr) with whatever ends the operation, such as a completion wrapper.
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

    // The reasons of the activities that have begun and not ended, oldest first.
    static std::vector<std::string> activeReasons();

private:
    ProcessActivity(std::string reason, std::uint64_t id);

    const std::string reason_;
    const std::uint64_t id_;
    mutable std::mutex mutex_;
    bool ended_ = false;
};

}  // namespace platform
