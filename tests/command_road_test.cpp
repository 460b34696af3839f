// The whole road in a real window (under Xvfb when it is installed), as a user takes it: the
// emulated dosimeter arrives, the clock question comes up and is declined, the read-out button
// asks for a file, the workbook is written and the success alert offers to open it; Save As
// with a name of another extension writes the workbook under that name with ".xlsx" appended;
// the dosimeter is unplugged while a save panel is open, and saving then says that no
// dosimeter is connected. The workbooks are read back with openpyxl. Without a dosimeter the
// commands wait for one, and a file that is no dump, or a pipe, does not open. With
// TR_SCREENSHOT_DIR set the screen is saved there while the clock question and the success
// alert are shown (the README's pictures); with TR_REVIEW_SCREENSHOT_DIR, while the other alerts
// and the window without a dosimeter are shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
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
#include "ProgramLook.h"
#include "QtMainQueue.h"
#include "QtWait.h"
#include "TestDefaults.h"
#include "USBMonitor.h"
#include "ui_CommandBar.h"
#include "ui_MainWindow.h"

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

void saveScreen(const char* name, const char* variable = "TR_SCREENSHOT_DIR") {
    const char* dir = std::getenv(variable);
    if (!dir || !*dir) return;
    QDir().mkpath(dir);
    QTest::qWait(300);  // let the dialog paint
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(screen.copy(0, 0, 760, 560).save(QDir(dir).filePath(name)));
}

QMessageBox* boxWithText(const QString& text) {
    auto* box = visibleDialog<QMessageBox>();
    return box && box->text() == text ? box : nullptr;
}

// The panel takes the name as typed into its name field, and its Save (or Open) button.
void typeIntoPanelAndConfirm(QFileDialog* panel, const QString& name) {
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->setText(name);
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* confirm = buttons->button(QDialogButtonBox::Save);
    if (!confirm) confirm = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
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
    trtest::lookLikeTheProgram();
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
        WAIT_UNTIL(boxSaying("time.dialog.question.title"), 30000);
        QMessageBox* question = boxSaying("time.dialog.question.title");
        EXPECT_EQ(question->windowModality(), Qt::WindowModal);
        EXPECT_EQ(question->parentWidget(), window);
        saveScreen("clock-question.png");
        clickButton(question, "time.dialog.question.no");

        QPushButton* readOut = delegate.commandBar().ui().readOutButton;
        WAIT_UNTIL(readOut->isEnabled() && delegate.device().get() &&
                       !delegate.device().get()->busy().get(),
                   10000);
        readOut->click();
        WAIT_UNTIL(visibleDialog<QFileDialog>(), 5000);
        QFileDialog* panel = visibleDialog<QFileDialog>();
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        panel->selectFile(target);
        static_cast<QDialog*>(panel)->accept();  // the Save button

        WAIT_UNTIL(boxSaying("export.dialog.success.title"), 30000);
        saveScreen("export-success.png");
        clickButton(boxSaying("export.dialog.success.title"), "export.dialog.success.ok");
        WAIT_UNTIL(!visibleDialog<QMessageBox>(), 5000);

        // Save As, Excel chosen, a name with another extension: the workbook gets ".xlsx".
        WAIT_UNTIL(delegate.commands().saveAsAction()->isEnabled(), 10000);
        delegate.commands().saveAsAction()->trigger();
        WAIT_UNTIL(visibleDialog<QFileDialog>(), 5000);
        typeIntoPanelAndConfirm(visibleDialog<QFileDialog>(), folder.filePath("report.txt"));
        WAIT_UNTIL(boxSaying("export.dialog.success.title"), 30000);
        clickButton(boxSaying("export.dialog.success.title"), "export.dialog.success.ok");
        WAIT_UNTIL(!visibleDialog<QMessageBox>(), 5000);

        // Unplugged while the save panel is open: the commands go dark, and Save says why.
        WAIT_UNTIL(readOut->isEnabled(), 10000);
        readOut->click();
        WAIT_UNTIL(visibleDialog<QFileDialog>(), 5000);
        delegate.monitorRemovedDevice(delegate.monitor());
        EXPECT_FALSE(delegate.device().get());
        EXPECT_FALSE(readOut->isEnabled());
        EXPECT_FALSE(delegate.commandBar().ui().cancelButton->isEnabled());
        typeIntoPanelAndConfirm(visibleDialog<QFileDialog>(), folder.filePath("unplugged"));
        WAIT_UNTIL(boxSaying("errors.device.none.description"), 5000);
        QMessageBox* none = boxSaying("errors.device.none.description");
        EXPECT_EQ(none->icon(), QMessageBox::Critical);
        EXPECT_EQ(none->informativeText().toStdString(),
                  L("errors.device.none.recovery_suggestion"));
        saveScreen("no-device-alert.png", "TR_REVIEW_SCREENSHOT_DIR");
        clickButton(none, "errors.recovery_option_ok");
        WAIT_UNTIL(!visibleDialog<QMessageBox>(), 5000);
    }
    mainQueue.uninstall();
    QLocale::setDefault(QLocale::c());

    ASSERT_TRUE(QFile::exists(target));
    EXPECT_EQ(workbookRows(target), 2315);  // the sample's logged intervals
    EXPECT_FALSE(QFile::exists(folder.filePath("report.txt")));
    EXPECT_EQ(workbookRows(folder.filePath("report.txt.xlsx")), 2315);
    EXPECT_EQ(QDir(folder.path()).entryList({"unplugged*"}), QStringList());
}

class NoMonitorDelegate : public AppDelegate {
protected:
    std::unique_ptr<USBMonitor> makeMonitor() override { return nullptr; }
};

TEST(CommandRoad, WithoutADosimeterOnlyADumpFileOpens) {
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    QTemporaryDir folder;
    QFile notes(folder.filePath("notes.dat"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("hello");
    notes.close();
    ASSERT_EQ(mkfifo(folder.filePath("pipe.dat").toLocal8Bit().constData(), 0600), 0);
    QFile large(folder.filePath("large.dat"));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    ASSERT_TRUE(large.resize(20 << 20));
    large.close();
    QtMainQueue mainQueue;
    mainQueue.install();
    {
        TestDefaults store;
        NoMonitorDelegate delegate;
        OptionWindow* window = delegate.window();
        window->resize(560, 460);
        window->move(100, 50);
        window->show();
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

        Ui::CommandBar& bar = delegate.commandBar().ui();
        auto* graph = window->findChild<QPushButton*>(QStringLiteral("graphButton"));
        ASSERT_NE(graph, nullptr);
        QLabel* state = window->ui().deviceStateLabel;
        EXPECT_EQ(state->text().toStdString(), L("app.device.none"));
        for (QPushButton* button : {bar.readOutButton, graph, bar.cancelButton})
            EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
        EXPECT_TRUE(bar.preferencesButton->isEnabled());
        saveScreen("no-device.png", "TR_REVIEW_SCREENSHOT_DIR");

        struct Case {
            const char* name;
            QString says;
            const char* shot;
        };
        const Case cases[] = {
            {"notes.dat",
             QString::fromStdString(L("errors.file.no_data.description")).arg("notes.dat"),
             "open-no-data.png"},
            {"pipe.dat",
             QString::fromStdString(L("errors.file.irregular.description")).arg("pipe.dat"),
             "open-pipe.png"},
            {"large.dat",
             QString::fromStdString(L("errors.file.too_large.description")).arg("large.dat"),
             "open-too-large.png"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            delegate.commands().openAction()->trigger();
            WAIT_UNTIL(visibleDialog<QFileDialog>(), 5000);
            // A window that froze on the pipe would never show the alert; the bound is generous
            // for a loaded machine (the commands' test times the open itself).
            typeIntoPanelAndConfirm(visibleDialog<QFileDialog>(), folder.filePath(c.name));
            WAIT_UNTIL(boxWithText("Error loading file"), 5000);
            QMessageBox* box = boxWithText("Error loading file");
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            EXPECT_EQ(box->parentWidget(), window);
            EXPECT_TRUE(box->informativeText().startsWith(c.says))
                << box->informativeText().toStdString();
            saveScreen(c.shot, "TR_REVIEW_SCREENSHOT_DIR");
            clickButton(box, "errors.recovery_option_cancel");
            WAIT_UNTIL(!visibleDialog<QMessageBox>(), 5000);
            EXPECT_FALSE(delegate.device().get());
            EXPECT_EQ(state->text().toStdString(), L("app.device.none"));
            EXPECT_FALSE(bar.readOutButton->isEnabled());
        }

        // A dump file stands in for the dosimeter, and the commands that read it come alive.
        delegate.commands().openAction()->trigger();
        WAIT_UNTIL(visibleDialog<QFileDialog>(), 5000);
        typeIntoPanelAndConfirm(
            visibleDialog<QFileDialog>(),
            QString::fromStdString(platform::emulationPathFromEnvironment().value_or("")));
        WAIT_UNTIL(delegate.device().get(), 5000);
        EXPECT_EQ(state->text().toStdString(), L("app.device.ready"));
        for (QPushButton* button : {bar.readOutButton, graph})
            EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
        EXPECT_FALSE(bar.cancelButton->isEnabled());
    }
    mainQueue.uninstall();
    QLocale::setDefault(QLocale::c());
}

}  // namespace
