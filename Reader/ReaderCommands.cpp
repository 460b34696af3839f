/*
 * Provides the application's file and device commands as actions: open a dump file, save the
 * protocol as a workbook or a raw dump, read out, show the graph, cancel a transfer and show the
 * preferences. Each action is enabled from the current device's busy, connected and progress
 * state, which is checked again whenever the device followers report. The save commands first ask
 * for a path through the presenter's panel. requestProtocol then gets the protocol from the
 * device, and the result goes to the exporter, the dump writer or the graph handler. Errors pass
 * through willPresentError, which rewrites parser and device errors into user texts and, for
 * parser errors with a target path, offers a retry.
 */
#include "ReaderCommands.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <system_error>

#include "Localization.h"
#include "Log.h"
#include "Presenter.h"
#include "RegularFile.h"
#include "TRFileDevice.h"
#include "TRProtocolParser.h"
#include "TRUSBDevice.h"
#include "XLSXExporter.h"

// The error domains of the file and command errors that this code creates.
const char* const TRFileErrorDomain = "org.tavonrelik.reader.File";
const char* const TRCommandErrorDomain = "org.tavonrelik.reader.Command";

namespace {

// Default file names offered by the save panels.
const QString kWorkbookName = QStringLiteral("Tavon-Relik Protokoll.xlsx");
const QString kDumpName = QStringLiteral("Tavon-Relik Protokoll.dat");
// The save panel's format labels are fixed texts, not looked up.
const QString kExcelFilter = QStringLiteral("Excel (*.xlsx)");
const QString kDatFilter = QStringLiteral("Dat (*.dat)");
const QString kWorkbookSuffix = QStringLiteral("xlsx");
const QString kDumpSuffix = QStringLiteral("dat");

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

std::string urlText(const URL& url) {
    return url.string();
}

URL urlForPath(const QString& path) {
    return URL::fileURL(path.toStdString());
}

// Builds a file error whose description takes the file's name, not its full path, as its argument,
// and whose failure reason is the given text.
Error fileError(TRFileError code, const std::string& descriptionId, const QString& path,
                const QString& reason) {
    ErrorUserInfo info;
    info.localizedDescription =
        QString::fromStdString(L(descriptionId)).arg(QFileInfo(path).fileName()).toStdString();
    info.localizedFailureReason = reason.toStdString();
    return Error(TRFileErrorDomain, code, info);
}

// Builds a command error from localization ids; without a suggestion id, no recovery suggestion is
// set.
Error commandError(TRCommandError code, const std::string& descriptionId,
                   const std::optional<std::string>& suggestionId = std::nullopt) {
    ErrorUserInfo info;
    info.localizedDescription = L(descriptionId);
    if (suggestionId) info.localizedRecoverySuggestion = L(*suggestionId);
    return Error(TRCommandErrorDomain, code, info);
}

}  // namespace

ReaderCommands::ReaderCommands(CommandHost& host, QObject* parent) : QObject(parent), host_(host) {
    // Each action is parented to this object, which owns it, and runs its slot on this object.
    auto make = [this](const char* id, auto slot) {
        auto* action = new QAction(qs(L(id)), this);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    open_ = make("commands.open", &ReaderCommands::openDocument);
    open_->setShortcut(QKeySequence::Open);
    save_ = make("commands.save", &ReaderCommands::saveDocument);
    save_->setShortcut(QKeySequence::Save);
    saveAs_ = make("commands.save_as", &ReaderCommands::saveDocumentAs);
    saveAs_->setShortcut(QKeySequence::SaveAs);
    readOut_ = make("commands.read_out", &ReaderCommands::loadProtocol);
    dump_ = make("commands.dump", &ReaderCommands::loadDump);
    graph_ = make("graph.command.title", &ReaderCommands::loadProtocolAndShowGraph);
    // The graph action gets an object name so that it can be looked up by name.
    graph_->setObjectName(QStringLiteral("graphAction"));
    cancel_ = make("commands.cancel", &ReaderCommands::cancelTransfer);
    cancel_->setShortcut(QKeySequence(Qt::Key_Escape));
    preferences_ = make("commands.preferences", &ReaderCommands::showPreferences);
    preferences_->setShortcut(QKeySequence::Preferences);
    preferences_->setMenuRole(QAction::PreferencesRole);

    // The first panel starts in the documents folder, or in the home folder when there is no
    // documents folder or it does not exist.
    lastDirectory_ = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (lastDirectory_.isEmpty() || !QDir(lastDirectory_).exists())
        lastDirectory_ = QDir::homePath();
    // Device changes come on the main queue; a change from anywhere else is passed on to this
    // object's thread without waiting.
    auto revalidate = [this] {
        QMetaObject::invokeMethod(this, &ReaderCommands::updateValidation, Qt::AutoConnection);
    };
    // Enabling depends on busy and connected, and the cancel action also depends on the progress
    // fields, so both followers lead to the same revalidation.
    validation_ =
        followDevice(host_.currentDevice(), revalidate, &TRDevice::busy, &TRDevice::connected);
    progressValidation_ = followDeviceProgress(host_.currentDevice(), revalidate);
    // Sets the initial enabled states before any device change arrives.
    updateValidation();
}

ReaderCommands::~ReaderCommands() = default;

// ----- validation -----

bool ReaderCommands::validateAction(const QAction* action) const {
    // A missing device counts as not busy, so Open stays enabled without one.
    auto device = current();
    const bool busy = device && device->busy().get();
    if (action == open_) return !busy;
    // Commands that talk to the device need it connected and idle.
    if (action == save_ || action == saveAs_ || action == readOut_ || action == dump_ ||
        action == graph_)
        return device && device->connected().get() && !busy;
    if (action == cancel_) {
        // A connection or a clock setting runs busy too, but nothing of it can be cancelled.
        auto progress = device ? device->progress().get() : nullptr;
        // Cancel needs a progress that can be cancelled and has not been cancelled yet, so a
        // second Escape after cancelling finds the action disabled.
        return busy && progress && progress->cancellable.get() && !progress->cancelled.get();
    }
    if (action == preferences_) return true;
    // Any action other than these eight is disabled.
    return false;
}

void ReaderCommands::updateValidation() {
    // All eight actions are checked again on each change, because each depends on the same device
    // state.
    for (QAction* action : {open_, save_, saveAs_, readOut_, dump_, graph_, cancel_, preferences_})
        action->setEnabled(validateAction(action));
}

// ----- panels -----

void ReaderCommands::rememberDirectory(const QString& path) {
    // Keeps the folder of the chosen file so that the next panel opens there.
    lastDirectory_ = QFileInfo(path).absolutePath();
}

void ReaderCommands::showSavePanel(const QString& name, const QString& suffix,
                                   std::function<void(const URL&)> confirmed) {
    Presenter::FilePanel panel;
    panel.mode = Presenter::FilePanel::Mode::Save;
    panel.directory = lastDirectory_;
    panel.fileName = name;
    panel.defaultSuffix = suffix;
    QPointer<ReaderCommands> self(this);
    // The QPointer guard drops the answer if the commands are gone before the panel closes; a
    // cancelled panel answers with no path and nothing happens.
    Presenter::current().showFilePanel(window(), panel,
                                       [self, confirmed](std::optional<QString> path) {
                                           if (!self || !path) return;
                                           self->rememberDirectory(*path);
                                           confirmed(urlForPath(*path));
                                       });
}

// ----- read-out and export -----

void ReaderCommands::loadProtocol() {
    TRLogInfo("Initiated protocol transfer");
    QPointer<ReaderCommands> self(this);
    // The callback runs only from showSavePanel's answer, after that answer has checked the same
    // guard.
    showSavePanel(kWorkbookName, kWorkbookSuffix, [self](const URL& url) {
        TRLogInfo("Selected protocol path: %s", urlText(url).c_str());
        self->loadProtocolAndSaveToURL(url);
    });
}

void ReaderCommands::requestProtocol(
    std::function<void(std::shared_ptr<TRProtocol>, std::optional<Error>)> done) {
    auto device = current();
    // The commands are disabled without a device; it can still go away while a panel is open.
    if (!device) {
        TRLogWarn("No device: command refused");
        presentError(commandError(TRCommandErrorNoDevice, "errors.device.none.description",
                                  "errors.device.none.recovery_suggestion"));
        return;
    }
    // One operation at a time: the device link does not guard its line against a second one.
    if (device->busy().get()) {
        TRLogWarn("Device busy: command refused");
        presentError(commandError(TRCommandErrorDeviceBusy, "errors.device.busy.description"));
        return;
    }
    QPointer<ReaderCommands> self(this);
    // The answer comes later, from the device, and the guard drops it if the commands are gone by
    // then.
    device->getProtocol(
        [self, done](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
            if (!self) return;
            // A file whose text gave no protocol answers with neither; say so instead of nothing.
            if (!protocol && !error)
                error = commandError(TRCommandErrorNoProtocol, "errors.protocol.none.description",
                                     "errors.protocol.none.recovery_suggestion");
            done(std::move(protocol), std::move(error));
        });
}

void ReaderCommands::loadProtocolAndSaveToURL(const URL& url) {
    QPointer<ReaderCommands> self(this);
    // self is used unchecked here because requestProtocol calls done only after its own guard has
    // passed.
    requestProtocol([self, url](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
        if (error) {
            TRLogError("Failed protocol retrieval %s", errorDescription(*error).c_str());
            // The chosen URL is attached to the error so that a parser error can offer a retry to
            // the same place.
            ErrorUserInfo target;
            target.targetURL = url;
            self->presentError(error->errorByAddingUserInfo(target));
            return;
        }
        TRLogInfo("Protocol retrieved");
        TRLogInfo("Starting Protocol export");
        self->exportProtocol(protocol, url);
    });
}

void ReaderCommands::exportProtocol(const std::shared_ptr<TRProtocol>& protocol, const URL& url) {
    Error error;
    // The exporter keeps its numbers free of the user's locale by itself.
    if (!XLSXExporter(protocol).writeToURL(url, &error)) {
        TRLogError("Failed protocol export %s", errorDescription(error).c_str());
        ErrorUserInfo target;
        target.targetURL = url;
        // As with a failed retrieval, the target URL is attached to the export error.
        presentError(error.errorByAddingUserInfo(target));
        return;
    }
    TRLogInfo("Protocol successfully exported");
    // The success alert gets the file's path from the URL.
    showExportSuccess(qs(url.path().string()));
}

void ReaderCommands::showExportSuccess(const QString& path) {
    Presenter::Alert alert;
    alert.style = Presenter::Style::Informational;
    alert.message = qs(L("export.dialog.success.title"));
    alert.informativeText = qs(L("export.dialog.success.description"));
    alert.buttons = {qs(L("export.dialog.success.ok")), qs(L("export.dialog.success.open")),
                     qs(L("export.dialog.success.reveal"))};
    // OK is both the default and the escape button; Open and Reveal act on the path after the
    // alert closes.
    alert.defaultButton = 0;
    alert.escapeButton = 0;
    Presenter::current().showAlert(window(), alert, [path](int button) {
        // Button 0 and any other answer do nothing.
        if (button == 1) Presenter::current().openFile(path);
        if (button == 2) Presenter::current().revealFile(path);
    });
}

// ----- dump -----

void ReaderCommands::loadDump() {
    TRLogInfo("Initiated dump transfer");
    QPointer<ReaderCommands> self(this);
    showSavePanel(kDumpName, kDumpSuffix, [self](const URL& url) {
        TRLogInfo("Selected dump path: %s", urlText(url).c_str());
        self->loadDumpAndSaveToURL(url);
    });
}

void ReaderCommands::loadDumpAndSaveToURL(const URL& url) {
    QPointer<ReaderCommands> self(this);
    requestProtocol([self, url](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
        if (error) {
            TRLogError("Failed Dump retrieval %s", errorDescription(*error).c_str());
            ErrorUserInfo target;
            target.targetURL = url;
            // The target path is attached in the same way as for the workbook.
            self->presentError(error->errorByAddingUserInfo(target));
            return;
        }
        TRLogInfo("Dump retrieved");
        TRLogInfo("Starting Dump export");
        Error writeError;
        // The file gets the protocol's raw device text, not a workbook.
        if (!writeDumpFile(protocol->deviceDump(), qs(url.path().string()), &writeError)) {
            TRLogError("Failed Dump saving %s", errorDescription(writeError).c_str());
            // Write errors are file errors and are shown without a target path.
            self->presentError(writeError);
            return;
        }
        TRLogInfo("Dump saved");
    });
}

bool ReaderCommands::writeDumpFile(const std::string& text, const QString& path, Error* error) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    // The dump text is ASCII from the device; as UTF-8 it stays byte for byte what was read.
    if (ok)
        ok = file.write(text.data(), static_cast<qint64>(text.size())) ==
             static_cast<qint64>(text.size());
    if (ok) ok = file.commit();
    if (!ok) {
        setError(error, fileError(TRFileErrorWrite, "errors.file.write.description", path,
                                  file.errorString()));
        // Discards the temporary file, so nothing partial is left.
        file.cancelWriting();
    }
    return ok;
}

// ----- save as -----

std::pair<QString, QString> ReaderCommands::selectSaveFormat(int index, const QString& name) {
    // Index 1 is the Dat filter and any other index the Excel one, in the order of panel.filters
    // in saveDocumentAs.
    const QString extension = index == 1 ? kDumpSuffix : kWorkbookSuffix;
    // Only the last extension goes, as the panel's own name handling does.
    QFileInfo info(name);
    // For "Report.xlsx" switched to Dat, the suffix is "xlsx" and the complete base name "Report",
    // which gives "Report.dat". "a.b.xlsx" loses only its last extension and becomes "a.b.dat",
    // and a name without a dot keeps its whole name.
    QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return {QStringLiteral("%1.%2").arg(base, extension), extension};
}

void ReaderCommands::saveDocumentAs() {
    Presenter::FilePanel panel;
    panel.mode = Presenter::FilePanel::Mode::Save;
    panel.directory = lastDirectory_;
    panel.fileName = kWorkbookName;
    panel.filters = {kExcelFilter, kDatFilter};
    panel.selectedFilter = 0;
    // The format chosen in the panel decides: the name it answers ends in that format's suffix.
    panel.defaultSuffix = kWorkbookSuffix;
    // Given to the panel as the function that maps a chosen filter index and the current name to a
    // new name and suffix.
    panel.filterChanged = &ReaderCommands::selectSaveFormat;
    // savePanelOpen_ is true while this panel is open and is reset when it answers.
    savePanelOpen_ = true;
    QPointer<ReaderCommands> self(this);
    Presenter::current().showFilePanel(window(), panel, [self](std::optional<QString> path) {
        if (!self) return;
        self->savePanelOpen_ = false;
        if (!path) return;
        self->rememberDirectory(*path);
        URL url = urlForPath(*path);
        TRLogInfo("Selected save path: %s", urlText(url).c_str());
        const QString extension = QFileInfo(*path).suffix();
        // The format follows the suffix of the answered path, compared without regard to case; a
        // name ending in neither suffix gives a save-format error.
        if (extension.compare(kWorkbookSuffix, Qt::CaseInsensitive) == 0) {
            self->loadProtocolAndSaveToURL(url);
        } else if (extension.compare(kDumpSuffix, Qt::CaseInsensitive) == 0) {
            self->loadDumpAndSaveToURL(url);
        } else {
            TRLogError("Unexpected save format: %s", extension.toStdString().c_str());
            ErrorUserInfo info;
            info.localizedDescription = QString::fromStdString(L("errors.save.format.description"))
                                            .arg(QFileInfo(*path).fileName())
                                            .toStdString();
            self->presentError(Error(TRCommandErrorDomain, TRCommandErrorSaveFormat, info));
        }
    });
}

// ----- open -----

std::optional<std::string> ReaderCommands::readDumpFile(const QString& path, Error* error) {
    using Status = platform::RegularFileRead::Status;
    // The read is capped at kDumpFileLimit bytes and accepts only a regular file.
    platform::RegularFileRead read = platform::readRegularFile(path.toStdString(), kDumpFileLimit);
    switch (read.status) {
        case Status::Read:
            break;
        case Status::NotRegular:
            setError(error, fileError(TRFileErrorNotRegular, "errors.file.irregular.description",
                                      path, qs(L("errors.file.irregular.reason"))));
            return std::nullopt;
        case Status::TooLarge:
            // The reason names the limit as a size formatted for the locale, with no decimals.
            setError(error,
                     fileError(TRFileErrorTooLarge, "errors.file.too_large.description", path,
                               qs(L("errors.file.too_large.reason"))
                                   .arg(QLocale().formattedDataSize(
                                       static_cast<qint64>(kDumpFileLimit), 0))));
            return std::nullopt;
        case Status::Failed:
            // The failure reason is the system's text for the error number.
            setError(error,
                     fileError(
                         TRFileErrorRead, "errors.file.read.description", path,
                         qs(std::error_code(read.errorNumber, std::generic_category()).message())));
            return std::nullopt;
    }
    const std::string& bytes = read.bytes;
    // Every byte must be 7-bit ASCII. The first byte above 127 fails the read, and the reason
    // gives the byte as two hex digits and its zero-based offset: a byte 233 at offset 5 becomes
    // 0xe9 and 5.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte > 127) {
            setError(error,
                     fileError(TRFileErrorNotASCII, "errors.file.ascii.description", path,
                               QString::fromStdString(L("errors.file.ascii.reason"))
                                   .arg(QStringLiteral("0x%1").arg(byte, 2, 16, QLatin1Char('0')))
                                   .arg(QLocale().toString(static_cast<qulonglong>(i)))));
            return std::nullopt;
        }
    }
    // The bytes are moved out of the read result rather than copied.
    return std::move(read.bytes);
}

std::shared_ptr<TRProtocol> ReaderCommands::openDumpFile(const QString& path, Error* error) {
    // When the read fails, readDumpFile has already set the error.
    std::optional<std::string> text = readDumpFile(path, error);
    if (!text) return nullptr;
    // A file without device information would stand in for a device that never connects.
    auto protocol = TRProtocol::initWithDeviceDump(*text);
    if (!protocol || !protocol->info()) {
        setError(error, fileError(TRFileErrorNoData, "errors.file.no_data.description", path,
                                  qs(L("errors.file.no_data.reason"))));
        return nullptr;
    }
    // The whole dump text is written to the log.
    TRLogInfo("%s", text->c_str());
    return protocol;
}

void ReaderCommands::openDocument() {
    Presenter::FilePanel panel;
    panel.mode = Presenter::FilePanel::Mode::Open;
    panel.directory = lastDirectory_;
    // Only dump files are offered for opening.
    panel.filters = {kDatFilter};
    QPointer<ReaderCommands> self(this);
    Presenter::current().showFilePanel(window(), panel, [self](std::optional<QString> path) {
        if (!self || !path) return;
        self->rememberDirectory(*path);
        TRLogInfo("Selected open file path: %s", urlText(urlForPath(*path)).c_str());
        Error error;
        // The file is read and parsed here, inside the panel's answer.
        auto protocol = openDumpFile(*path, &error);
        if (!protocol) {
            TRLogError("Failed loading file %s", errorDescription(error).c_str());
            self->showLoadError(error);
            return;
        }
        // The opened file becomes the current device, as a file device built on the parsed
        // protocol.
        self->host_.setCurrentDevice(TRFileDevice::initWithProtocol(protocol));
    });
}

// The user reads what went wrong and why; the log has the error's domain and code.
void ReaderCommands::showLoadError(const Error& error) {
    Presenter::Alert alert;
    alert.style = Presenter::Style::Critical;
    // The heading is a fixed English text, unlike the other alert texts.
    alert.message = QStringLiteral("Error loading file");
    alert.buttons = {qs(L("errors.recovery_option_cancel"))};
    QStringList text{qs(error.localizedDescription())};
    // An empty failure reason is left out, so the text is then the description alone.
    if (const auto& reason = error.userInfo().localizedFailureReason; reason && !reason->empty())
        text << qs(*reason);
    alert.informativeText = text.join(QStringLiteral("\n\n"));
    // The single Cancel button needs no handling.
    Presenter::current().showAlert(window(), alert, [](int) {});
}

// ----- cancel, preferences, graph -----

void ReaderCommands::cancelTransfer() {
    auto device = current();
    if (!device) return;
    // Cancel goes to the device's current progress; without a progress, nothing happens.
    if (auto progress = device->progress().get()) progress->cancel();
}

void ReaderCommands::showPreferences() {
    // Without a handler, the command does nothing.
    if (preferencesHandler_) preferencesHandler_();
}

void ReaderCommands::loadProtocolAndShowGraph() {
    QPointer<ReaderCommands> self(this);
    requestProtocol([self](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
        if (error) {
            TRLogError("Failed protocol retrieval %s", errorDescription(*error).c_str());
            // This path attaches no target URL, so a parser error here offers no retry.
            self->presentError(*error);
            return;
        }
        TRLogInfo("Protocol retrieved");
        TRLogInfo("Showing Graph Window");
        // The graph is shown only through the handler; with no handler set, the protocol is
        // dropped.
        if (self->graphHandler_) self->graphHandler_(protocol);
    });
}

// ----- error presentation and recovery -----

std::string ReaderCommands::errorDescription(const Error& error) {
    // For the log, for example: Error Domain=D Code=3 "text", followed by " (reason)" when there
    // is a non-empty reason.
    std::string text = "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) +
                       " \"" + error.localizedDescription() + "\"";
    const auto& reason = error.userInfo().localizedFailureReason;
    if (reason && !reason->empty()) text += " (" + *reason + ")";
    return text;
}

Error ReaderCommands::willPresentError(const Error& error) const {
    // The original error is kept as the underlying error of a rewritten one.
    auto underlying = std::make_shared<const Error>(error);
    if (error.domain() == TRProtocolParserErrorDomain) {
        ErrorUserInfo info;
        info.underlyingError = underlying;
        info.localizedDescription = L("errors.protocol.parsing.description");
        info.localizedFailureReason = error.localizedDescription();
        // A retry is offered only when the error carries the path the protocol was to be saved to.
        if (error.userInfo().targetURL) {
            info.localizedRecoverySuggestion = L("errors.protocol.parsing.recovery_suggestion");
            info.localizedRecoveryOptions = {L("errors.protocol.parsing.recovery_option_1"),
                                             L("errors.recovery_option_cancel")};
            // const_cast lets this const member hand out a guard to itself for the recovery
            // callback. The callback does nothing once the commands are gone and returns true in
            // either case.
            QPointer<ReaderCommands> self(const_cast<ReaderCommands*>(this));
            info.recoveryAttempter = [self](const Error& shown, std::size_t option) {
                if (self) self->attemptRecoveryFromError(shown, option);
                return true;
            };
            info.targetURL = error.userInfo().targetURL;
        }
        // The rewritten error keeps its domain and code but takes only the new user info built
        // here.
        return Error(error.domain(), error.code(), info);
    }
    if (error.domain() == TRDeviceErrorDomain) {
        auto device = current();
        // A device error while the device is still connected is shown unchanged; only one seen
        // after the device is gone or disconnected becomes a detached-device error.
        if (device && device->connected().get()) return error;
        TRLogWarn("device detached while transfering data");
        ErrorUserInfo info;
        info.underlyingError = underlying;
        info.localizedDescription = L("errors.device.detached.description");
        info.localizedFailureReason = error.localizedDescription();
        info.localizedRecoverySuggestion = L("errors.device.detached.recovery_suggestion");
        return Error(error.domain(), error.code(), info);
    }
    return error;
}

void ReaderCommands::presentError(const Error& error) {
    Error shown = willPresentError(error);
    Presenter::current().showError(window(), shown, [shown](int button) {
        const ErrorUserInfo& info = shown.userInfo();
        // A negative button, an error without recovery options or one without an attempter ends
        // here. Otherwise the button index is the recovery option index, so button 0 retries.
        if (button < 0 || info.localizedRecoveryOptions.empty() || !info.recoveryAttempter) return;
        info.recoveryAttempter(shown, static_cast<std::size_t>(button));
    });
}

void ReaderCommands::attemptRecoveryFromError(const Error& error, std::size_t optionIndex) {
    if (error.domain() != TRProtocolParserErrorDomain) return;
    // Option 0 is the retry; any other option only logs.
    if (optionIndex == 0) {
        // Without a target path, the retry gets an empty URL.
        URL url = error.userInfo().targetURL.value_or(URL());
        TRLogInfo("retrying protocol transfer with target URL: %s", urlText(url).c_str());
        loadProtocolAndSaveToURL(url);
        return;
    }
    TRLogInfo("cancelling protocol transfer");
}

// Only logs the choice and reports the recovery as handled; it runs no transfer itself.
bool ReaderCommands::attemptRecoveryFromErrorModal(const Error& error, std::size_t optionIndex) {
    if (error.domain() == TRProtocolParserErrorDomain) {
        if (optionIndex == 0)
            TRLogInfo("retrying protocol transfer");
        else
            TRLogInfo("cancelling protocol transfer");
    }
    return true;
}
