// The whole road in a real window (under Xvfb when it is installed), as a user takes it: the
// emulated dosimeter arrives, the clock question comes up and is declined, the read-out button
// asks for a file, the workbook is written and the success alert offers to open it. The
// workbook is read back with openpyxl. With TR_SCREENSHOT_DIR set the screen is saved there
// while the clock question and the success alert are shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "CommandBar.h"
#include "EmulationSelector.h"
#include "Localization.h"
#include "OptionWindow.h"
#include "QtMainQueue.h"
#include "TestDefaults.h"
#include "ui_CommandBar.h"

namespace {

template <class T>
T* visibleDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<T*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

QMessageBox* boxSaying(const std::string& id) {
    auto* box = visibleDialog<QMessageBox>();
    return box && box->text().toStdString() == L(id) ? box : nullptr;
}

void clickButton(QMessageBox* box, const std::string& id) {
    for (QAbstractButton* button : box->buttons())
        if (button->text().toStdString() == L(id)) return button->click();
    ADD_FAILURE() << "no button " << id;
}

void saveScreen(const char* name) {
    const char* dir = std::getenv("TR_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(dir);
    QTest::qWait(300);  // let the dialog paint
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(screen.copy(0, 0, 760, 560).save(QDir(dir).filePath(name)));
}

int workbookRows(const QString& path) {
    std::string command =
        "/usr/bin/python3 -c \"import openpyxl, sys; ws = "
        "openpyxl.load_workbook(sys.argv[1]).active; "
        "print(sum(1 for (v,) in ws.iter_rows(min_col=2, max_col=2, values_only=True) "
        "if isinstance(v, int)))\" '" +
        path.toStdString() + "'";
    int rows = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%d", &rows) != 1) rows = -1;
        pclose(pipe);
    }
    return rows;
}

TEST(CommandRoad, ReadOutOfTheEmulatedDosimeterIntoAWorkbook) {
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    QTemporaryDir folder;
    const QString target = folder.filePath("road.xlsx");
    QtMainQueue mainQueue;
    mainQueue.install();
    {
        TestDefaults store;
        AppDelegate delegate;
        OptionWindow* window = delegate.window();
        window->resize(560, 460);
        window->move(100, 50);
        window->show();
        delegate.setEmulatedDumpPath(platform::emulationPathFromEnvironment());
        delegate.applicationDidFinishLaunching();

        // The sample's clock lies far in the past: the question comes once the device is read.
        QTRY_VERIFY_WITH_TIMEOUT(boxSaying("time.dialog.question.title"), 30000);
        QMessageBox* question = boxSaying("time.dialog.question.title");
        EXPECT_EQ(question->windowModality(), Qt::WindowModal);
        EXPECT_EQ(question->parentWidget(), window);
        saveScreen("clock-question.png");
        clickButton(question, "time.dialog.question.no");

        QPushButton* readOut = delegate.commandBar().ui().readOutButton;
        QTRY_VERIFY_WITH_TIMEOUT(readOut->isEnabled() && delegate.device().get() &&
                                     !delegate.device().get()->busy().get(),
                                 10000);
        readOut->click();
        QTRY_VERIFY(visibleDialog<QFileDialog>());
        QFileDialog* panel = visibleDialog<QFileDialog>();
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        panel->selectFile(target);
        static_cast<QDialog*>(panel)->accept();  // the Save button

        QTRY_VERIFY_WITH_TIMEOUT(boxSaying("export.dialog.success.title"), 30000);
        saveScreen("export-success.png");
        clickButton(boxSaying("export.dialog.success.title"), "export.dialog.success.ok");
        QTRY_VERIFY(!visibleDialog<QMessageBox>());
    }
    mainQueue.uninstall();
    QLocale::setDefault(QLocale::c());

    ASSERT_TRUE(QFile::exists(target));
    EXPECT_EQ(workbookRows(target), 2315);  // the sample's logged intervals
}

}  // namespace
