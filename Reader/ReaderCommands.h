#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "CurrentObservation.h"
#include "Error.h"
#include "Observable.h"
#include "TRDevice.h"
#include "TRProtocol.h"
#include "URL.h"

class QAction;
class QWidget;

// Errors of the file operations the commands make themselves (reading a dump file, writing a
// dump): codes are the TRFileError values below.
extern const char* const TRFileErrorDomain;
enum TRFileError : long {
    TRFileErrorRead = 1,        // the file could not be read
    TRFileErrorNotASCII = 2,    // a byte above 127
    TRFileErrorWrite = 3,       // the dump could not be written
    TRFileErrorNotRegular = 4,  // a folder, a device, a pipe
    TRFileErrorTooLarge = 5,    // beyond ReaderCommands::kDumpFileLimit
    TRFileErrorNoData = 6,      // no device information in it
};
// Errors of the commands themselves: a device that gives no protocol, a device already busy,
// no device at all, a name of neither format.
extern const char* const TRCommandErrorDomain;
enum TRCommandError : long {
    TRCommandErrorNoProtocol = 1,
    TRCommandErrorDeviceBusy = 2,
    TRCommandErrorNoDevice = 3,
    TRCommandErrorSaveFormat = 4,
};

// What the commands need of the application delegate.
class CommandHost {
public:
    virtual ~CommandHost() = default;
    // The current device, replaced on the GUI thread.
    virtual const Observable<std::shared_ptr<TRDevice>>& currentDevice() const = 0;
    virtual void setCurrentDevice(std::shared_ptr<TRDevice> device) = 0;
    // The window every panel, alert and error sheet is shown on.
    virtual QWidget* mainWindow() const = 0;
};

// The reader's user commands (read-out and export, dump, save as, open, cancel, preferences),
// their validation, and the presentation of their errors with the retry of a failed parse. Part
// of the application delegate, which owns it and hands it the current device and the window.
class ReaderCommands : public QObject {
    Q_OBJECT
public:
    explicit ReaderCommands(CommandHost& host, QObject* parent = nullptr);
    ~ReaderCommands() override;

    // The actions. Menu items: open, save, save as; buttons: read-out, dump, graph, cancel,
    // preferences. Each is enabled as validateAction says.
    QAction* openAction() const { return open_; }
    QAction* saveAction() const { return save_; }
    QAction* saveAsAction() const { return saveAs_; }
    QAction* readOutAction() const { return readOut_; }
    QAction* dumpAction() const { return dump_; }
    QAction* graphAction() const { return graph_; }
    QAction* cancelAction() const { return cancel_; }
    QAction* preferencesAction() const { return preferences_; }

    // Whether an action is enabled now. Open: unless the current device is busy. The commands
    // that read the protocol (save, save as, read-out, dump, graph): while there is a current
    // device, connected and not busy. Cancel: while an operation of the current device runs
    // that can be cancelled. Preferences: always. Any other action: never.
    bool validateAction(const QAction* action) const;
    void updateValidation();

    // Hooks for windows of other areas: the preferences window, the graph window.
    void setPreferencesHandler(std::function<void()> handler) {
        preferencesHandler_ = std::move(handler);
    }
    void setGraphHandler(std::function<void(std::shared_ptr<TRProtocol>)> handler) {
        graphHandler_ = std::move(handler);
    }

    // The commands.
    void loadProtocol();
    void saveDocument() { loadProtocol(); }
    void loadDump();
    void saveDocumentAs();
    void openDocument();
    void cancelTransfer();
    void showPreferences();
    void loadProtocolAndShowGraph();
    // The format choice of the save-as panel: the name to suggest for the chosen format index,
    // and its extension, which is then the one the panel allows.
    static std::pair<QString, QString> selectSaveFormat(int index, const QString& name);
    bool savePanelOpen() const { return savePanelOpen_; }

    void loadProtocolAndSaveToURL(const URL& url);
    void exportProtocol(const std::shared_ptr<TRProtocol>& protocol, const URL& url);
    void loadDumpAndSaveToURL(const URL& url);
    // The largest dump file that opens: a full device memory is about 140 KB as text.
    static constexpr std::size_t kDumpFileLimit = 4 * 1024 * 1024;
    // Reads a dump file as ASCII text; nothing and the error when it cannot. Only a regular file
    // of up to kDumpFileLimit is read, and nothing waits on the file.
    static std::optional<std::string> readDumpFile(const QString& path, Error* error);
    // The protocol of a dump file, which must yield device information; nothing and the error
    // when it does not. The file's text is logged.
    static std::shared_ptr<TRProtocol> openDumpFile(const QString& path, Error* error);
    // Writes the dump text as UTF-8, atomically.
    static bool writeDumpFile(const std::string& text, const QString& path, Error* error);

    // Error presentation: the hook runs first, then the error is shown on the main window and
    // the chosen option goes to the error's recovery attempter.
    void presentError(const Error& error);
    Error willPresentError(const Error& error) const;
    // The recovery attempter of sheets (answers nothing) and of application-modal presentation.
    void attemptRecoveryFromError(const Error& error, std::size_t optionIndex);
    bool attemptRecoveryFromErrorModal(const Error& error, std::size_t optionIndex);

    // The folder the next panel opens in: the last one used, at first the documents folder.
    QString lastDirectory() const { return lastDirectory_; }

    // "Error Domain=... Code=... \"description\"", as the log and the open-file alert show it.
    static std::string errorDescription(const Error& error);

private:
    QWidget* window() const { return host_.mainWindow(); }
    // A save panel whose chosen name always ends in the suffix.
    void showSavePanel(const QString& name, const QString& suffix,
                       std::function<void(const URL&)> confirmed);
    // Asks the current device for its protocol unless it is busy; `done` runs with the result.
    void requestProtocol(
        std::function<void(std::shared_ptr<TRProtocol>, std::optional<Error>)> done);
    void rememberDirectory(const QString& path);
    void showExportSuccess(const QString& path);
    void showLoadError(const Error& error);

    CommandHost& host_;
    QAction* open_;
    QAction* save_;
    QAction* saveAs_;
    QAction* readOut_;
    QAction* dump_;
    QAction* graph_;
    QAction* cancel_;
    QAction* preferences_;
    std::function<void()> preferencesHandler_;
    std::function<void(std::shared_ptr<TRProtocol>)> graphHandler_;
    bool savePanelOpen_ = false;
    QString lastDirectory_;
    std::shared_ptr<TRDevice> current() const { return host_.currentDevice().get(); }
    // Revalidate on every replacement of the current device, change of its busy or connected,
    // and change of its progress.
    std::unique_ptr<DeviceFollower> validation_;
    std::unique_ptr<DeviceFollower> progressValidation_;
};
