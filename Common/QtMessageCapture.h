#pragma once

// Qt's own messages (qDebug, qWarning, ... from the toolkit and from us) join the logging
// facade's capture: while the capture runs they come back as context-0 messages with their
// level. They still go where Qt writes them as well (standard error), as messages written to
// the system log stay there.
void installQtMessageCapture();
// Puts Qt's previous message handler back.
void removeQtMessageCapture();
