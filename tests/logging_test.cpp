/*
 * Exercises the logging library's file outputs, file naming, line formatting, folder choice, full
 * set-up, message capture and level filtering. The LogFolder fixture gives each test a scratch
 * folder and a clock held in an atomic that only advance() moves, so rolling by age is decided by
 * the test, not by real time. A FileOutput sits over a LogFileManager, which gives timestamped
 * application names, or a TRDeviceLogFileManager, which gives fixed device names. Tests write to
 * an output directly or through the global facade, and call trlog::flush before reading files so
 * that queued work, roll requests included, has already run. LoggingSetup adds setupLogging with a
 * fake system log on the same folder and removes every sink it added when it is torn down.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "Log.h"
#include "LogCapture.h"
#include "LogContextFilterFormatter.h"
#include "LogFileOutput.h"
#include "LogSetup.h"
#include "LogSystemOutput.h"
#include "TRDeviceFileFormatter.h"
#include "TRDeviceLogFileManager.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trlog::Level;

// Short name for the device traffic context: the device formatter keeps only messages of this
// context, and a context filter can drop them.
constexpr int Traffic = trlog::ContextDeviceTraffic;

// A scratch log folder and a clock that moves only when told.
class LogFolder : public ::testing::Test {
protected:
    LogFolder() {
        std::random_device random;
        // A random suffix keeps concurrent test processes out of each other's folders.
        folder_ = fs::temp_directory_path() / ("trlog-" + std::to_string(random()));
        fs::create_directories(folder_);
    }
    ~LogFolder() override {
        std::error_code error;
        // The error_code overload keeps teardown from throwing when the folder is already gone or
        // cannot be removed.
        fs::remove_all(folder_, error);
    }

    trlog::FileOutput::Clock clock() {
        // The lambda captures this, so an output built with this clock must not outlive the
        // fixture; every test here creates its outputs inside the test body.
        return [this] { return now_.load(); };
    }
    // Called only from the test thread; outputs see the new time on their next read of now_.
    void advance(std::chrono::seconds by) { now_ = now_.load() + by; }

    // Device outputs keep at most five files and use the device formatter, so only Traffic
    // messages reach the file (see the formatting test).
    std::shared_ptr<trlog::FileOutput> deviceOutput() {
        auto manager = std::make_shared<TRDeviceLogFileManager>(folder_);
        manager->setMaximumNumberOfLogFiles(5);
        auto output = std::make_shared<trlog::FileOutput>(manager, clock());
        output->setLogFormatter(TRDeviceFileFormatter::deviceLogFormatter());
        return output;
    }
    // Application outputs get no formatter here and keep seven files unless the test says
    // otherwise.
    std::shared_ptr<trlog::FileOutput> appOutput(std::size_t keep = 7) {
        auto manager = std::make_shared<trlog::LogFileManager>(folder_, "org.example.reader");
        manager->setMaximumNumberOfLogFiles(keep);
        return std::make_shared<trlog::FileOutput>(manager, clock());
    }

    static void write(trlog::FileOutput& output, const std::string& text, int context = Traffic,
                      Level level = Level::Info) {
        output.write(trlog::Message{level, context, text, "", "", 0});
    }
    // A roll request runs on the writer thread, after everything logged before it.
    static void roll(trlog::FileOutput& output) {
        output.rollLogFile();
        // rollLogFile only queues the request; flush waits until it has run, so the next write
        // already sees the new state.
        trlog::flush();
    }

    std::vector<std::string> fileNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        // Sorting makes comparisons independent of directory order; "device 2.log" sorts before
        // "device.log" because a space (0x20) is smaller than a dot (0x2E).
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const { return trtest::readFile(folder_ / name); }

    fs::path folder_;
    // Starts at real wall-clock time so creation dates are plausible; only advance() or direct
    // assignment moves it afterwards.
    std::atomic<trlog::TimePoint> now_{std::chrono::system_clock::now()};
};

TEST(LogNaming, DefaultNamesCarryTheCreationTimeInUtcAndDeviceNamesAreFixed) {
    trlog::LogFileManager app("/logs", "org.example.reader");
    TRDeviceLogFileManager device("/logs");
    // 2026-03-04 05:06:07.089 UTC
    const trlog::TimePoint t =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
    // The application name is the prefix, a space, the UTC creation time down to milliseconds, and
    // ".log"; the device manager ignores the time.
    EXPECT_EQ(app.newLogFileName(t), "org.example.reader 2026-03-04--05-06-07-089.log");
    EXPECT_EQ(device.newLogFileName(t), "device.log");

    struct Case {
        const char* name;
        bool app, device;
    } cases[] = {
        {"org.example.reader 2026-03-04--05-06-07-089.log", true, false},
        {"org.example.reader 2026-03-04--05-06-07-089 2.log", true, false},
        {"org.example.reader.log", false, false},
        {"org.example.reader 2026-03-04.txt", false, false},
        {"device.log", false, true},
        {"device 7.log", false, true},
        {"devices.txt", false, true},  // recognition is by prefix alone
        {"my device.log", false, false},
    };
    // The application manager needs prefix, space, timestamp and ".log", with an optional "
    // 2"-style counter; the device manager accepts any name that begins with "device".
    for (const auto& c : cases) {
        EXPECT_EQ(app.isLogFile(c.name), c.app) << c.name;
        EXPECT_EQ(device.isLogFile(c.name), c.device) << c.name;
    }
    // The default quota is 20 MiB, that is 20,971,520 bytes.
    EXPECT_EQ(app.logFilesDiskQuota(), 20u * 1024 * 1024);
}

TEST(LogFormatting, LineFeedOnlyWhenMissingAndFormattersDropByContext) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {{"P", "P\n"}, {"v 6.07\n", "v 6.07\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}};
    // A line feed is appended only when the text does not already end in one, so the empty text
    // becomes a single "\n" and an inner "\n" is left alone.
    for (const auto& c : cases) EXPECT_EQ(trlog::logLine(c.text), c.line) << c.text;

    trlog::ContextFilterFormatter dropTraffic;
    dropTraffic.addToBlacklist(Traffic);
    auto device = TRDeviceFileFormatter::deviceLogFormatter();
    const trlog::Message traffic{Level::Info, Traffic, "X\r", "", "", 0};
    const trlog::Message other{Level::Warning, 0, "w", "", "", 0};
    // formatLogMessage returns an empty optional to drop a message; the blacklist drops by context
    // whatever the level.
    EXPECT_FALSE(dropTraffic.formatLogMessage(traffic));
    EXPECT_EQ(dropTraffic.formatLogMessage(other), "w");
    // The device formatter passes traffic text unchanged, carriage return included, and drops
    // every other context.
    EXPECT_EQ(device->formatLogMessage(traffic), "X\r");
    EXPECT_FALSE(device->formatLogMessage(other));
}

// The first write creates "device.log"; each roll archives the current file and the next write
// takes the lowest free numbered name, starting at 2.
TEST_F(LogFolder, DeviceFilesAreNumberedFromTwoAndRolledFilesAreArchived) {
    auto output = deviceOutput();
    write(*output, "one");
    roll(*output);
    write(*output, "two\n");
    roll(*output);
    write(*output, "three");
    EXPECT_EQ(fileNames(),
              (std::vector<std::string>{"device 2.log", "device 3.log", "device.log"}));
    EXPECT_EQ(read("device.log"), "one\n");
    EXPECT_EQ(read("device 2.log"), "two\n");
    EXPECT_EQ(read("device 3.log"), "three\n");
    EXPECT_TRUE(trlog::LogFileManager::isArchived(folder_ / "device.log"));
    EXPECT_TRUE(trlog::LogFileManager::isArchived(folder_ / "device 2.log"));
    // Only rolled or full files carry the archived mark; the file being written does not.
    EXPECT_FALSE(trlog::LogFileManager::isArchived(folder_ / "device 3.log"));
    EXPECT_EQ(output->currentLogFile(), folder_ / "device 3.log");

    // The plain name is free again once its file is gone.
    fs::remove(folder_ / "device.log");
    // After "device.log" is deleted, the roll archives "device 3.log" and the next write picks the
    // plain name again because it is the lowest free one.
    roll(*output);
    write(*output, "four");
    EXPECT_EQ(read("device.log"), "four\n");
}

TEST_F(LogFolder, RollsWhenTheFileReachesOneMebibyteOrOneDayOfAge) {
    auto output = deviceOutput();
    // 1023 characters plus the appended line feed make 1024 bytes, so 1024 writes fill exactly
    // 1,048,576 bytes.
    const std::string line(1023, 'x');  // 1 KiB with its line feed
    for (int i = 0; i < 1024; ++i) write(*output, line);
    EXPECT_EQ(fileNames(), std::vector<std::string>{"device.log"});
    // Reaching the size limit archives the file at once but leaves it in place; the roll to a new
    // file happens only with the next write.
    EXPECT_TRUE(trlog::LogFileManager::isArchived(folder_ / "device.log"));
    EXPECT_EQ(fs::file_size(folder_ / "device.log"), 1024u * 1024);
    write(*output, "next");
    EXPECT_EQ(read("device 2.log"), "next\n");

    // 86399 s is one second short of the 86400 s rolling frequency, so the file is kept; the extra
    // second makes its age equal the limit, which triggers the roll.
    advance(86399s);
    write(*output, "still young");
    EXPECT_EQ(fileNames().size(), 2u);
    advance(1s);
    write(*output, "a day old");
    EXPECT_EQ(read("device 2.log"), "next\nstill young\n");
    EXPECT_EQ(read("device 3.log"), "a day old\n");
    EXPECT_TRUE(trlog::LogFileManager::isArchived(folder_ / "device 2.log"));
}

TEST_F(LogFolder, KeepsTheNewestFilesUpToTheCountAndTheQuota) {
    auto device = deviceOutput();
    for (int i = 1; i <= 6; ++i) {
        write(*device, "traffic " + std::to_string(i));
        // Six writes with a roll after each make six files; with a limit of five the oldest,
        // "device.log", is deleted.
        roll(*device);
    }
    // The sixth file makes the oldest one go.
    EXPECT_EQ(fileNames(), (std::vector<std::string>{"device 2.log", "device 3.log", "device 4.log",
                                                     "device 5.log", "device 6.log"}));
    // The freed plain name comes back for the newest file, which stays; the oldest goes.
    write(*device, "traffic 7");
    // The seventh file reuses the freed plain name, and keeping five again deletes the now oldest
    // "device 2.log", even though "device.log" sorts last by name.
    EXPECT_EQ(fileNames(), (std::vector<std::string>{"device 3.log", "device 4.log", "device 5.log",
                                                     "device 6.log", "device.log"}));
    EXPECT_EQ(read("device.log"), "traffic 7\n");

    fs::remove_all(folder_);
    auto app = appOutput();
    std::vector<std::string> created;
    for (int i = 1; i <= 8; ++i) {
        write(*app, "message", 0);
        created.push_back(app->currentLogFile()->filename().string());
        roll(*app);
        // Moving the clock one second per file gives each application file a distinct,
        // time-ordered name, so the last sorted name is the newest one.
        advance(1s);
    }
    auto names = fileNames();
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(std::count(names.begin(), names.end(), created.front()), 0);
    EXPECT_EQ(names.back(), created.back());

    // Three files of 1000 bytes exceed a quota of 2500: only the two newest stay.
    fs::remove_all(folder_);
    auto small = appOutput();
    // The quota counts the open file too: "c", "d" and "newest" take 1000 + 1000 + 7 = 2007 bytes,
    // and adding "b" would make 3007, above 2500.
    small->logFileManager().setLogFilesDiskQuota(2500);
    for (int i = 0; i < 4; ++i) {
        write(*small, std::string(999, char('a' + i)), 0);
        roll(*small);
        advance(1s);
    }
    write(*small, "newest", 0);
    names = fileNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(read(names[0]), std::string(999, 'c') + "\n");
    EXPECT_EQ(read(names[1]), std::string(999, 'd') + "\n");
    EXPECT_EQ(read(names[2]), "newest\n");
}

TEST_F(LogFolder, AtStartTheNewestFileIsContinuedUnlessArchivedFullOrTooOld) {
    enum class Left { Open, Archived, Full, DayOld };
    struct Case {
        Left left;
        bool continued;
    } cases[] = {
        {Left::Open, true}, {Left::Archived, false}, {Left::Full, false}, {Left::DayOld, false}};
    for (const auto& c : cases) {
        fs::remove_all(folder_);
        // Each case starts from an empty folder and a fresh clock so the cases cannot affect each
        // other.
        now_ = std::chrono::system_clock::now();
        {
            auto earlier = deviceOutput();
            write(*earlier, "earlier");
            if (c.left == Left::Archived) roll(*earlier);
        }
        // Resizing to exactly 1 MiB makes the file count as full without writing a megabyte of
        // lines.
        if (c.left == Left::Full) fs::resize_file(folder_ / "device.log", 1024 * 1024);
        if (c.left == Left::DayOld)
            now_ = trlog::LogFileManager::logFileInfo(folder_ / "device.log").creationDate + 86400s;

        auto output = deviceOutput();
        write(*output, "later");
        // The index is used only to label failures with the case that produced them.
        const int index = static_cast<int>(c.left);
        if (c.continued) {
            EXPECT_EQ(fileNames(), std::vector<std::string>{"device.log"}) << index;
            EXPECT_EQ(read("device.log"), "earlier\nlater\n") << index;
        } else {
            EXPECT_EQ(fileNames(), (std::vector<std::string>{"device 2.log", "device.log"}))
                << index;
            EXPECT_EQ(read("device 2.log"), "later\n") << index;
        }
    }
}

TEST_F(LogFolder, ARollRequestTakesEffectAfterWhatWasLoggedBeforeItAndIsVoidWithNoFileOpen) {
    fs::remove_all(folder_);
    auto output = deviceOutput();
    // With no file open a roll request has no effect, and the folder is not even created.
    roll(*output);  // nothing open: nothing happens
    EXPECT_FALSE(fs::exists(folder_));
    trlog::addSink(output);
    TRLogTraffic("before");
    // Going through the facade, the roll request is ordered between the two messages, so "before"
    // stays in the first file and "after" opens the second.
    output->rollLogFile();
    TRLogTraffic("after");
    trlog::flush();
    trlog::removeSink(output);
    EXPECT_EQ(read("device.log"), "before\n");
    EXPECT_EQ(read("device 2.log"), "after\n");
    // A folder the output made itself is the user's alone.
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogFolder, AFolderThatCannotBeMadeCostsOnlyTheMessages) {
    std::ofstream(folder_ / "plain-file") << "x";
    // A folder under a regular file can never be created, so every write fails to open a file.
    auto manager = std::make_shared<TRDeviceLogFileManager>(folder_ / "plain-file" / "logs");
    auto output = std::make_shared<trlog::FileOutput>(manager, clock());
    for (int i = 0; i < 3; ++i) write(*output, "lost");
    // The failed writes throw nothing and leave no current file; the messages are simply lost.
    EXPECT_FALSE(output->currentLogFile());
}

TEST(LogFolderName, FollowsXdgStateHome) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    // The value is copied because later setenv calls may invalidate the pointer getenv returned.
    const std::string saved = savedState ? savedState : "";
    setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    EXPECT_EQ(trlog::defaultLogFolder("reader"), fs::path("/var/tmp/state/reader"));
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(trlog::defaultLogFolder("reader"),
              fs::path(std::getenv("HOME")) / ".local/state/reader");
    // A relative XDG_STATE_HOME is ignored and the folder falls back to HOME/.local/state.
    setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(trlog::defaultLogFolder("reader"),
              fs::path(std::getenv("HOME")) / ".local/state/reader");
    // The saved value, or its absence, is put back so later tests see the original environment.
    if (savedState)
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

// The whole set-up with a fake system log: each message reaches exactly the outputs it belongs to.
class LoggingSetup : public LogFolder {
protected:
    LoggingSetup() {
        systemLog_ =
            std::make_shared<trlog::SystemLogOutput>([this](int priority, const std::string& text) {
                std::lock_guard lock(mutex_);
                system_.push_back(std::to_string(priority) + " " + text);
            });
        // setupLogging receives the application name, the scratch folder, the fake system output
        // and the fixture clock.
        loggers_ = trlog::setupLogging({"org.example.reader", folder_, systemLog_, clock()});
    }
    ~LoggingSetup() override {
        // Capture is stopped and every sink removed because the fake output captures this and must
        // not be reached after the fixture is gone.
        trlog::stopCapture();
        trlog::removeSink(loggers_.systemLogger);
        trlog::removeSink(loggers_.fileLogger);
        trlog::removeSink(loggers_.deviceFileLogger);
    }
    std::vector<std::string> systemLog() {
        // Flushing first guarantees every message logged so far has reached the fake system log.
        trlog::flush();
        std::lock_guard lock(mutex_);
        return system_;
    }
    std::string appLog() {
        trlog::flush();
        // The application file name carries a timestamp, so it is looked up through the output
        // rather than guessed.
        return read(loggers_.fileLogger->currentLogFile()->filename().string());
    }

    std::shared_ptr<trlog::SystemLogOutput> systemLog_;
    trlog::Loggers loggers_;
    std::mutex mutex_;
    std::vector<std::string> system_;
};

TEST_F(LoggingSetup, EachMessageReachesTheOutputsItBelongsTo) {
    TRLogTraffic("P");
    TRLogWarn("low battery %d%%", 10);
    TRLogInfo("USB Device Found\n");
    TRLogTraffic("v 6.07\n");
    TRLogError("Timeout");
    trlog::flush();

    const auto names = fileNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "device.log");
    EXPECT_TRUE(names[1].starts_with("org.example.reader ")) << names[1];
    // Traffic messages reach only the device file, and the text that already ended in "\n" gets no
    // second one.
    EXPECT_EQ(read("device.log"), "P\nv 6.07\n");
    EXPECT_EQ(appLog(), "low battery 10%\nUSB Device Found\nTimeout\n");
    // Only warnings and errors reach the system log, with their syslog priorities LOG_WARNING and
    // LOG_ERR.
    EXPECT_EQ(systemLog(),
              (std::vector<std::string>{std::to_string(LOG_WARNING) + " low battery 10%",
                                        std::to_string(LOG_ERR) + " Timeout"}));
    EXPECT_EQ(loggers_.fileLogger->logFileManager().maximumNumberOfLogFiles(), 7u);
    EXPECT_EQ(loggers_.deviceFileLogger->logFileManager().maximumNumberOfLogFiles(), 5u);
    EXPECT_EQ(loggers_.fileLogger->rollingFrequency(), 86400s);
    EXPECT_EQ(loggers_.deviceFileLogger->rollingFrequency(), 86400s);

    // A removal of the device rolls the traffic log; the next traffic opens the next number.
    loggers_.deviceFileLogger->rollLogFile();
    TRLogTraffic("P");
    trlog::flush();
    EXPECT_EQ(read("device 2.log"), "P\n");
}

TEST_F(LoggingSetup, CapturedMessagesComeBackOnContextZeroAndAreNotWrittenToTheSystemLogAgain) {
    trlog::ScopedCapture all;
    // The toolkit's own messages, as its message handler hands them in.
    EXPECT_TRUE(trlog::captureMessage(Level::Warning, "QWidget: a toolkit warning"));
    // The process's own syslog writes, from any library.
    errno = ENOENT;
    ::syslog(LOG_USER | LOG_NOTICE, "helper says %d: %m", 7);
    ::syslog(LOG_DEBUG, "a debug line");

    // At a capture level of Warning, Info messages from either path are refused.
    trlog::setCaptureLevel(Level::Warning);
    EXPECT_FALSE(trlog::captureMessage(Level::Info, "above the capture level"));
    ::syslog(LOG_INFO, "above the capture level too");
    trlog::setCaptureLevel(Level::Debug);
    trlog::stopCapture();
    // After stopCapture nothing is taken and captureMessage returns false.
    EXPECT_FALSE(trlog::captureMessage(Level::Error, "after the stop"));
    ::syslog(LOG_ERR, "after the stop too");

    const auto messages = all.messages();
    ASSERT_EQ(messages.size(), 3u);
    const std::pair<Level, std::string> expected[] = {
        {Level::Warning, "QWidget: a toolkit warning"},
        {Level::Info, "helper says 7: " + std::generic_category().message(ENOENT)},
        {Level::Debug, "a debug line"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].level, expected[i].first);
        EXPECT_EQ(messages[i].text, expected[i].second);
        EXPECT_EQ(messages[i].context, trlog::ContextDefault);
        EXPECT_TRUE(messages[i].captured);
    }
    // Captured messages still go to the application file.
    EXPECT_NE(appLog().find("QWidget: a toolkit warning\n"), std::string::npos);
    // They are kept out of the system log, where they would otherwise appear a second time.
    EXPECT_TRUE(systemLog().empty());
}

TEST(LogCapture, TheSystemLogOutputsOwnWritesAreNotTakenAndTheHooksAreVisibleToLibraries) {
    // Libraries reach the capture only if the executable exports its syslog functions.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "syslog"), reinterpret_cast<void*>(&::syslog));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "vsyslog"), reinterpret_cast<void*>(&::vsyslog));

    trlog::ScopedCapture all;
    auto systemLog = trlog::SystemLogOutput::sharedInstance();
    trlog::addSink(systemLog, Level::Warning);
    trlog::startCapture();
    TRLogWarn("written once");
    trlog::flush();
    trlog::stopCapture();
    trlog::removeSink(systemLog);
    // The system output's own syslog write is not taken back in, so the capture holds the warning
    // only once, from the facade.
    EXPECT_EQ(all.texts(), std::vector<std::string>{"written once"});
}

TEST(LogLevel, TextsBelowTheLevelAreNeverBuilt) {
    trlog::ScopedCapture capture;
    int built = 0;
    auto text = [&] {
        ++built;
        return "x";
    };
    trlog::setLevel(Level::Info);
    // admits reports whether a level passes the global level; Debug is below Info.
    EXPECT_FALSE(trlog::admits(Level::Debug));
    EXPECT_TRUE(trlog::admits(Level::Info));
    // The macro tests the level before evaluating its arguments, so text() runs only for the Info
    // call and built ends at 1.
    TRLogDebug("%s", text());
    TRLogInfo("%s", text());
    // The level goes back to Debug so later tests see every message.
    trlog::setLevel(Level::Debug);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"x"});
}

TEST(LogWriter, QueuedMessagesAreWrittenWithoutAnyoneWaiting) {
    auto sink = std::make_shared<trlog::CaptureSink>();
    trlog::addSink(sink);
    for (int i = 0; i < 3; ++i) TRLogInfo("batched %d", i);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // No flush here: the writer thread delivers on its own, and the loop polls every millisecond
    // for at most five seconds.
    while (sink->messages().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    trlog::removeSink(sink);
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"batched 0", "batched 1", "batched 2"}));
}

TEST(LogWriter, OutputsTakeOnlyTheLevelsOfTheirThreshold) {
    auto warnings = std::make_shared<trlog::CaptureSink>();
    trlog::addSink(warnings, Level::Warning);
    TRLogInfo("info");
    TRLogWarn("warning");
    TRLogError("error");
    trlog::flush();
    trlog::removeSink(warnings);
    // A sink added with a Warning threshold takes Warning and Error and skips Info.
    EXPECT_EQ(warnings->texts(), (std::vector<std::string>{"warning", "error"}));
}

}  // namespace
