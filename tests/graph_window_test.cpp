// The graph window on a screen smaller than the window's designed size (1024x768 pixels, on the
// offscreen platform, whose windows have a frame of their own).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <memory>

#include "GraphViewController.h"
#include "GraphWindow.h"
#include "Storyboard.h"
#include "TRProtocol.h"
#include "TestDefaults.h"
#include "TestFiles.h"

namespace {

// The widget lies wholly inside the window's client area.
bool inside(QWidget* window, QWidget* widget) {
    return window->rect().contains(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}

// Every column of the table is wholly visible, and the rate column is wide enough for the
// widest rate it shows.
void expectUnclippedColumns(QTableView* table) {
    const QHeaderView* header = table->horizontalHeader();
    EXPECT_LE(header->length(), table->viewport()->width());
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    int widest = 0;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        widest = std::max(widest, table->fontMetrics().horizontalAdvance(
                                      table->model()->index(row, 2).data().toString()));
    EXPECT_GT(header->sectionSize(2), widest);
}

TEST(GraphWindowOnASmallScreen, OpensWithinTheScreenAndShowsEveryColumn) {
    TestDefaults store;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(available, QRect(0, 0, 1024, 768)) << "the test's screen is not set up";

    std::unique_ptr<GraphWindow> window(Storyboard::makeGraphScene(new GraphViewController));
    const QSize designed = window->designedSize();
    ASSERT_GT(designed.width(), available.width());
    ASSERT_LT(designed.height(), available.height() - 40);
    window->setDisplayProtocol(TRProtocol::initWithDeviceDump(
        trtest::readFile(trtest::samplePath("fw7.03-hw-statc.dat"))));
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();

    // As wide as the screen, frame included; as high as designed, which fits.
    EXPECT_TRUE(available.contains(window->frameGeometry())) << window->frameGeometry().width();
    EXPECT_EQ(window->frameGeometry().width(), available.width());
    EXPECT_EQ(window->height(), designed.height());
    GraphViewController* vc = window->graphViewController();
    for (QWidget* widget : std::initializer_list<QWidget*>{vc->tableView(), vc->goRightButton(),
                                                           vc->goToEndButton(), vc->endDateLabel()})
        EXPECT_TRUE(inside(window.get(), widget)) << widget->objectName().toStdString();
    expectUnclippedColumns(vc->tableView());

    window->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }));
    QCoreApplication::processEvents();
    expectUnclippedColumns(vc->tableView());

    // Shown again after closing, it keeps the size the user left it at.
    window->showNormal();
    window->resize(900, 500);
    window->close();
    window->showWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(900, 500));
}

}  // namespace
