#pragma once

#include <QApplication>
#include <QIcon>
#include <QString>

#include "Localization.h"

namespace trtest {

// The program's name and icon on every window, as the program sets them at start, so that a
// window test's pictures show what a user sees.
inline void lookLikeTheProgram() {
    QApplication::setApplicationDisplayName(QString::fromStdString(L("app.name")));
    if (auto icon = platform::findResource("images/Logo.png"))
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
}

}  // namespace trtest
