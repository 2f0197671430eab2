// Control side of the fake point-list library (libslf in <build>/fake).
//
// Each ZEVSLF_WebProcess call is recorded, optionally held until the test
// releases it, then fills the record from the scripted result and returns
// the scripted value. The record is filled whatever the return value, so a
// caller that reads it after a failure is caught. Default: return 1, count 0.
//
// All functions are thread-safe.
#ifndef LOCALSERVICE_FAKE_SLF_H
#define LOCALSERVICE_FAKE_SLF_H

#include <QList>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <array>

#if defined(_WIN32)
#  if defined(FAKE_SLF_BUILDING)
#    define FAKE_SLF_API __declspec(dllexport)
#  else
#    define FAKE_SLF_API __declspec(dllimport)
#  endif
#else
#  define FAKE_SLF_API __attribute__((visibility("default")))
#endif

namespace FakeSlf {

using Point = std::array<float, 5>; // x, y, p, t, z

struct Call {
    QString filePath;
    QString key;
    bool filePathNull = false;
    bool keyNull = false;
    // The record held count 0 and all-zero points when the call began.
    bool recordCleared = false;
};

// Back to the default result, no blocking, no calls; blocked calls are released.
FAKE_SLF_API void reset();

// Return value and points for the following calls. At most 500 points are
// written; countOverride >= 0 is written as the count instead of the number
// of points (truncated to 32 bits), e.g. 1000 to report more than fit.
FAKE_SLF_API void setResult(int ret, const QVector<Point>& points, qint64 countOverride = -1);

// While on, every call waits after being recorded until release() (or reset()).
FAKE_SLF_API void setBlockUntilReleased(bool block);
// Lets the calls waiting now go on; later calls wait again while blocking is on.
FAKE_SLF_API void release();
FAKE_SLF_API int blockedCalls();
// Waits until at least count calls are waiting; false after timeoutMs.
FAKE_SLF_API bool waitForBlockedCalls(int count, int timeoutMs);

FAKE_SLF_API QList<Call> calls();

} // namespace FakeSlf

#endif // LOCALSERVICE_FAKE_SLF_H
