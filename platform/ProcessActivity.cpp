/*
 * Tracks long operations and holds a logind sleep inhibitor lock for each. begin records the
 * reason in a process-wide registry, asks the current LoginManagerBus for a lock, and wraps the
 * descriptor in a ProcessActivity. end closes the descriptor and removes the registry entry once.
 * The bus can be replaced through setLoginManagerBus and is read under its own mutex only when an
 * activity begins, so a replacement leaves running activities alone. Built without sd-bus, the bus
 * always fails and activities run without a lock.
 */
#include "ProcessActivity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>

#ifdef TR_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

#include "Log.h"

namespace platform {
namespace {

std::mutex registryMutex;
// Ids only grow, so the map's key order is the order in which activities began.
std::uint64_t nextId = 1;
std::map<std::uint64_t, std::string>& registry() {
    static auto* open = new std::map<std::uint64_t, std::string>;  // outlives late ends at exit
    return *open;
}

std::mutex busMutex;
std::shared_ptr<LoginManagerBus>& currentBus() {
    // Reached first under busMutex; heap-allocated so it stays valid at exit, like the registry.
    static auto* bus = new std::shared_ptr<LoginManagerBus>(systemLoginManagerBus());
    return *bus;
}

#ifdef TR_HAVE_SD_BUS
// One connection per lock: activities are rare, and a connection of their own keeps them free of
// sd-bus's rule of one thread per bus object.
class SdBusLoginManager : public LoginManagerBus {
public:
    int inhibit(const std::string& what, const std::string& who, const std::string& why,
                const std::string& mode, std::string& failure) override {
        sd_bus* bus = nullptr;
        // sd-bus returns negative errno values, hence strerror(-result) below.
        int result = sd_bus_open_system(&bus);
        if (result < 0) {
            failure = std::string("no system bus: ") + std::strerror(-result);
            return -1;
        }
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int lock = -1;
        result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                                "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "Inhibit");
        // Each step runs only while every earlier one succeeded, so result carries the first
        // failure to the end.
        if (result >= 0)
            result = sd_bus_message_append(call, "ssss", what.c_str(), who.c_str(), why.c_str(),
                                           mode.c_str());
        // The activity begins on the main thread: a bus that does not answer soon counts as none.
        if (result >= 0) result = sd_bus_call(bus, call, kTimeoutMicroseconds, &error, &reply);
        int fd = -1;
        if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
        // The descriptor belongs to the reply; the lock lives on in a copy of our own.
        if (result >= 0) {
            // The duplicate is the lowest free descriptor at or above 3, so it never lands on
            // standard input, output or error. Close-on-exec keeps child processes from holding
            // the lock.
            lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (lock < 0) result = -errno;
        }
        // A bus error's text wins over the errno text. Its message is used when present, otherwise
        // its name.
        if (result < 0)
            failure = sd_bus_error_is_set(&error)
                          ? std::string(error.message ? error.message : error.name)
                          : std::string(std::strerror(-result));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
        // -1 on any failure, since lock is set only by a successful duplicate.
        return lock;
    }

private:
    // One second.
    static constexpr std::uint64_t kTimeoutMicroseconds = 1'000'000;
};
#else
class SdBusLoginManager : public LoginManagerBus {
public:
    int inhibit(const std::string&, const std::string&, const std::string&, const std::string&,
                std::string& failure) override {
        failure = "built without sd-bus";
        return -1;
    }
};
#endif

}  // namespace

std::shared_ptr<LoginManagerBus> systemLoginManagerBus() {
    return std::make_shared<SdBusLoginManager>();
}

void setLoginManagerBus(std::shared_ptr<LoginManagerBus> bus) {
    std::lock_guard lock(busMutex);
    // A null bus restores a fresh system bus.
    currentBus() = bus ? std::move(bus) : systemLoginManagerBus();
}

std::shared_ptr<ProcessActivity> ProcessActivity::begin(const std::string& reason,
                                                        ActivityOptions options) {
    std::uint64_t id;
    {
        std::lock_guard lock(registryMutex);
        id = nextId++;
        // Registered before the bus call, so activeReasons lists the activity even while the
        // inhibit call waits, for up to a second.
        registry().emplace(id, reason);
    }
    // The options appear only in this debug line, in hex.
    TRLogDebug("begin activity \"%s\" (options 0x%llx)", reason.c_str(),
               static_cast<unsigned long long>(options));
    std::shared_ptr<LoginManagerBus> bus;
    {
        std::lock_guard lock(busMutex);
        // Copied under busMutex and called outside it, so a slow bus does not block
        // setLoginManagerBus or other activities from reading the bus.
        bus = currentBus();
    }
    std::string failure;
    const int lock = bus->inhibit("sleep:idle", "TavonRelik Reader", reason, "block", failure);
    // A failed lock still yields a working activity that holds no lock.
    if (lock < 0)
        TRLogDebug("activity \"%s\": no sleep lock taken (%s)", reason.c_str(), failure.c_str());
    return std::shared_ptr<ProcessActivity>(new ProcessActivity(reason, id, lock));
}

ProcessActivity::ProcessActivity(std::string reason, std::uint64_t id, int lock)
    : reason_(std::move(reason)), id_(id), lock_(lock) {}

ProcessActivity::~ProcessActivity() {
    end();
}

void ProcessActivity::end() {
    int lock;
    {
        std::lock_guard guard(mutex_);
        // ended_ under mutex_ makes end idempotent; the destructor's later call returns here.
        if (ended_) return;
        ended_ = true;
        lock = std::exchange(lock_, -1);
    }
    // Closing the descriptor releases the inhibitor lock.
    if (lock >= 0) ::close(lock);
    {
        std::lock_guard guard(registryMutex);
        // The close and the registry update run outside mutex_, so active() and holdsSleepLock()
        // already report the end.
        registry().erase(id_);
    }
    TRLogDebug("end activity \"%s\"", reason_.c_str());
}

bool ProcessActivity::active() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

bool ProcessActivity::holdsSleepLock() const {
    std::lock_guard lock(mutex_);
    return lock_ >= 0;
}

std::vector<std::string> ProcessActivity::activeReasons() {
    std::lock_guard lock(registryMutex);
    std::vector<std::string> reasons;
    // Map order by id, so the oldest activity comes first.
    for (const auto& [id, reason] : registry()) reasons.push_back(reason);
    return reasons;
}

}  // namespace platform
