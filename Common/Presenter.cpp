/*
 * Implements Presenter with Qt widgets and RecordingPresenter for tests. The program's presenter
 * builds each dialog on the heap, has it delete itself on close, opens it without blocking and
 * reports the answer from its finished signal. showError and the recorder both build their alert
 * through alertForError. Save panels use SuffixFileDialog, so a typed name gains the default
 * suffix before Qt's accept checks it. RecordingPresenter appends every request to a list and
 * answers from queued buttons and paths, or keeps the completion until answer() or answerFile()
 * takes the oldest one.
 */
#include "Presenter.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "Localization.h"

namespace {

// Set by setCurrent; while it is null, current() answers the function-local program presenter.
Presenter* installed = nullptr;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QMessageBox::Icon iconFor(Presenter::Style style) {
    switch (style) {
        case Presenter::Style::Informational:
            return QMessageBox::Information;
        case Presenter::Style::Warning:
            return QMessageBox::Warning;
        case Presenter::Style::Critical:
            return QMessageBox::Critical;
    }
    // Reached only for a value outside the enum's named ones.
    return QMessageBox::NoIcon;
}

}  // namespace

Presenter& Presenter::current() {
    static Presenter program;
    return installed ? *installed : program;
}

void Presenter::setCurrent(Presenter* presenter) {
    installed = presenter;
}

Presenter::Alert Presenter::alertForError(const Error& error) {
    const ErrorUserInfo& info = error.userInfo();
    Alert alert;
    alert.style = Style::Critical;
    alert.message = qs(error.localizedDescription());
    QStringList details;
    // Empty texts are skipped so the informative text gets no blank paragraph.
    if (info.localizedFailureReason && !info.localizedFailureReason->empty())
        details << qs(*info.localizedFailureReason);
    if (info.localizedRecoverySuggestion && !info.localizedRecoverySuggestion->empty())
        details << qs(*info.localizedRecoverySuggestion);
    alert.informativeText = details.join(QStringLiteral("\n\n"));
    for (const auto& option : info.localizedRecoveryOptions) alert.buttons << qs(option);
    // An error without recovery options gets a single localized OK, so both the only index and the
    // escape index are 0.
    if (alert.buttons.isEmpty()) alert.buttons << qs(L("errors.recovery_option_ok"));
    // Escape takes the last option, which is the one that gives up.
    alert.escapeButton = static_cast<int>(alert.buttons.size()) - 1;
    return alert;
}

void Presenter::showAlert(QWidget* window, const Alert& alert, AlertDone done) {
    auto* box = new QMessageBox(window);
    // The box deletes itself once closed; the finished connection uses the box as its context, so
    // it cannot run after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(iconFor(alert.style));
    box->setText(alert.message);
    box->setInformativeText(alert.informativeText);
    // One role for every button keeps them in the order given.
    QList<QAbstractButton*> buttons;
    for (const QString& text : alert.buttons)
        buttons << box->addButton(text, QMessageBox::ActionRole);
    // Only an alert with no button texts gets the standard Ok, which then has index 0.
    if (buttons.isEmpty()) buttons << box->addButton(QMessageBox::Ok);
    // value() answers null for an index out of range, so a bad defaultButton leaves the box
    // without a default.
    if (auto* preferred = qobject_cast<QPushButton*>(buttons.value(alert.defaultButton)))
        box->setDefaultButton(preferred);
    // An escape index out of range falls back to the last button.
    box->setEscapeButton(buttons.value(alert.escapeButton, buttons.last()));
    // Shared by the copies of the lambda, the flag lets the completion run at most once even if
    // finished is emitted again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, alert, done, answered] {
        if (*answered) return;
        *answered = true;
        // A clicked button not in the list, or none, gives -1 and is reported as the escape
        // button.
        int index = static_cast<int>(buttons.indexOf(box->clickedButton()));
        if (index < 0) index = alert.escapeButton;
        if (done) done(index);
    });
    // open() returns at once; the answer arrives later through finished.
    box->open();
}

void Presenter::showError(QWidget* window, const Error& error, AlertDone done) {
    showAlert(window, alertForError(error), std::move(done));
}

QString Presenter::nameWithSuffix(const QString& name, const QString& suffix) {
    // An empty suffix or an empty name leaves the name untouched.
    if (suffix.isEmpty() || name.isEmpty()) return name;
    // Example with suffix "xlsx": "Report.XLSX" stays as it is, "report.txt" becomes
    // "report.txt.xlsx" and "report." becomes "report.xlsx".
    if (QFileInfo(name).suffix().compare(suffix, Qt::CaseInsensitive) == 0) return name;
    // "report." means "report" with the suffix still to come.
    return name.endsWith(QLatin1Char('.')) ? name + suffix : name + QLatin1Char('.') + suffix;
}

namespace {

// Qt's own default suffix goes only to a name without any dot, so "report.txt" would be saved
// under the workbook's format as it stands. The name is completed here, before the dialog's
// accept checks it, so that its question about replacing a file names the file written.
class SuffixFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        // Open panels keep the name as typed.
        if (acceptMode() == AcceptSave) completeTypedName();
        QFileDialog::accept();
    }

private:
    void completeTypedName() {
        const QString chosen = selectedFiles().value(0);
        // A folder is left alone so that accept can navigate into it.
        if (chosen.isEmpty() || QFileInfo(chosen).isDir()) return;  // the dialog opens folders
        // A name that already ends in the suffix needs no change.
        if (Presenter::nameWithSuffix(chosen, defaultSuffix()) == chosen) return;
        // The name field holds what the user typed, possibly with a folder in front; it keeps
        // its text when it has the focus, so it is changed directly.
        if (auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            field && !field->text().isEmpty())
            field->setText(Presenter::nameWithSuffix(field->text(), defaultSuffix()));
        else
            selectFile(Presenter::nameWithSuffix(chosen, defaultSuffix()));
    }
};

}  // namespace

void Presenter::showFilePanel(QWidget* window, const FilePanel& panel, FileDone done) {
    auto* dialog = new SuffixFileDialog(window, panel.title, panel.directory);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // The native dialog cannot rename the suggested file when the user picks another format.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    const bool save = panel.mode == FilePanel::Mode::Save;
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Save panels accept names that do not exist yet; open panels only existing files.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!panel.filters.isEmpty()) {
        dialog->setNameFilters(panel.filters);
        // An out-of-range selectedFilter selects an empty name, which matches none of the filters.
        dialog->selectNameFilter(panel.filters.value(panel.selectedFilter));
    }
    // Set even when empty; nameWithSuffix then leaves every typed name unchanged.
    dialog->setDefaultSuffix(panel.defaultSuffix);
    if (!panel.fileName.isEmpty()) dialog->selectFile(panel.fileName);
    if (panel.filterChanged) {
        auto handler = panel.filterChanged;
        QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                         [dialog, handler](const QString& filter) {
                             // A filter not in the list gives index -1, which the handler receives
                             // as it is.
                             int index = static_cast<int>(dialog->nameFilters().indexOf(filter));
                             // Only the file name is passed on; any folder part of the selection
                             // is dropped.
                             QString typed = QFileInfo(dialog->selectedFiles().value(0)).fileName();
                             auto [name, suffix] = handler(index, typed);
                             // The new suffix is set before the new name is selected, so a later
                             // accept completes with it.
                             dialog->setDefaultSuffix(suffix);
                             dialog->selectFile(name);
                         });
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
        std::optional<QString> path;
        // A rejected dialog or an empty selection reports nothing, which the completion takes as
        // cancel.
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            path = QFileInfo(dialog->selectedFiles().first()).absoluteFilePath();
        if (done) done(path);
    });
    dialog->open();
}

void Presenter::openFile(const QString& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Presenter::revealFile(const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes the list of file URIs and a startup id, left empty here.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    // Without a session bus the folder is opened directly.
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    // Asked without waiting: a file manager that takes its time must not freeze the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) QDesktopServices::openUrl(folder);
                         // The watcher frees itself once its one answer has been handled.
                         finished->deleteLater();
                     });
}

// --- RecordingPresenter ---

void RecordingPresenter::showAlert(QWidget* window, const Alert& alert, AlertDone done) {
    // The Request fields run kind, window, alert, error, panel, path; an alert has no error, panel
    // or path.
    requests_.push_back({Kind::Alert, window, alert, std::nullopt, {}, {}});
    answerOrKeep(std::move(done));
}

void RecordingPresenter::showError(QWidget* window, const Error& error, AlertDone done) {
    requests_.push_back({Kind::Error, window, alertForError(error), error, {}, {}});
    answerOrKeep(std::move(done));
}

// A button the test chose beforehand answers at once; otherwise the alert waits for answer().
void RecordingPresenter::answerOrKeep(AlertDone done) {
    if (buttons_.empty()) {
        pendingAlerts_.push_back(std::move(done));
        return;
    }
    // Queued answers are consumed oldest first, one per alert or error.
    int button = buttons_.front();
    buttons_.pop_front();
    if (done) done(button);
}

void RecordingPresenter::showFilePanel(QWidget* window, const FilePanel& panel, FileDone done) {
    requests_.push_back({Kind::FilePanel, window, {}, std::nullopt, panel, {}});
    // Remembered so selectFilter acts on the latest panel, whether answered or not.
    lastPanel_ = requests_.size() - 1;
    if (!files_.empty()) {
        // A queued path goes through asAnswered, so a save panel's answer gains the suffix the way
        // the real dialog adds it.
        auto path = asAnswered(*lastPanel_, files_.front());
        files_.pop_front();
        if (done) done(path);
        return;
    }
    pendingFiles_.emplace_back(*lastPanel_, std::move(done));
}

std::optional<QString> RecordingPresenter::asAnswered(std::size_t request,
                                                      std::optional<QString> path) const {
    const FilePanel& panel = requests_.at(request).panel;
    // Open panels and cancelled answers pass through unchanged.
    if (!path || panel.mode != FilePanel::Mode::Save) return path;
    return nameWithSuffix(*path, panel.defaultSuffix);
}

void RecordingPresenter::openFile(const QString& path) {
    requests_.push_back({Kind::OpenFile, nullptr, {}, std::nullopt, {}, path});
}

void RecordingPresenter::revealFile(const QString& path) {
    requests_.push_back({Kind::RevealFile, nullptr, {}, std::nullopt, {}, path});
}

QString RecordingPresenter::selectFilter(int filter) {
    // Before any file panel there is nothing to change, and the answer is an empty string.
    if (!lastPanel_) return {};
    // The recorded request itself is changed, so a pending panel answered later reads the new
    // suffix through asAnswered.
    FilePanel& panel = requests_[*lastPanel_].panel;
    panel.selectedFilter = filter;
    if (panel.filterChanged) {
        // The handler receives the stored suggested name, where the real dialog passes the typed
        // one.
        auto [name, suffix] = panel.filterChanged(filter, panel.fileName);
        panel.fileName = name;
        panel.defaultSuffix = suffix;
    }
    return panel.fileName;
}

void RecordingPresenter::answer(int button) {
    // With nothing pending the answer is dropped and nothing is called.
    if (pendingAlerts_.empty()) return;
    AlertDone done = std::move(pendingAlerts_.front());
    pendingAlerts_.pop_front();
    if (done) done(button);
}

void RecordingPresenter::answerFile(std::optional<QString> path) {
    if (pendingFiles_.empty()) return;
    // The stored request index means a suffix changed by selectFilter after the panel opened still
    // applies.
    auto [request, done] = std::move(pendingFiles_.front());
    pendingFiles_.pop_front();
    if (done) done(asAnswered(request, std::move(path)));
}

std::vector<RecordingPresenter::Request> RecordingPresenter::requests(Kind kind) const {
    std::vector<Request> out;
    // Copies, so the result stays valid after clear().
    for (const auto& request : requests_)
        if (request.kind == kind) out.push_back(request);
    return out;
}

// Pending completions are dropped without being called.
void RecordingPresenter::clear() {
    requests_.clear();
    buttons_.clear();
    files_.clear();
    pendingAlerts_.clear();
    pendingFiles_.clear();
    lastPanel_.reset();
}
