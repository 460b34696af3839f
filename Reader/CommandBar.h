#pragma once

#include <QWidget>
#include <memory>

class QAbstractButton;
class QAction;
class ReaderCommands;

namespace Ui {
class CommandBar;
}

// The main window's command buttons (resources/ui/CommandBar.ui): read-out, dump, cancel and
// preferences, each a face of the commands' action. The read-out button (tag 479) and the dump
// button (tag 478) share a place: the main window swaps them while Alt is held.
class CommandBar : public QWidget {
    Q_OBJECT
public:
    explicit CommandBar(ReaderCommands& commands, QWidget* parent = nullptr);
    ~CommandBar() override;

    Ui::CommandBar& ui() { return *ui_; }

    // A button that shows the action's text and enabled state and triggers it when clicked.
    static void bind(QAbstractButton* button, QAction* action);

private:
    std::unique_ptr<Ui::CommandBar> ui_;
};
