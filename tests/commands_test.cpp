// The user commands, their errors and the device clock question, driven as the user would,
// through the presenter seam: each panel, alert and sheet is recorded and answered by the test.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QWidget>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "DeviceAlerts.h"
#include "Localization.h"
#include "Presenter.h"
#include "ReaderCommands.h"
#include "RegularFile.h"
#include "TRFileDevice.h"
#include "TRProtocolParser.h"
#include "UsbDeviceTestSupport.h"
#include "UserDefaults.h"
#include "XLSXExporter.h"

using namespace std::chrono_literals;
using Kind = RecordingPresenter::Kind;

namespace {

// The sample dump that the emulated dosimeter replays and that several tests read back as a file.
const char* kSample = "fw7.03-hw-statc.dat";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string readFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or truncates the file and writes the bytes unchanged.
void writeFile(const QString& path, const std::string& text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// The cells of every sheet, read back by openpyxl, one "sheet!A1=value" line each.
std::string workbookCells(const QString& path) {
    // Runs the helper script on the workbook and collects all it prints.
    std::string command =
        "/usr/bin/python3 '" TR_TEST_SOURCE_DIR "/xlsx_cells.py' '" + path.toStdString() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        // A non-zero exit turns the output into a marked failure text, so an equality check with
        // it fails visibly.
        if (pclose(pipe) != 0) return "python failed: " + out;
    }
    return out;
}

// A device whose state the test sets, for the clock question and the failure alert.
class FakeDevice : public TRDevice {
public:
    // The setters write the protected observables, so each one fires the same observations a real
    // device's state change would.
    void setInfo(std::shared_ptr<TRDeviceInfo> info) { info_.set(std::move(info)); }
    void setCanSetTime(bool value) { canSetTime_.set(value); }
    void setConnected(bool value) { connected_.set(value); }
    void setBusy(bool value) { busy_.set(value); }
    void setProgress(std::shared_ptr<Progress> value) { progress_.set(std::move(value)); }
    // Sets the error text before the failed flag, so the failure alert raised on the failed change
    // can already read the text. Busy is cleared so that validation treats the device as idle.
    void fail(const std::optional<std::string>& text) {
        error_.set(text);
        busy_.set(false);
        failed_.set(true);
    }
    void setFailed(bool value) { failed_.set(value); }
    // Records each requested date and keeps the completion without calling it. A test decides
    // later whether and how the set ends.
    void setDate(Date date, DateCompletion completion) override {
        dates.push_back(date);
        pending = std::move(completion);
    }
    std::vector<Date> dates;
    DateCompletion pending;
};

// A version line whose clock shows the given local moment.
std::shared_ptr<TRDeviceInfo> infoShowing(Date moment) {
    std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d.%m.%y %H:%M:%S", &local);
    return TRDeviceInfo::initWithVersionString(std::string("Version 7.03LB07 60417 12F0 ") + stamp);
}

// Turns a system-clock moment into local wall-clock seconds by adding the zone's UTC offset. At
// UTC+1, for example, 3600 s are added to the epoch count.
std::chrono::local_seconds localSeconds(Date moment) {
    std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&t, &local);
    return std::chrono::local_seconds(std::chrono::seconds(t + local.tm_gmtoff));
}

// The other end of a FIFO, on a thread of its own: a writer that never stops, or none at all. A
// reader stuck in its open is let go after a while, so that a fault fails the test instead of
// hanging it.
class FifoPeer {
public:
    // NoWriter opens the writing end once, late, and closes it at once. Endless keeps writing
    // until it is stopped.
    enum class Mode { NoWriter, Endless };
    // The thread starts in the constructor, so the peer is already waiting when the command opens
    // the FIFO.
    FifoPeer(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
        thread_ = std::thread([this] { run(); });
    }
    // Stops the loop and joins, so the FIFO is not touched after the peer is gone.
    ~FifoPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        // In NoWriter mode the writer waits 2 s before its first open. That is past the 1 s the
        // test allows the command's open, so a reader that blocked waiting for a writer shows up
        // as a timing failure instead of a hang.
        const auto grace = std::chrono::steady_clock::now() + (mode_ == Mode::NoWriter ? 2s : 0s);
        while (!stop_) {
            int fd = -1;
            // Opening the writing end fails until a reader has the other end open.
            if (std::chrono::steady_clock::now() < grace ||
                (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const std::string chunk(64 * 1024, 'v');
            while (mode_ == Mode::Endless && !stop_) {
                // A full pipe gives EAGAIN and is retried after a short sleep. Any other error,
                // such as EPIPE once the reader closed (SIGPIPE is ignored by the test), ends the
                // writing.
                if (::write(fd, chunk.data(), chunk.size()) >= 0) continue;
                if (errno != EAGAIN) break;  // the reader has gone
                std::this_thread::sleep_for(100us);
            }
            ::close(fd);
            // NoWriter makes one open-and-close only. Endless loops back and reopens for the next
            // reader until it is stopped.
            if (mode_ == Mode::NoWriter) return;
        }
    }

    std::string path_;
    Mode mode_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The most memory the process has held so far.
long peakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// The fixture is the command host, with the current device held in an observable. It also wires
// ReaderCommands and DeviceAlerts the way the application delegate does at launch, so the alerts
// react to device and defaults changes.
class Commands : public trtest::UsbDeviceTest, public CommandHost {
public:
    RecordingPresenter presenter;
    QWidget window;
    QTemporaryDir folder;
    std::unique_ptr<UserDefaults> settings;
    Observable<std::shared_ptr<TRDevice>> currentRef;
    std::unique_ptr<ReaderCommands> cmd;
    std::unique_ptr<DeviceAlerts> alerts;
    // The application delegate's three observations, as it registers them at launch.
    std::unique_ptr<DeviceFollower> infoObservation, failedObservation;

    const Observable<std::shared_ptr<TRDevice>>& currentDevice() const override {
        return currentRef;
    }
    void setCurrentDevice(std::shared_ptr<TRDevice> device) override {
        currentRef.set(std::move(device));
    }
    QWidget* mainWindow() const override { return const_cast<QWidget*>(&window); }
    std::shared_ptr<TRDevice> cur() const { return currentRef.get(); }

    // The presenter and the defaults store are installed before the commands and alerts are
    // created, so both exist from their first use.
    void SetUp() override {
        Presenter::setCurrent(&presenter);
        settings = std::make_unique<UserDefaults>(folder.filePath("settings.conf"));
        UserDefaults::setStandard(settings.get());
        cmd = std::make_unique<ReaderCommands>(*this);
        alerts = std::make_unique<DeviceAlerts>(*this, *cmd);
        using Context = DeviceAlerts::Context;
        infoObservation = followDevice(
            currentRef, [this] { alerts->observeValue(Context::DeviceInfo); }, &TRDevice::info);
        failedObservation = followDevice(
            currentRef, [this] { alerts->observeValue(Context::DeviceFailed); }, &TRDevice::failed);
        // Only the bar colours and the rate thresholds are observed for graph reloads. Other keys,
        // such as dose thresholds or font colours, reload nothing.
        for (const QString& key :
             {defaults::NormalBarColor, defaults::WarningBarColor, defaults::DangerBarColor,
              defaults::WarningRateValue, defaults::DangerRateValue})
            settings->observe(key, alerts.get(),
                              [this] { alerts->observeValue(Context::GraphColors); });
    }

    // When a real emulated device was attached, its USB thread is allowed to finish, background
    // work to go idle and the main queue to drain. Only then is anything torn down.
    void TearDown() override {
        if (device) {
            runtime.runMainUntil([&] { return link().usbThreadFinished(); });
            runtime.waitForBackgroundIdle();
            runtime.drainMain();
        }
        // The observations go before the current device is cleared, so clearing it raises no
        // alert. The alerts go before the commands they were built on.
        infoObservation.reset();
        failedObservation.reset();
        currentRef.set(nullptr);
        alerts.reset();
        cmd.reset();
        UsbDeviceTest::TearDown();
        UserDefaults::setStandard(nullptr);
        Presenter::setCurrent(nullptr);
    }

    QString path(const QString& name) const { return folder.filePath(name); }
    std::string fileURL(const QString& name) const { return "file://" + path(name).toStdString(); }

    // The emulated dosimeter, its clock on the computer's, attached and ready.
    void attach(const std::string& sample = kSample, std::chrono::seconds clockOffset = 0s) {
        useSample(sample);
        emulator->setDeviceClock(localSeconds(runtime.now()) + clockOffset);
        device = TRUSBDevice::init();
        setCurrentDevice(device);
        ASSERT_TRUE(runUntil([&] { return link().usbThreadFinished(); }));
        runtime.drainMain();
        ASSERT_TRUE(device->info().get());
        markStart();
    }

    // Pumps until the device is idle again and everything it delivered has run.
    void finish() {
        // Succeeds once the device is idle, or once there is no current device at all, as after an
        // unplug.
        ASSERT_TRUE(runUntil([&] { return !cur() || !cur()->busy().get(); }));
        settle();
    }

    // Lines of the commands and the alerts, not of the device link or the parser below them.
    static bool ours(const trlog::Message& m) {
        std::string file = m.file ? m.file : "";
        return file.find("ReaderCommands") != std::string::npos ||
               file.find("DeviceAlerts") != std::string::npos;
    }
    std::vector<std::string> infoAndErrors() const {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.context == trlog::ContextDefault && ours(m)) out.push_back(m.text);
        return out;
    }
    std::vector<std::string> linesAt(trlog::Level level) const {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.context == trlog::ContextDefault && m.level == level && ours(m))
                out.push_back(m.text);
        return out;
    }
    // When no request of the kind exists, records a test failure and returns a static empty
    // request, so the caller can still read its fields without crashing.
    const RecordingPresenter::Request& last(Kind kind) const {
        static RecordingPresenter::Request none{};
        for (auto it = presenter.requests().rbegin(); it != presenter.requests().rend(); ++it)
            if (it->kind == kind) return *it;
        ADD_FAILURE() << "no request of that kind";
        return none;
    }
    std::size_t count(Kind kind) const { return presenter.requests(kind).size(); }

    // Reads the protocol from the attached dosimeter into a workbook, answering the success
    // alert with OK.
    void readOutTo(const QString& name) {
        // Answer 0 is the success alert's OK, so no open or reveal is requested.
        presenter.setNextFileName(path(name));
        presenter.setNextAnswer(0);
        cmd->readOutAction()->trigger();
        finish();
    }
};

// ----- validation -----

TEST_F(Commands, ValidationFollowsTheCurrentDevice) {
    // The cases run in order and each builds on the state the previous one left. For each state,
    // open, the reading commands and cancel are checked; preferences must always be enabled.
    auto fake = std::make_shared<FakeDevice>();
    auto progress = std::make_shared<Progress>(-1);
    // Open; the commands that read the protocol; cancel.
    struct Case {
        const char* state;
        std::function<void()> enter;
        bool open, read, cancel;
    };
    const Case cases[] = {
        {"no device", [&] { setCurrentDevice(nullptr); }, true, false, false},
        {"file device", [&] { setCurrentDevice(TRFileDevice::initWithProtocol(nullptr)); }, true,
         true, false},
        {"connecting",
         [&] {
             // The comma operator runs the three setters in order before the fake becomes current,
             // so it arrives already connecting.
             fake->setProgress(progress), fake->setBusy(true), fake->setConnected(true);
             setCurrentDevice(fake);
         },
         false, false, false},
        {"connected", [&] { fake->setBusy(false); }, true, true, false},
        {"transfer",
         [&] {
             // Each transfer gets a fresh Progress, so the cancellable and cancel steps that
             // follow act on this transfer's progress.
             progress = std::make_shared<Progress>(-1);
             fake->setProgress(progress), fake->setBusy(true);
         },
         false, false, false},
        {"transfer, cancellable", [&] { progress->cancellable.set(true); }, false, false, true},
        {"cancelled", [&] { progress->cancel(); }, false, false, false},
        {"transfer failed", [&] { fake->setBusy(false); }, true, true, false},
        {"not connected", [&] { fake->setConnected(false); }, true, false, false},
        {"unplugged", [&] { setCurrentDevice(nullptr); }, true, false, false},
    };
    for (const Case& c : cases) {
        c.enter();
        SCOPED_TRACE(c.state);
        EXPECT_EQ(cmd->openAction()->isEnabled(), c.open);
        for (QAction* read : {cmd->saveAction(), cmd->saveAsAction(), cmd->readOutAction(),
                              cmd->dumpAction(), cmd->graphAction()}) {
            EXPECT_EQ(read->isEnabled(), c.read) << read->text().toStdString();
            // validateAction must agree with each action's enabled state.
            EXPECT_EQ(cmd->validateAction(read), c.read) << read->text().toStdString();
        }
        EXPECT_EQ(cmd->cancelAction()->isEnabled(), c.cancel);
        EXPECT_TRUE(cmd->preferencesAction()->isEnabled());
    }
    EXPECT_EQ(cmd->openAction()->shortcut(), QKeySequence(QKeySequence::Open));
    EXPECT_EQ(cmd->saveAsAction()->shortcut(), QKeySequence(QKeySequence::SaveAs));
    EXPECT_EQ(cmd->cancelAction()->shortcut(), QKeySequence(Qt::Key_Escape));
}

// ----- read-out and export -----

TEST_F(Commands, ReadOutWritesTheWorkbookAndTheSuccessAlertOpensOrReveals) {
    attach();
    struct Case {
        int button;
        std::optional<Kind> handOff;
    };
    // Button 0 (OK) hands nothing off, 1 asks to open the workbook and 2 asks to reveal it.
    // Exactly one hand-off is recorded, carrying the written path.
    for (Case c : {Case{0, std::nullopt}, Case{1, Kind::OpenFile}, Case{2, Kind::RevealFile}}) {
        SCOPED_TRACE(c.button);
        presenter.clear();
        log.clear();
        const QString name = QString("out%1.xlsx").arg(c.button);
        presenter.setNextFileName(path(name));
        presenter.setNextAnswer(c.button);
        cmd->readOutAction()->trigger();
        finish();

        const auto& panel = last(Kind::FilePanel).panel;
        // The save panel suggests a fixed workbook name and shows no filter list.
        EXPECT_EQ(panel.fileName, "Tavon-Relik Protokoll.xlsx");
        EXPECT_TRUE(panel.filters.isEmpty());
        EXPECT_EQ(panel.mode, Presenter::FilePanel::Mode::Save);
        EXPECT_EQ(infoAndErrors(), (std::vector<std::string>{
                                       "Initiated protocol transfer",
                                       "Selected protocol path: " + fileURL(name),
                                       "Protocol retrieved",
                                       "Starting Protocol export",
                                       "Protocol successfully exported",
                                   }));
        EXPECT_TRUE(QFile::exists(path(name)));
        const auto& alert = last(Kind::Alert).alert;
        EXPECT_EQ(alert.style, Presenter::Style::Informational);
        EXPECT_EQ(alert.message.toStdString(), L("export.dialog.success.title"));
        EXPECT_EQ(alert.informativeText.toStdString(), L("export.dialog.success.description"));
        EXPECT_EQ(alert.buttons,
                  (QStringList{QString::fromStdString(L("export.dialog.success.ok")),
                               QString::fromStdString(L("export.dialog.success.open")),
                               QString::fromStdString(L("export.dialog.success.reveal"))}));
        EXPECT_EQ(last(Kind::Alert).window, &window);
        if (c.handOff) {
            ASSERT_EQ(count(*c.handOff), 1u);
            EXPECT_EQ(last(*c.handOff).path, path(name));
        }
        EXPECT_EQ(count(Kind::OpenFile) + count(Kind::RevealFile), c.handOff ? 1u : 0u);
    }
    // The next panel opens where the last file went.
    EXPECT_EQ(QDir(cmd->lastDirectory()), QDir(folder.path()));
}

// Three save panels are opened while a file device is current, and the device is removed before
// any of them is answered. Each answer then fails, and so does the graph command, giving four
// identical no-device sheets, four warnings and no file.
TEST_F(Commands, ACommandThatFindsNoDeviceSaysSo) {
    // The device goes away while the save panels are open; the graph command has none.
    setCurrentDevice(TRFileDevice::initWithProtocol(nullptr));
    cmd->readOutAction()->trigger();
    cmd->dumpAction()->trigger();
    cmd->saveAsAction()->trigger();
    ASSERT_EQ(count(Kind::FilePanel), 3u);
    setCurrentDevice(nullptr);
    log.clear();
    for (const char* name : {"none.xlsx", "none.dat", "none-as.xlsx"})
        presenter.answerFile(path(name));
    // Called directly, the graph command uses no panel and meets the missing device at once.
    cmd->loadProtocolAndShowGraph();

    const auto sheets = presenter.requests(Kind::Error);
    ASSERT_EQ(sheets.size(), 4u);
    for (const auto& sheet : sheets) {
        EXPECT_EQ(sheet.window, &window);
        EXPECT_EQ(sheet.alert.message.toStdString(), L("errors.device.none.description"));
        EXPECT_EQ(sheet.alert.informativeText.toStdString(),
                  L("errors.device.none.recovery_suggestion"));
        EXPECT_EQ(sheet.alert.buttons,
                  (QStringList{QString::fromStdString(L("errors.recovery_option_ok"))}));
    }
    EXPECT_EQ(linesAt(trlog::Level::Warning),
              std::vector<std::string>(4, "No device: command refused"));
    EXPECT_TRUE(QDir(folder.path()).entryList({"none*"}).isEmpty());
}

// ----- dump, open, and the same workbook from both -----

TEST_F(Commands, DumpSavedOpenedAndExportedGivesTheReadOutsWorkbook) {
    // Reads the device into a workbook first, to compare it later with the workbook made from the
    // saved dump.
    attach();
    readOutTo("device.xlsx");

    log.clear();
    presenter.setNextFileName(path("dump.dat"));
    cmd->dumpAction()->trigger();
    finish();
    EXPECT_EQ(last(Kind::FilePanel).panel.fileName, "Tavon-Relik Protokoll.dat");
    EXPECT_EQ(infoAndErrors(), (std::vector<std::string>{
                                   "Initiated dump transfer",
                                   "Selected dump path: " + fileURL("dump.dat"),
                                   "Dump retrieved",
                                   "Starting Dump export",
                                   "Dump saved",
                               }));
    const std::string dump = readFile(path("dump.dat"));
    // The sample as the device sends it, with the running clock in its version line.
    std::string sample = readFile(QString::fromStdString(trtest::samplePath(kSample)));
    // The dump differs from the sample only in the clock of its version line. After the 3 bytes
    // before it, the first 28 characters (up to the date) and everything after the line must
    // match.
    const std::string versionLine = "Version 7.03LB07 60417 12F0 03.02.25 09:29:44";
    // Checks that the dump's version line is as long as the sample's, so the suffix comparison
    // starts at the same offset in both.
    ASSERT_EQ(dump.find("\r\n", 3) - 3, versionLine.size());
    EXPECT_EQ(dump.substr(0, 3 + 28), sample.substr(0, 3 + 28));
    EXPECT_EQ(dump.substr(3 + versionLine.size()), sample.substr(3 + versionLine.size()));

    // Opened while the dosimeter is attached, the file becomes the current device.
    log.clear();
    presenter.setNextFileName(path("dump.dat"));
    cmd->openAction()->trigger();
    EXPECT_EQ(last(Kind::FilePanel).panel.filters, (QStringList{"Dat (*.dat)"}));
    EXPECT_EQ(last(Kind::FilePanel).panel.mode, Presenter::FilePanel::Mode::Open);
    // Opening a dump while a dosimeter is attached replaces the dosimeter as the current device.
    ASSERT_TRUE(std::dynamic_pointer_cast<TRFileDevice>(cur()));
    // The second logged line is the whole dump text.
    EXPECT_EQ(infoAndErrors(),
              (std::vector<std::string>{"Selected open file path: " + fileURL("dump.dat"), dump}));

    // Exported under a decimal-comma locale, as a German desktop runs the program.
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8"))
        << "de_DE.UTF-8 missing (scripts/install-deps)";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    readOutTo("file.xlsx");
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(count(Kind::Error), 0u);

    std::string fromDevice = workbookCells(path("device.xlsx"));
    EXPECT_NE(fromDevice.find("!B2300=2294"), std::string::npos) << fromDevice.substr(0, 2000);
    EXPECT_EQ(workbookCells(path("file.xlsx")), fromDevice);
}

TEST_F(Commands, SaveAsFollowsTheFormatBothWays) {
    attach();
    // No file name means the panel is dismissed, and afterwards no save panel counts as open.
    presenter.setNextFileName(std::nullopt);
    cmd->saveAsAction()->trigger();
    ASSERT_EQ(count(Kind::FilePanel), 1u);
    EXPECT_FALSE(cmd->savePanelOpen());
    auto panel = last(Kind::FilePanel).panel;
    EXPECT_EQ(panel.fileName, "Tavon-Relik Protokoll.xlsx");
    EXPECT_EQ(panel.filters, (QStringList{"Excel (*.xlsx)", "Dat (*.dat)"}));
    EXPECT_EQ(panel.selectedFilter, 0);
    EXPECT_EQ(panel.defaultSuffix, "xlsx");

    // Switching the filter renames the suggested file and changes the default suffix to match.
    EXPECT_EQ(presenter.selectFilter(1), "Tavon-Relik Protokoll.dat");
    EXPECT_EQ(last(Kind::FilePanel).panel.defaultSuffix, "dat");
    EXPECT_EQ(presenter.selectFilter(0), "Tavon-Relik Protokoll.xlsx");
    EXPECT_EQ(last(Kind::FilePanel).panel.defaultSuffix, "xlsx");
    // Only the last extension is replaced ("my.log.xlsx" becomes "my.log.dat"). A name without one
    // gets the format's extension added.
    EXPECT_EQ(ReaderCommands::selectSaveFormat(1, "my.log.xlsx").first, "my.log.dat");
    EXPECT_EQ(ReaderCommands::selectSaveFormat(0, "plain").first, "plain.xlsx");
}

// Whatever name is typed, the format chosen in the panel decides what is written, and the file
// written carries that format's extension.
TEST_F(Commands, TheChosenFormatDecidesAndItsExtensionIsAppended) {
    attach();
    struct Case {
        QAction* command;
        int format;  // save as: the format chosen in the panel
        const char* typed;
        const char* written;
        bool workbook;
    };
    // An extension that already matches the chosen format, in any letter case ("Upper.DAT"), is
    // kept. Any other extension stays in the name and the format's extension is appended after it
    // ("sheet.dat" becomes "sheet.dat.xlsx").
    const Case cases[] = {
        {cmd->saveAsAction(), 0, "as.xlsx", "as.xlsx", true},
        {cmd->saveAsAction(), 1, "as.dat", "as.dat", false},
        {cmd->saveAsAction(), 0, "report.txt", "report.txt.xlsx", true},
        {cmd->saveAsAction(), 1, "report.txt", "report.txt.dat", false},
        {cmd->saveAsAction(), 0, "noext", "noext.xlsx", true},
        {cmd->saveAsAction(), 1, "noext", "noext.dat", false},
        {cmd->saveAsAction(), 0, "sheet.dat", "sheet.dat.xlsx", true},
        {cmd->saveAsAction(), 1, "Upper.DAT", "Upper.DAT", false},
        {cmd->saveAction(), 0, "saved", "saved.xlsx", true},
        {cmd->readOutAction(), 0, "read.txt", "read.txt.xlsx", true},
        {cmd->dumpAction(), 0, "dumped", "dumped.dat", false},
        {cmd->dumpAction(), 0, "dumped.xlsx", "dumped.xlsx.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        SCOPED_TRACE(c.command->text().toStdString());
        log.clear();
        presenter.setNextAnswer(0);  // the success alert's OK
        c.command->trigger();
        // Only save as offers a format choice. Its panel is still open while the filter is chosen
        // and closes with the answer.
        if (c.command == cmd->saveAsAction()) {
            presenter.selectFilter(c.format);
            EXPECT_TRUE(cmd->savePanelOpen());
        }
        presenter.answerFile(path(c.typed));
        EXPECT_FALSE(cmd->savePanelOpen());
        finish();
        ASSERT_EQ(count(Kind::Error), 0u);
        const QString written = path(c.written);
        ASSERT_TRUE(QFile::exists(written));
        // A workbook is a ZIP archive, so it starts with "PK"; a dump starts with the device's
        // "v\r\n".
        EXPECT_EQ(readFile(written).substr(0, c.workbook ? 2 : 3), c.workbook ? "PK" : "v\r\n");
        if (c.typed != std::string(c.written)) {
            EXPECT_FALSE(QFile::exists(path(c.typed)));
        }
        const auto lines = infoAndErrors();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) {
                                   return line.rfind("Selected ", 0) == 0 &&
                                          line.ends_with(" path: " + fileURL(c.written));
                               }),
                  lines.end());
    }
}

// Files that are no dump, or no file at all: each gets the alert at once, and the device that was
// current stays so. Nothing waits on a pipe, and nothing reads without a bound.
TEST_F(Commands, WhatHoldsNoDosimeterDataDoesNotOpen) {
    // Lets the endless writer see EPIPE once the reader has closed, instead of the process being
    // killed.
    std::signal(SIGPIPE, SIG_IGN);  // the endless writer's end, once the reader has gone
    const std::string sample = readFile(QString::fromStdString(trtest::samplePath(kSample)));
    // Each failed open must leave this device current.
    auto before = TRFileDevice::initWithProtocol(TRProtocol::initWithDeviceDump(sample));
    setCurrentDevice(before);
    // The sample with one non-ASCII byte inserted at offset 40. The reason must name that byte in
    // hex.
    writeFile(path("latin1.dat"), sample.substr(0, 40) + "\xE4" + sample.substr(40));
    writeFile(path("empty.dat"), "");
    writeFile(path("notes.dat"), "hello");
    // The sample with everything before its first "\r\nh" replaced by a line that is not a version
    // line, so the file is read but holds no device data.
    writeFile(path("standard.dat"), "v\r\nStandard" + sample.substr(sample.find("\r\nh")));
    ASSERT_TRUE(QDir(folder.path()).mkdir("folder.dat"));
    ASSERT_EQ(mkfifo(path("silent.dat").toLocal8Bit().constData(), 0600), 0);
    ASSERT_EQ(mkfifo(path("endless.dat").toLocal8Bit().constData(), 0600), 0);
    // A link to a character device, which is no regular file and never ends.
    ASSERT_TRUE(QFile::link("/dev/zero", path("zero.dat")));
    // A real dump at its head, 20 MiB in all (sparse: it takes no room on the disk).
    writeFile(path("large.dat"), sample);
    ASSERT_EQ(truncate(path("large.dat").toLocal8Bit().constData(), 20 << 20), 0);

    struct Case {
        const char* name;
        const char* description;
        const char* reason;  // a part of the reason
        std::optional<FifoPeer::Mode> fifo;
    };
    const Case cases[] = {
        {"latin1.dat", "errors.file.ascii.description", "0xe4", {}},
        {"missing.dat", "errors.file.read.description", "No such file or directory", {}},
        {"empty.dat", "errors.file.no_data.description", "", {}},
        {"notes.dat", "errors.file.no_data.description", "", {}},
        {"standard.dat", "errors.file.no_data.description", "", {}},
        {"folder.dat", "errors.file.irregular.description", "", {}},
        {"silent.dat", "errors.file.irregular.description", "", FifoPeer::Mode::NoWriter},
        {"endless.dat", "errors.file.irregular.description", "", FifoPeer::Mode::Endless},
        {"zero.dat", "errors.file.irregular.description", "", {}},
        {"large.dat", "errors.file.too_large.description", "4 MiB", {}},
    };
    const long peakBefore = peakMemoryKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FifoPeer> peer;
        // The peer runs while the command opens the FIFO. It is reset right after, which stops the
        // writer and joins its thread.
        if (c.fifo) peer.emplace(path(c.name).toStdString(), *c.fifo);
        presenter.clear();
        log.clear();
        presenter.setNextFileName(path(c.name));
        const auto start = std::chrono::steady_clock::now();
        cmd->openAction()->trigger();
        // Every case must answer within a second: nothing waits for a FIFO writer or reads an
        // endless source.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        peer.reset();

        ASSERT_EQ(count(Kind::Alert), 1u);
        const auto& alert = last(Kind::Alert).alert;
        EXPECT_EQ(alert.message, "Error loading file");
        EXPECT_EQ(alert.style, Presenter::Style::Critical);
        EXPECT_EQ(alert.buttons,
                  (QStringList{QString::fromStdString(L("errors.recovery_option_cancel"))}));
        // The description with the file name filled in, followed by a blank line before the
        // reason.
        const QString description = QString::fromStdString(L(c.description)).arg(c.name);
        EXPECT_TRUE(alert.informativeText.startsWith(description + "\n\n"))
            << alert.informativeText.toStdString();
        EXPECT_TRUE(alert.informativeText.contains(c.reason))
            << alert.informativeText.toStdString();
        // The failed open leaves the device that was current before it.
        EXPECT_EQ(cur(), before);
        auto errors = linesAt(trlog::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(
            errors[0].rfind("Failed loading file Error Domain=org.tavonrelik.reader.File ", 0), 0u)
            << errors[0];
    }
    // All cases together, including /dev/zero, the endless pipe and the 20 MiB file, must raise
    // the memory peak by less than 32 MiB.
    EXPECT_LT(peakMemoryKiB() - peakBefore, 32 * 1024);
}

// The read itself is bounded, not only the size the file showed beforehand: a file of the
// process table shows a size of 0 and holds more.
TEST(RegularFile, TheReadStopsPastTheLimitWhateverSizeTheFileShowed) {
    using Status = platform::RegularFileRead::Status;
    // The limit is inclusive: a file exactly at the limit is read whole, while one byte less gives
    // TooLarge and no bytes.
    const std::string sample = trtest::samplePath(kSample);
    const std::size_t size = readFile(QString::fromStdString(sample)).size();
    struct Case {
        std::string path;
        std::size_t limit;
        Status status;
        std::size_t bytes;
    };
    // /proc/self/maps shows a size of 0 but holds more than 16 bytes, so only a bounded read
    // catches it. A directory is NotRegular, and a missing path is Failed with errno ENOENT.
    const Case cases[] = {
        {sample, size, Status::Read, size},
        {sample, size - 1, Status::TooLarge, 0},
        {"/proc/self/maps", 16, Status::TooLarge, 0},
        {"/proc/self", 1 << 20, Status::NotRegular, 0},
        {"/no/such/file", 1 << 20, Status::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        platform::RegularFileRead read = platform::readRegularFile(c.path, c.limit);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.bytes.size(), c.bytes);
    }
    EXPECT_EQ(platform::readRegularFile("/no/such/file", 1).errorNumber, ENOENT);
}

// A file with the dosimeter's version line opens; what is missing after it is for the commands
// to say, as for a file device that has no protocol at all.
TEST_F(Commands, AFileWithDeviceInformationOpensAndTheCommandsSayWhatIsMissing) {
    // A file holding only the version line opens as a file device. Its serial number is parsed and
    // no alert is raised.
    writeFile(path("version.dat"), "v\r\nVersion 7.03LB07 60417 12F0 03.02.25 09:29:44\r\n");
    presenter.setNextFileName(path("version.dat"));
    cmd->openAction()->trigger();
    ASSERT_TRUE(std::dynamic_pointer_cast<TRFileDevice>(cur()));
    ASSERT_TRUE(cur()->info().get());
    EXPECT_EQ(cur()->info().get()->serialNumber(), "60417");
    EXPECT_EQ(count(Kind::Alert), 0u);
    presenter.setNextFileName(path("version.xlsx"));
    presenter.setNextAnswer(1);
    cmd->readOutAction()->trigger();
    // Reading out such a device fails with one error sheet and writes no workbook.
    ASSERT_EQ(count(Kind::Error), 1u);
    EXPECT_FALSE(QFile::exists(path("version.xlsx")));

    // A file device with no protocol at all gives the no-protocol command error, logged once, and
    // no file.
    setCurrentDevice(TRFileDevice::initWithProtocol(nullptr));
    log.clear();
    presenter.setNextFileName(path("notes.xlsx"));
    cmd->readOutAction()->trigger();
    const auto& error = *last(Kind::Error).error;
    EXPECT_EQ(error.domain(), TRCommandErrorDomain);
    EXPECT_EQ(error.code(), TRCommandErrorNoProtocol);
    EXPECT_EQ(error.localizedDescription(), L("errors.protocol.none.description"));
    EXPECT_EQ(linesAt(trlog::Level::Error).size(), 1u);
    EXPECT_FALSE(QFile::exists(path("notes.xlsx")));
}

TEST_F(Commands, AFailedDumpWriteIsPresentedWithoutTarget) {
    attach();
    // The folder does not exist, so writing the dump fails.
    presenter.setNextFileName(path("no/such/folder/dump.dat"));
    cmd->dumpAction()->trigger();
    finish();
    const auto& error = *last(Kind::Error).error;
    EXPECT_EQ(error.domain(), TRFileErrorDomain);
    EXPECT_EQ(error.code(), TRFileErrorWrite);
    // The write error carries no target URL.
    EXPECT_FALSE(error.userInfo().targetURL);
    auto errors = linesAt(trlog::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind("Failed Dump saving Error Domain=org.tavonrelik.reader.File Code=3", 0), 0u)
        << errors[0];
}

TEST_F(Commands, ACommandWhileBusyStartsNoSecondTransfer) {
    attach();
    presenter.setNextAnswer(0);
    // The transfer starts at once, so the device is busy and read-out is disabled before the main
    // queue runs again.
    cmd->loadProtocolAndSaveToURL(URL::fileURL(path("one.xlsx").toStdString()));
    ASSERT_TRUE(cur()->busy().get());
    EXPECT_FALSE(cmd->readOutAction()->isEnabled());
    // A second command while busy gets the device-busy error and sends nothing. The device sees
    // the protocol command once, and only the first file is written.
    cmd->loadDumpAndSaveToURL(URL::fileURL(path("two.dat").toStdString()));
    EXPECT_EQ(last(Kind::Error).error->code(), TRCommandErrorDeviceBusy);
    finish();
    EXPECT_TRUE(QFile::exists(path("one.xlsx")));
    EXPECT_FALSE(QFile::exists(path("two.dat")));
    auto understood = commands();
    EXPECT_EQ(std::count(understood.begin(), understood.end(), "b"), 1);
    EXPECT_TRUE(cmd->readOutAction()->isEnabled());
}

TEST_F(Commands, CancelStopsTheTransferWithoutASheet) {
    attach();
    // The user presses Escape while the protocol block arrives.
    backend->after = [this](trtest::Call call, std::uint8_t byte) {
        if (call == trtest::Call::Write && byte == 'b')
            platform::mainQueue().sync([this] { cmd->cancelAction()->trigger(); });
    };
    presenter.setNextFileName(path("cancelled.xlsx"));
    cmd->readOutAction()->trigger();
    ASSERT_TRUE(cur()->busy().get());
    log.clear();
    finish();
    backend->after = nullptr;
    // A cancelled transfer raises no sheet or alert, writes no file and logs nothing of its own
    // after it started.
    EXPECT_EQ(count(Kind::Error) + count(Kind::Alert), 0u);
    EXPECT_FALSE(QFile::exists(path("cancelled.xlsx")));
    EXPECT_TRUE(infoAndErrors().empty());
}

// ----- errors and recovery -----

TEST_F(Commands, AParseErrorOffersARetryThatFailsAgainWithTheSameSheet) {
    std::string text = readFile(QString::fromStdString(trtest::samplePath(kSample)));
    auto at = text.find("SoftCal gueltig");
    ASSERT_NE(at, std::string::npos);
    // The marker is replaced by text of the same length, 15 characters, so every later offset in
    // the dump stays the same and the parser fails only on the corrupted field.
    text.replace(at, 15, "SoftCal kaputt!");
    writeFile(path("broken.dat"), text);
    presenter.setNextFileName(path("broken.dat"));
    cmd->openAction()->trigger();

    log.clear();
    presenter.setNextFileName(path("broken.xlsx"));
    // Answer 0 on the first sheet retries. The retry fails the same way and raises a second sheet,
    // which answer 1 cancels.
    presenter.setNextAnswer(0);  // read again
    cmd->readOutAction()->trigger();
    ASSERT_EQ(count(Kind::Error), 2u);
    presenter.answer(1);  // cancel the second sheet
    auto sheets = presenter.requests(Kind::Error);
    for (const auto& sheet : sheets) {
        const Error& error = *sheet.error;
        EXPECT_EQ(error.domain(), TRProtocolParserErrorDomain);
        EXPECT_EQ(error.localizedDescription(), L("errors.protocol.parsing.description"));
        EXPECT_EQ(error.userInfo().localizedFailureReason, "parse_cdm: m2 corrupt");
        EXPECT_EQ(error.userInfo().localizedRecoverySuggestion,
                  L("errors.protocol.parsing.recovery_suggestion"));
        EXPECT_EQ(error.userInfo().localizedRecoveryOptions,
                  (std::vector<std::string>{L("errors.protocol.parsing.recovery_option_1"),
                                            L("errors.recovery_option_cancel")}));
        // The sheet keeps the target, which is what makes the retry option possible.
        EXPECT_EQ(error.userInfo().targetURL, URL::fileURL(path("broken.xlsx").toStdString()));
        ASSERT_TRUE(error.userInfo().underlyingError);
        EXPECT_EQ(error.userInfo().underlyingError->localizedDescription(),
                  "parse_cdm: m2 corrupt");
        EXPECT_EQ(sheet.alert.informativeText.toStdString(),
                  "parse_cdm: m2 corrupt\n\n" + L("errors.protocol.parsing.recovery_suggestion"));
    }
    EXPECT_EQ(sheets[0].alert.buttons, sheets[1].alert.buttons);
    auto infos = linesAt(trlog::Level::Info);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "retrying protocol transfer with target URL: " + fileURL("broken.xlsx")),
              infos.end());
    EXPECT_EQ(infos.back(), "cancelling protocol transfer");
    EXPECT_EQ(linesAt(trlog::Level::Error).size(), 2u);  // "Failed protocol export ..." twice
    EXPECT_EQ(linesAt(trlog::Level::Error)[0].rfind("Failed protocol export ", 0), 0u);
    EXPECT_FALSE(QFile::exists(path("broken.xlsx")));

    // Without a target the sheet offers no retry; the modal form retries nothing and answers true.
    Error plain(TRProtocolParserErrorDomain, 1, std::string("parse_v: x"));
    Error shown = cmd->willPresentError(plain);
    EXPECT_TRUE(shown.userInfo().localizedRecoveryOptions.empty());
    EXPECT_FALSE(shown.userInfo().localizedRecoverySuggestion);
    log.clear();
    EXPECT_TRUE(cmd->attemptRecoveryFromErrorModal(plain, 0));
    EXPECT_TRUE(cmd->attemptRecoveryFromErrorModal(Error("other", 1, std::string("x")), 0));
    EXPECT_EQ(infoAndErrors(), (std::vector<std::string>{"retrying protocol transfer"}));
}

// Errors of the exporter domain pass through willPresentError unchanged, target included.
TEST_F(Commands, AnErrorOfAnotherDomainIsShownUnchanged) {
    ErrorUserInfo info;
    info.localizedDescription = "xlsx says no";
    info.targetURL = URL::fileURL("/tmp/x.xlsx");
    Error exporter(TRXLSXExporterErrorDomain, 7, info);
    Error shown = cmd->willPresentError(exporter);
    EXPECT_EQ(shown, exporter);
    EXPECT_EQ(shown.userInfo().targetURL, info.targetURL);
}

TEST_F(Commands, ADeviceUnpluggedMidTransferGivesTheDetachedTexts) {
    attach();
    // The monitor's removal drops the device, as the application delegate does.
    platform::d2xx::setUnplugListener(
        [this] { platform::mainQueue().async([this] { setCurrentDevice(nullptr); }); });
    // The emulator unplugs after 3 more bytes are written, so the unplug happens during the
    // read-out command.
    emulator->updateFaults(
        [&](auto& faults) { faults.unplugAfterBytesWritten = emulator->written().size() + 3; });
    presenter.setNextFileName(path("unplugged.xlsx"));
    cmd->readOutAction()->trigger();
    ASSERT_TRUE(runUntil([&] { return count(Kind::Error) == 1; }));
    settle();
    platform::d2xx::setUnplugListener(nullptr);

    const Error& error = *last(Kind::Error).error;
    EXPECT_EQ(error.domain(), TRDeviceErrorDomain);
    EXPECT_EQ(error.localizedDescription(), L("errors.device.detached.description"));
    EXPECT_EQ(error.userInfo().localizedRecoverySuggestion,
              L("errors.device.detached.recovery_suggestion"));
    ASSERT_TRUE(error.userInfo().underlyingError);
    // The failure reason repeats the underlying error's text. The sheet offers no options and has
    // no target, so nothing can be retried.
    EXPECT_EQ(error.userInfo().localizedFailureReason,
              error.userInfo().underlyingError->localizedDescription());
    EXPECT_TRUE(error.userInfo().localizedRecoveryOptions.empty());
    EXPECT_FALSE(error.userInfo().targetURL);
    auto warnings = linesAt(trlog::Level::Warning);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "device detached while transfering data"),
              warnings.end());
    // The device that failed is no longer current: no failure alert.
    EXPECT_EQ(count(Kind::Alert), 0u);
}

TEST_F(Commands, ADeviceErrorWhileAttachedIsShownUnchangedAfterTheFailureAlert) {
    attach();
    // The emulator stops answering from the protocol command on, so the read-out times out while
    // the device is still attached.
    emulator->updateFaults([](auto& faults) { faults.silentFromCommand = 'b'; });
    presenter.setNextFileName(path("silent.xlsx"));
    cmd->readOutAction()->trigger();
    ASSERT_TRUE(runUntil([&] { return count(Kind::Error) == 1; }));
    settle();
    const Error& error = *last(Kind::Error).error;
    EXPECT_EQ(error.domain(), TRDeviceErrorDomain);
    EXPECT_NE(error.localizedDescription(), L("errors.device.detached.description"));
    EXPECT_EQ(error.userInfo().targetURL, URL::fileURL(path("silent.xlsx").toStdString()));
    EXPECT_FALSE(error.userInfo().underlyingError);
    EXPECT_EQ(linesAt(trlog::Level::Error)[0].rfind(
                  "Failed protocol retrieval Error Domain=org.tavonrelik.reader.Device", 0),
              0u);
    // The device failed with it: the failure alert came first.
    ASSERT_EQ(presenter.requests().back().kind, Kind::Error);
    ASSERT_EQ(count(Kind::Alert), 1u);
    EXPECT_EQ(last(Kind::Alert).alert.message.toStdString(), L("errors.device.timeout"));
}

// ----- clock question and failure alert -----

TEST_F(Commands, TheClockQuestionAsksBeyondNinetySecondsEitherWay) {
    struct Case {
        double offset;
        bool asks;
        const char* line;
    };
    // Up to 90 s of offset either way raises no question; 91 s does. The offset is device time
    // minus computer time, in whole seconds.
    for (Case c : {Case{90, false, nullptr}, Case{91, true, "Device Time offset: 91 sec."},
                   Case{-91, true, "Device Time offset: -91 sec."}, Case{-90, false, nullptr}}) {
        SCOPED_TRACE(c.offset);
        presenter.clear();
        log.clear();
        auto fake = std::make_shared<FakeDevice>();
        fake->setInfo(
            infoShowing(runtime.now() + std::chrono::seconds(static_cast<int>(c.offset))));
        fake->setCanSetTime(true);
        setCurrentDevice(fake);
        EXPECT_DOUBLE_EQ(alerts->clockOffset(), c.offset);
        EXPECT_EQ(count(Kind::Alert), c.asks ? 1u : 0u);
        if (!c.asks) continue;
        const auto& question = last(Kind::Alert).alert;
        EXPECT_EQ(question.message.toStdString(), L("time.dialog.question.title"));
        EXPECT_EQ(question.informativeText.toStdString(), L("time.dialog.question.description"));
        EXPECT_EQ(question.buttons,
                  (QStringList{QString::fromStdString(L("time.dialog.question.yes")),
                               QString::fromStdString(L("time.dialog.question.no"))}));
        EXPECT_EQ(question.style, Presenter::Style::Informational);
        presenter.answer(1);
        EXPECT_EQ(linesAt(trlog::Level::Warning),
                  (std::vector<std::string>{
                      c.line, "Device Time offset: User selected NO: Won't set time"}));
        // Declining logs the offset and the refusal and sets no date.
        EXPECT_TRUE(fake->dates.empty());
    }
    // A device that cannot set its time, such as an opened old dump, is never asked about.
    presenter.clear();
    // The fake's canSetTime is never set here, so a device 400 days off raises no question at all.
    auto old = std::make_shared<FakeDevice>();
    old->setInfo(infoShowing(runtime.now() - 24h * 400));
    setCurrentDevice(old);
    EXPECT_EQ(count(Kind::Alert), 0u);
}

TEST_F(Commands, YesSetsTheClockOfTheDeviceCurrentThenAndAsksNoMore) {
    // The device clock starts 300 s ahead, so attaching raises the question.
    attach(kSample, 300s);
    ASSERT_EQ(count(Kind::Alert), 1u);
    log.clear();
    // The clock is set to the moment of the answer, 5 s after the question, not to the moment the
    // question was asked.
    runtime.advance(5s);  // the user takes a moment
    const auto answeredAt = runtime.now();
    presenter.setNextAnswer(0);  // the clock-set alert's OK
    presenter.answer(0);         // yes
    finish();
    ASSERT_EQ(count(Kind::Alert), 2u);
    const auto& done = last(Kind::Alert).alert;
    EXPECT_EQ(done.message.toStdString(), L("time.dialog.success.title"));
    EXPECT_EQ(done.informativeText.toStdString(), L("time.dialog.success.description"));
    EXPECT_EQ(done.buttons, (QStringList{QString::fromStdString(L("time.dialog.success.ok"))}));
    EXPECT_EQ(
        linesAt(trlog::Level::Warning),
        (std::vector<std::string>{"Device Time offset: User selected YES: Will set time now"}));
    // Set to the moment of the answer, in local time; the re-read clock is within the tolerance.
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(
                           emulator->deviceClock().value() - localSeconds(answeredAt))
                           .count()),
              30);
    EXPECT_LT(std::fabs(alerts->clockOffset()), DeviceAlerts::kClockTolerance);
    EXPECT_EQ(count(Kind::Error), 0u);

    // A question answered after the device was replaced acts on the new one.
    auto first = std::make_shared<FakeDevice>();
    first->setInfo(infoShowing(runtime.now() + 200s));
    first->setCanSetTime(true);
    setCurrentDevice(first);
    auto second = std::make_shared<FakeDevice>();
    setCurrentDevice(second);
    // Not while it is busy with another operation.
    second->setBusy(true);
    auto third = std::make_shared<FakeDevice>();
    third->setInfo(infoShowing(runtime.now() + 200s));
    third->setCanSetTime(true);
    setCurrentDevice(third);
    setCurrentDevice(second);
    presenter.answer(0);  // the question about `first`
    EXPECT_TRUE(second->dates.empty());
    EXPECT_EQ(last(Kind::Error).error->code(), TRCommandErrorDeviceBusy);
    second->setBusy(false);
    presenter.answer(0);  // the question about `third`
    EXPECT_TRUE(first->dates.empty());
    EXPECT_EQ(second->dates.size(), 1u);
    // Its failure is presented as an error, through the hook.
    second->setConnected(true);
    second->pending(false, Error(TRDeviceErrorDomain, -1, std::string("Timeout setting Date")));
    EXPECT_EQ(last(Kind::Error).error->localizedDescription(), "Timeout setting Date");
}

TEST_F(Commands, TheFailureAlertShowsTheDevicesText) {
    auto fake = std::make_shared<FakeDevice>();
    setCurrentDevice(fake);
    // Setting failed to false raises no alert; only a real failure does.
    fake->setFailed(false);
    EXPECT_EQ(count(Kind::Alert), 0u);
    fake->fail(std::string("Driver Error: I/O Error"));
    ASSERT_EQ(count(Kind::Alert), 1u);
    const auto& alert = last(Kind::Alert).alert;
    EXPECT_EQ(alert.style, Presenter::Style::Critical);
    EXPECT_EQ(alert.message.toStdString(), L("errors.device.timeout"));
    EXPECT_EQ(alert.informativeText, "Driver Error: I/O Error");
    EXPECT_EQ(alert.buttons,
              (QStringList{QString::fromStdString(L("errors.recovery_option_cancel"))}));
    // A device that failed after it was replaced raises nothing.
    setCurrentDevice(std::make_shared<FakeDevice>());
    // A failure from a device that is no longer current raises nothing, so the count stays at 1.
    fake->fail(std::string("late"));
    EXPECT_EQ(count(Kind::Alert), 1u);

    // An emulated dosimeter that never answers fails in its connection phase.
    presenter.clear();
    useSample(kSample);
    // The emulator never answers, so the connection fails and the alert shows the device's own
    // error text.
    emulator->faults().silentAfterBytesWritten = 0;
    device = TRUSBDevice::init();
    setCurrentDevice(device);
    ASSERT_TRUE(runUntil([&] { return link().usbThreadFinished(); }));
    runtime.drainMain();
    ASSERT_EQ(count(Kind::Alert), 1u);
    EXPECT_EQ(last(Kind::Alert).alert.informativeText.toStdString(),
              device->error().get().value_or("?"));
}

TEST_F(Commands, GraphColoursReloadTheGraphWhenOneExists) {
    int reloads = 0;
    // Before any graph reload hook is set, colour changes reload nothing.
    settings->setValue(defaults::WarningBarColor, "#ff00ff00");  // no graph yet: ignored
    alerts->setGraphReload([&] { ++reloads; });
    settings->setValue(defaults::WarningBarColor, "#ff0000ff");
    settings->setValue(defaults::DangerRateValue, 12.0);
    settings->setValue(defaults::WarningDoseValue, 3.0);
    settings->setValue(defaults::NormalFontColor, "#ff000000");
    // Only the bar colour and the danger rate are observed, giving 2 reloads; the dose threshold
    // and the font colour add none.
    EXPECT_EQ(reloads, 2);
}
