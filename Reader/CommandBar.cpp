/*
 * Builds the command buttons from the form and binds each one to an action of the commands. The
 * action stays the single source of each button's text, enabled state and tooltip.
 */
#include "CommandBar.h"

#include <QAction>
#include <QPushButton>

#include "ReaderCommands.h"
#include "ui_CommandBar.h"

CommandBar::CommandBar(ReaderCommands& commands, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::CommandBar>()) {
    ui_->setupUi(this);
    bind(ui_->readOutButton, commands.readOutAction());
    bind(ui_->dumpButton, commands.dumpAction());
    bind(ui_->cancelButton, commands.cancelAction());
    bind(ui_->preferencesButton, commands.preferencesAction());
}

CommandBar::~CommandBar() = default;

void CommandBar::bind(QAbstractButton* button, QAction* action) {
    auto follow = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
        button->setToolTip(action->toolTip());
    };
    // Gives the button the action's current state at once. After that, each changed signal repeats
    // it, within the button's lifetime.
    follow();
    QObject::connect(action, &QAction::changed, button, follow);
    QObject::connect(button, &QAbstractButton::clicked, action, [action] { action->trigger(); });
}
