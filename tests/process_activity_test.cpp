/*
 * Tests that a process activity takes a login manager's idle-sleep lock while it lasts and lets it
 * go when ended or destroyed, and that it still runs, logging one debug line, when no lock can be
 * had. A fake bus installed through setLoginManagerBus hands out pipe write ends as locks, so the
 * matching read end tells whether a lock is still held. With no fake installed, the activity goes
 * to the bus named by DBUS_SYSTEM_BUS_ADDRESS. The tests point that at a missing socket or, when
 * sd-bus is built in, at a private dbus-daemon carrying a fake logind. Every test that changes the
 * environment or the installed bus restores it afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef TR_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

#include "Log.h"
#include "ProcessActivity.h"

namespace {

using platform::ProcessActivity;

// A login manager that hands out the write end of a pipe as the lock: the lock is held for as
// long as some copy of that end is open, which the read end tells.
class FakeLoginManager : public platform::LoginManagerBus {
public:
    // The four arguments of one inhibit request, in call order.
    struct Call {
        std::string what, who, why, mode;
    };

    // Records every request, refused ones included. A refusal sets failure and returns -1;
    // otherwise the caller gets the write end and owns it, and closing it releases the lock.
    int inhibit(const std::string& what, const std::string& who, const std::string& why,
                const std::string& mode, std::string& failure) override {
        calls.push_back({what, who, why, mode});
        if (refusal) {
            failure = *refusal;
            return -1;
        }
        int ends[2];
        // The non-blocking read end lets held() tell an open writer (EAGAIN) from all writers
        // closed (read returns 0).
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        readEnds.push_back(ends[0]);
        return ends[1];
    }
    ~FakeLoginManager() override {
        for (int fd : readEnds) ::close(fd);
    }

    // Whether the lock handed out n-th is still held by someone.
    bool held(std::size_t n) const {
        char byte;
        // With nothing ever written, -1 with EAGAIN means some copy of the write end is still
        // open, and 0 means end of file, i.e. released. at() throws if fewer than n+1 locks were
        // handed out.
        return ::read(readEnds.at(n), &byte, 1) < 0 && errno == EAGAIN;
    }

    std::vector<Call> calls;
    std::vector<int> readEnds;
    std::optional<std::string> refusal;
};

class ProcessActivityLock : public ::testing::Test {
protected:
    // The fake is cleared in TearDown so later tests reach the real bus path.
    void SetUp() override { platform::setLoginManagerBus(bus); }
    void TearDown() override { platform::setLoginManagerBus(nullptr); }

    std::shared_ptr<FakeLoginManager> bus = std::make_shared<FakeLoginManager>();
};

TEST_F(ProcessActivityLock, HoldsTheSleepLockUntilTheActivityEnds) {
    trlog::ScopedCapture capture;
    auto transfer = ProcessActivity::begin("protocol_transfer");
    ASSERT_EQ(bus->calls.size(), 1u);
    const auto& call = bus->calls[0];
    EXPECT_EQ(call.what, "sleep:idle");
    EXPECT_EQ(call.who, "TavonRelik Reader");
    EXPECT_EQ(call.why, "protocol_transfer");
    EXPECT_EQ(call.mode, "block");
    EXPECT_TRUE(transfer->holdsSleepLock());
    EXPECT_TRUE(bus->held(0));

    auto clock = ProcessActivity::begin("time_set");
    EXPECT_TRUE(bus->held(1));
    // A second end() must do nothing further: lock 1 is checked as still held.
    transfer->end();
    transfer->end();
    EXPECT_FALSE(bus->held(0));
    EXPECT_FALSE(transfer->holdsSleepLock());
    EXPECT_TRUE(bus->held(1));  // each activity its own lock
    // Dropping the last pointer ends the activity just as end() does.
    clock.reset();              // the last holder let go: ended
    EXPECT_FALSE(bus->held(1));
    // When a lock is taken, no "no sleep lock" line may be logged.
    for (const auto& text : capture.texts())
        EXPECT_EQ(text.find("no sleep lock"), std::string::npos);
}

// No bus, no logind, or a refusal: the activity lasts all the same and says once why it holds no
// lock.
TEST_F(ProcessActivityLock, WithoutALockTheActivityStillWorks) {
    // The refusal text is expected verbatim in parentheses in the log line.
    bus->refusal = "no system bus: No such file or directory";
    trlog::ScopedCapture capture;
    // Other activities may already be listed, so counts are taken relative to this base.
    const auto base = ProcessActivity::activeReasons().size();
    auto transfer = ProcessActivity::begin("protocol_transfer");
    EXPECT_TRUE(transfer->active());
    EXPECT_FALSE(transfer->holdsSleepLock());
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base + 1);
    transfer->end();
    EXPECT_FALSE(transfer->active());
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base);
    int lines = 0;
    for (const auto& message : capture.messages()) {
        if (message.text.find("no sleep lock") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(message.level, trlog::Level::Debug);
        EXPECT_EQ(message.text,
                  "activity \"protocol_transfer\": no sleep lock taken (no system "
                  "bus: No such file or directory)");
    }
    EXPECT_EQ(lines, 1);
}

// The system's own bus where there is none to reach, as in a container.
TEST(ProcessActivity, WithoutASystemBusTakesNoLock) {
    // The value is copied to a string because setenv may invalidate the pointer getenv returned.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    // Clearing any installed bus makes begin go to the system bus at the address above.
    platform::setLoginManagerBus(nullptr);
    trlog::ScopedCapture capture;
    auto activity = ProcessActivity::begin("time_set");
    // The variable is restored before any check runs.
    if (previous)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(activity->active());
    EXPECT_FALSE(activity->holdsSleepLock());
    int lines = 0;
    for (const auto& text : capture.texts())
        if (text.rfind("activity \"time_set\": no sleep lock taken (", 0) == 0) ++lines;
    EXPECT_EQ(lines, 1);
}

}  // namespace

#ifdef TR_HAVE_SD_BUS
// The real sd-bus path against a private message bus (dbus-daemon) standing in for the system
// bus, with a login manager of the test's own on it.
class PrivateSystemBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/dbus-daemon (Debian package dbus-daemon) to run a bus";
        // mkdtemp replaces the XXXXXX in place; the folder holds the bus socket.
        char pattern[] = "/tmp/activity-bus-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        address_ = "unix:path=" + folder_ + "/bus";
        const std::string addressOption = "--address=" + address_;
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        // The child sends its output to /dev/null and runs the daemon in the foreground on the
        // private socket. If exec fails, _exit(127) ends it without running the test process's
        // exit handlers.
        if (daemon_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", addressOption.c_str(),
                    "--nofork", "--nopidfile", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 500 × 10 ms = 5 s for the daemon to create its socket.
        for (int i = 0; i < 500 && ::access((folder_ + "/bus").c_str(), F_OK) != 0; ++i)
            ::usleep(10'000);
        ASSERT_EQ(::access((folder_ + "/bus").c_str(), F_OK), 0) << "dbus-daemon did not start";
        const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (previous) previousAddress_ = previous;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        platform::setLoginManagerBus(nullptr);
    }
    void TearDown() override {
        // The fake logind is torn down first so its connection closes before the daemon is
        // stopped.
        logind_.reset();
        if (previousAddress_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        if (!folder_.empty()) {
            ::unlink((folder_ + "/bus").c_str());
            ::rmdir(folder_.c_str());
        }
    }

    // logind's Manager.Inhibit, answering with the write end of a pipe whose read end it keeps.
    class FakeLogind {
    public:
        // Connects as a client, registers Inhibit at the login1 object path and claims the
        // well-known name so the activity's calls reach it. The loop thread handles messages until
        // stop_ is set, waking every 50 ms so the destructor's stop is seen.
        explicit FakeLogind(const std::string& address) {
            EXPECT_GE(sd_bus_new(&bus_), 0);
            EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
            EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
            EXPECT_GE(sd_bus_start(bus_), 0);
            EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", kVtable, this),
                      0);
            EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
            loop_ = std::thread([this] {
                while (!stop_) {
                    // Drains every queued message before waiting again.
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                    sd_bus_wait(bus_, 50'000);
                }
            });
        }
        ~FakeLogind() {
            stop_ = true;
            loop_.join();
            sd_bus_flush_close_unref(bus_);
            for (int fd : readEnds_) ::close(fd);
        }

        // Returns a copy under the mutex, since the loop thread appends from the handler.
        std::vector<std::string> calls() {
            std::lock_guard lock(mutex_);
            return calls_;
        }
        // Waits a little for the lock's last copy to close: the bus passes it on asynchronously.
        bool releasedWithin(std::size_t n, std::chrono::milliseconds wait) {
            // The descriptor is copied under the lock and polled without it, so the handler thread
            // is never blocked.
            int fd;
            {
                std::lock_guard lock(mutex_);
                fd = readEnds_.at(n);
            }
            pollfd poll{fd, POLLIN, 0};
            char byte;
            // Released means the read end became readable and read returns 0 (end of file). A poll
            // timeout returns 0 and gives false.
            return ::poll(&poll, 1, int(wait.count())) == 1 && ::read(fd, &byte, 1) == 0;
        }

    private:
        // Runs on the loop thread. A negative return, from a bad message or a failed pipe2, makes
        // sd-bus send an error reply.
        static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
            auto* logind = static_cast<FakeLogind*>(self);
            const char *what, *who, *why, *mode;
            int result = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
            if (result < 0) return result;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
            {
                std::lock_guard lock(logind->mutex_);
                logind->calls_.push_back(std::string(what) + " " + who + " " + why + " " + mode);
                logind->readEnds_.push_back(ends[0]);
            }
            // sd-bus duplicates a descriptor appended as "h", so the local write end is closed
            // right after the reply.
            result = sd_bus_reply_method_return(message, "h", ends[1]);
            ::close(ends[1]);
            return result;
        }
        static constexpr sd_bus_vtable kVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, 0),
            SD_BUS_VTABLE_END,
        };

        sd_bus* bus_ = nullptr;
        std::atomic<bool> stop_{false};
        std::thread loop_;
        std::mutex mutex_;
        std::vector<std::string> calls_;
        std::vector<int> readEnds_;
    };

    std::string folder_, address_;
    std::optional<std::string> previousAddress_;
    pid_t daemon_ = -1;
    std::unique_ptr<FakeLogind> logind_;
};

TEST_F(PrivateSystemBus, LogindHoldsTheLockUntilTheActivityEnds) {
    logind_ = std::make_unique<FakeLogind>(address_);
    auto transfer = ProcessActivity::begin("protocol_transfer");
    EXPECT_TRUE(transfer->holdsSleepLock());
    EXPECT_EQ(logind_->calls(),
              std::vector<std::string>{"sleep:idle TavonRelik Reader protocol_transfer block"});
    // No end of file within 50 ms: the lock is still held.
    EXPECT_FALSE(logind_->releasedWithin(0, std::chrono::milliseconds(50)));
    transfer->end();
    // Up to 5 s is allowed because the release travels through the bus.
    EXPECT_TRUE(logind_->releasedWithin(0, std::chrono::seconds(5)));
}

// A bus without a login manager: the bus's own answer is the reason given.
TEST_F(PrivateSystemBus, WithoutLogindTakesNoLock) {
    // No FakeLogind is started, so nothing owns the login1 name and the bus's error becomes the
    // logged reason.
    trlog::ScopedCapture capture;
    auto clock = ProcessActivity::begin("time_set");
    EXPECT_TRUE(clock->active());
    EXPECT_FALSE(clock->holdsSleepLock());
    int lines = 0;
    for (const auto& text : capture.texts())
        if (text.rfind("activity \"time_set\": no sleep lock taken (", 0) == 0) ++lines;
    EXPECT_EQ(lines, 1);
}
#endif
