#include "app/logging.h"

Q_LOGGING_CATEGORY(lcApp, "localservice.app")

#ifdef Q_OS_WIN
#include <windows.h>
#endif

void setUpLogging()
{
    // Lines as they have always read, without their area in front; the areas
    // still filter (QT_LOGGING_RULES), and QT_MESSAGE_PATTERN shows them.
    qSetMessagePattern(QStringLiteral("%{message}"));
#ifdef Q_OS_WIN
    // Without a console Qt sends its lines to the debugger's output; when
    // whoever started the service took its error output (a file or a pipe),
    // that is where they belong.
    const HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
    if (hError && hError != INVALID_HANDLE_VALUE && GetFileType(hError) != FILE_TYPE_UNKNOWN)
        qputenv("QT_FORCE_STDERR_LOGGING", "1");
#endif
}
