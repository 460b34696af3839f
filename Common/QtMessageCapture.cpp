/*
 * Routes every Qt message into the log capture with a mapped level, then hands it on to whichever
 * handler was installed before. Install and remove are paired by one atomic flag, so repeating
 * either call does nothing.
 */
#include "QtMessageCapture.h"

#include <QString>
#include <QtGlobal>
#include <atomic>

#include "LogCapture.h"

namespace {

std::atomic<QtMessageHandler> previousHandler{nullptr};
std::atomic<bool> installed{false};

// Critical and fatal both become Error; a type outside the listed cases falls back to Info.
trlog::Level levelFor(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return trlog::Level::Debug;
        case QtInfoMsg:
            return trlog::Level::Info;
        case QtWarningMsg:
            return trlog::Level::Warning;
        case QtCriticalMsg:
        case QtFatalMsg:
            return trlog::Level::Error;
    }
    return trlog::Level::Info;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    trlog::captureMessage(levelFor(type), message.toStdString());
    // A null previous handler is skipped, so only the capture sees the message.
    if (QtMessageHandler previous = previousHandler.load()) previous(type, context, message);
}

}  // namespace

void installQtMessageCapture() {
    // exchange tests and sets in one step, so two racing installs register the handler once.
    if (installed.exchange(true)) return;
    previousHandler.store(qInstallMessageHandler(handler));
}

void removeQtMessageCapture() {
    if (!installed.exchange(false)) return;
    // Puts the saved handler back and clears the slot, so a later install saves afresh.
    qInstallMessageHandler(previousHandler.exchange(nullptr));
}
