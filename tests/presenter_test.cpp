// The presenter: errors become message boxes with their texts and options, the program's dialogs
// are window-modal and opened without blocking, and the recording presenter answers as queued.
#include "Presenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace {

Error errorWith(std::vector<std::string> options) {
    ErrorUserInfo info;
    info.localizedDescription = "It failed";
    info.localizedFailureReason = "because";
    info.localizedRecoverySuggestion = "try again";
    info.localizedRecoveryOptions = std::move(options);
    return Error("test", 7, info);
}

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
    EXPECT_EQ(two.informativeText, "because\n\ntry again");
    EXPECT_EQ(two.buttons, (QStringList{"Retry", "Cancel"}));
    EXPECT_EQ(two.escapeButton, 1);
    EXPECT_EQ(two.style, Presenter::Style::Critical);

    Presenter::Alert none = Presenter::alertForError(Error("test", 1, std::string("Plain")));
    EXPECT_EQ(none.message, "Plain");
    EXPECT_EQ(none.informativeText, "");
    EXPECT_EQ(none.buttons, (QStringList{"OK"}));
}

TEST(Presenter, AlertIsWindowModalOpenedAndAnswersTheClickedIndex) {
    QWidget window;
    window.show();
    Presenter program;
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
    panel.filterChanged = [](int filter, const QString& name) {
        QString suffix = filter == 1 ? "dat" : "xlsx";
        return std::make_pair(QFileInfo(name).completeBaseName() + "." + suffix, suffix);
    };
    std::optional<QString> chosen = QString("untouched");
    program.showFilePanel(&window, panel, [&](std::optional<QString> path) { chosen = path; });
    auto* dialog = visibleChild<QFileDialog>(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->selectedNameFilter(), "Excel (*.xlsx)");
    emit dialog->filterSelected("Dat (*.dat)");
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().value(0)).fileName(), "Name.dat");
    EXPECT_EQ(dialog->defaultSuffix(), "dat");
    dialog->reject();
    EXPECT_FALSE(chosen.has_value());
}

TEST(RecordingPresenter, AnswersQueuedThenPending) {
    RecordingPresenter recorder;
    recorder.setNextAnswer(1);
    int first = -1, second = -1;
    recorder.showAlert(nullptr, {}, [&](int b) { first = b; });
    recorder.showError(nullptr, errorWith({}), [&](int b) { second = b; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(recorder.hasPending());
    recorder.answer(0);
    EXPECT_EQ(second, 0);
    ASSERT_EQ(recorder.requests(RecordingPresenter::Kind::Error).size(), 1u);
    EXPECT_EQ(recorder.requests(RecordingPresenter::Kind::Error)[0].error->code(), 7);
}
