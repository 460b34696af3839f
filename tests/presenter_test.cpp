// The presenter: errors become message boxes with their texts and options, the program's dialogs
// are window-modal and opened without blocking, and the recording presenter answers as queued.
#include "Presenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace {

// Fills all four user-info texts and uses code 7, so tests can see where each text lands in an
// alert; the recording presenter test reads the 7 back.
Error errorWith(std::vector<std::string> options) {
    ErrorUserInfo info;
    info.localizedDescription = "It failed";
    info.localizedFailureReason = "because";
    info.localizedRecoverySuggestion = "try again";
    info.localizedRecoveryOptions = std::move(options);
    return Error("test", 7, info);
}

// Returns the first visible descendant of type T, or nullptr. Dialogs opened without blocking are
// children of the window, and hidden ones left over from earlier cases are skipped.
template <class T>
T* visibleChild(QWidget& window) {
    for (T* child : window.findChildren<T*>())
        if (child->isVisible()) return child;
    return nullptr;
}

}  // namespace

TEST(Presenter, ErrorTextsAndButtons) {
    Presenter::Alert two = Presenter::alertForError(errorWith({"Retry", "Cancel"}));
    EXPECT_EQ(two.message, "It failed");
    // The failure reason and the recovery suggestion are joined by one blank line.
    EXPECT_EQ(two.informativeText, "because\n\ntry again");
    EXPECT_EQ(two.buttons, (QStringList{"Retry", "Cancel"}));
    // The last option is the escape button: with two options, index 1.
    EXPECT_EQ(two.escapeButton, 1);
    EXPECT_EQ(two.style, Presenter::Style::Critical);

    // An Error built from a bare string has no reason or suggestion, so the informative text is
    // empty and a lone OK button is supplied.
    Presenter::Alert none = Presenter::alertForError(Error("test", 1, std::string("Plain")));
    EXPECT_EQ(none.message, "Plain");
    EXPECT_EQ(none.informativeText, "");
    EXPECT_EQ(none.buttons, (QStringList{"OK"}));
}

TEST(Presenter, AlertIsWindowModalOpenedAndAnswersTheClickedIndex) {
    QWidget window;
    window.show();
    Presenter program;
    // -2 is neither a button index nor -1, so an unchanged value shows the callback has not run
    // yet.
    int chosen = -2;
    program.showAlert(&window,
                      {Presenter::Style::Informational, "Done", "More", {"OK", "Open", "Reveal"}},
                      [&](int button) { chosen = button; });
    // Opened, not executed: the call came back with the box still up.
    auto* box = visibleChild<QMessageBox>(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Done");
    EXPECT_EQ(chosen, -2);
    QList<QAbstractButton*> buttons = box->buttons();
    auto open = std::find_if(buttons.begin(), buttons.end(),
                             [](QAbstractButton* b) { return b->text() == "Open"; });
    ASSERT_NE(open, buttons.end());
    // "Open" is the second of the three requested buttons, so the callback must get index 1, its
    // position in the requested list.
    QTest::mouseClick(*open, Qt::LeftButton);
    EXPECT_EQ(chosen, 1);
}

TEST(Presenter, SavePanelFollowsTheFilterHandler) {
    QWidget window;
    window.show();
    Presenter program;
    Presenter::FilePanel panel;
    panel.directory = QDir::tempPath();
    panel.fileName = "Name.xlsx";
    panel.filters = {"Excel (*.xlsx)", "Dat (*.dat)"};
    panel.defaultSuffix = "xlsx";
    // Filter index 1 ("Dat") maps to suffix "dat" and any other to "xlsx", so picking the second
    // filter turns "Name.xlsx" into "Name.dat".
    panel.filterChanged = [](int filter, const QString& name) {
        QString suffix = filter == 1 ? "dat" : "xlsx";
        return std::make_pair(QFileInfo(name).completeBaseName() + "." + suffix, suffix);
    };
    // Starts with a value, so a cancelled panel shows that it was replaced by nullopt rather than
    // left alone.
    std::optional<QString> chosen = QString("untouched");
    program.showFilePanel(&window, panel, [&](std::optional<QString> path) { chosen = path; });
    auto* dialog = visibleChild<QFileDialog>(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->selectedNameFilter(), "Excel (*.xlsx)");
    // Emitting the signal runs the presenter's connected handler just as a user's choice would.
    emit dialog->filterSelected("Dat (*.dat)");
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().value(0)).fileName(), "Name.dat");
    EXPECT_EQ(dialog->defaultSuffix(), "dat");
    dialog->reject();
    EXPECT_FALSE(chosen.has_value());
}

// A typed name with another extension, or none, gets the panel's suffix before the dialog checks
// it, so that the question about replacing a file names the file that is then written.
TEST(Presenter, SavePanelAppendsItsSuffixBeforeAskingToReplace) {
    // Only "report.txt" becomes this existing name once the suffix is added, so it is the only
    // case that gets the replace question.
    QTemporaryDir dir;
    QFile existing(dir.filePath("report.txt.xlsx"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    QWidget window;
    window.show();
    Presenter program;
    struct Case {
        const char* typed;
        const char* answered;
        std::vector<QMessageBox::StandardButton> replace;  // the answers to the question
    };
    const Case cases[] = {
        {"report.txt", "report.txt.xlsx", {QMessageBox::No, QMessageBox::Yes}},
        {"noext", "noext.xlsx", {}},
        {"dot.", "dot.xlsx", {}},
        {"plain.xlsx", "plain.xlsx", {}},
        {"Upper.XLSX", "Upper.XLSX", {}},
        {"sub.dat", "sub.dat.xlsx", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Presenter::FilePanel panel;
        panel.directory = dir.path();
        panel.fileName = "Name.xlsx";
        panel.defaultSuffix = "xlsx";
        std::optional<QString> chosen;
        program.showFilePanel(&window, panel, [&](std::optional<QString> path) { chosen = path; });
        auto* dialog = visibleChild<QFileDialog>(window);
        ASSERT_NE(dialog, nullptr);
        // "fileNameEdit" is the name field of Qt's own file dialog, so this lookup works only when
        // the non-native dialog is used.
        auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(field, nullptr);
        field->setText(c.typed);
        auto* save = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
        ASSERT_NE(save, nullptr);
        for (QMessageBox::StandardButton answer : c.replace) {
            QString asked;
            // The replace question is modal and blocks inside click(). A zero-delay timer runs in
            // that box's event loop, finds the visible message box among the top-level widgets,
            // records its text and answers it.
            QTimer::singleShot(0, [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                        asked = box->text();
                        box->button(answer)->click();
                    }
            });
            save->click();
            // The question must name the file as it will be written, with the suffix already
            // added.
            EXPECT_TRUE(asked.startsWith(QString(c.answered) + " already exists"))
                << asked.toStdString();
            // The callback fires only on Yes; after No, chosen is still empty.
            EXPECT_EQ(chosen.has_value(), answer == QMessageBox::Yes);
        }
        // Cases with no existing file save on one click without any question.
        if (c.replace.empty()) save->click();
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, dir.filePath(c.answered));
        // The static helper must agree with the dialog. It adds the suffix unless the name already
        // ends in it, case-insensitively ("Upper.XLSX"), fills in a trailing dot ("dot." gives
        // "dot.xlsx") and keeps another extension ("sub.dat.xlsx").
        EXPECT_EQ(Presenter::nameWithSuffix(c.typed, "xlsx"), c.answered);
    }
    // An empty suffix leaves the name as typed.
    EXPECT_EQ(Presenter::nameWithSuffix("name.txt", ""), "name.txt");
}

TEST(RecordingPresenter, AnswersQueuedThenPending) {
    RecordingPresenter recorder;
    // One queued answer: the first request takes it at once, and the next one waits.
    recorder.setNextAnswer(1);
    int first = -1, second = -1;
    recorder.showAlert(nullptr, {}, [&](int b) { first = b; });
    recorder.showError(nullptr, errorWith({}), [&](int b) { second = b; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(recorder.hasPending());
    recorder.answer(0);
    EXPECT_EQ(second, 0);
    // Requests are kept per kind; the error request carries its Error, whose code 7 comes from
    // errorWith.
    ASSERT_EQ(recorder.requests(RecordingPresenter::Kind::Error).size(), 1u);
    EXPECT_EQ(recorder.requests(RecordingPresenter::Kind::Error)[0].error->code(), 7);
}
