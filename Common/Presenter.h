#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "Error.h"

class QWidget;

// The one way the application puts a question, an alert, an error or a file panel in front of
// the user, and hands a file to the desktop. In the program every dialog is window-modal on the
// given window and opened, never executed, so a core callback that presents something returns
// at once; the answer comes later through the completion. Tests install a RecordingPresenter,
// which remembers each request and answers it from what the test queued.
class Presenter {
public:
    enum class Style { Informational, Warning, Critical };

    struct Alert {
        Style style = Style::Informational;
        QString message;
        QString informativeText;
        QStringList buttons;  // in order; the completion receives the chosen index
        int defaultButton = 0;
        // The button that Escape or closing the dialog chooses.
        int escapeButton = 0;
    };
    // The index of the chosen button.
    using AlertDone = std::function<void(int button)>;

    struct FilePanel {
        enum class Mode { Save, Open };
        Mode mode = Mode::Save;
        QString title;
        QString directory;
        QString fileName;     // suggested name (save panels)
        QStringList filters;  // e.g. "Dat (*.dat)"; empty: every file
        int selectedFilter = 0;
        // Save panels: the chosen name always ends in it. A name with another extension or
        // none gets it appended (report.txt -> report.txt.xlsx) before the panel asks whether
        // to replace an existing file, so the question concerns the file that is written.
        QString defaultSuffix;
        // Called when the user picks another filter, with its index and the name in the name
        // field; answers the name to suggest instead and the suffix to add from then on.
        std::function<std::pair<QString, QString>(int filter, const QString& name)> filterChanged;
    };
    // The chosen file's absolute path, or nothing when the user cancelled.
    using FileDone = std::function<void(std::optional<QString> path)>;

    virtual ~Presenter() = default;

    virtual void showAlert(QWidget* window, const Alert& alert, AlertDone done);
    // An error as a message box: its localized description as the text, failure reason and
    // recovery suggestion as informative text, one button per recovery option in order, or one
    // "OK" button when it has none. The completion receives the index of the chosen option.
    virtual void showError(QWidget* window, const Error& error, AlertDone done);
    virtual void showFilePanel(QWidget* window, const FilePanel& panel, FileDone done);
    // The file with the desktop's default application.
    virtual void openFile(const QString& path);
    // The file selected in the file manager, or its folder when no file manager takes the call.
    virtual void revealFile(const QString& path);

    // The alert a message box shows for an error (shared by both presenters).
    static Alert alertForError(const Error& error);
    // The name a save panel answers for a typed name: ending in the suffix, compared without
    // regard to case; an empty suffix leaves the name as it is.
    static QString nameWithSuffix(const QString& name, const QString& suffix);

    static Presenter& current();
    // Tests install their own (nullptr: back to the program's). The caller keeps ownership.
    static void setCurrent(Presenter* presenter);
};

// Records every request and answers it from queued answers; a request with no queued answer
// stays pending until the test answers it with answer()/answerFile().
class RecordingPresenter : public Presenter {
public:
    enum class Kind { Alert, Error, FilePanel, OpenFile, RevealFile };

    struct Request {
        Kind kind;
        QWidget* window = nullptr;
        Alert alert;                   // Alert and Error (the error's alert)
        std::optional<::Error> error;  // Error
        FilePanel panel;               // FilePanel
        QString path;                  // OpenFile, RevealFile
    };

    void showAlert(QWidget* window, const Alert& alert, AlertDone done) override;
    void showError(QWidget* window, const Error& error, AlertDone done) override;
    void showFilePanel(QWidget* window, const FilePanel& panel, FileDone done) override;
    void openFile(const QString& path) override;
    void revealFile(const QString& path) override;

    // Answers for the next alerts or errors (button index) and file panels (path; nothing for
    // cancel), in order. A save panel answers the path with its suffix, as the program's does.
    void setNextAnswer(int button) { buttons_.push_back(button); }
    void setNextFileName(std::optional<QString> path) { files_.push_back(std::move(path)); }

    // The user picks another filter in the pending (or last) file panel: the panel's name and
    // suffix follow as the program's handler says. Answers the new name.
    QString selectFilter(int filter);

    // Answers the oldest pending request.
    bool hasPending() const { return !pendingAlerts_.empty() || !pendingFiles_.empty(); }
    void answer(int button);
    void answerFile(std::optional<QString> path);

    const std::vector<Request>& requests() const { return requests_; }
    // The requests of one kind, in order.
    std::vector<Request> requests(Kind kind) const;
    void clear();

private:
    void answerOrKeep(AlertDone done);
    // The path as the panel of the given request hands it on.
    std::optional<QString> asAnswered(std::size_t request, std::optional<QString> path) const;

    std::vector<Request> requests_;
    std::deque<int> buttons_;
    std::deque<std::optional<QString>> files_;
    std::deque<AlertDone> pendingAlerts_;
    // With the index of the panel's request, whose suffix may change until it is answered.
    std::deque<std::pair<std::size_t, FileDone>> pendingFiles_;
    std::optional<std::size_t> lastPanel_;
};
