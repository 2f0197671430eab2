#include "app/singleinstance.h"

#include <QSharedMemory>
#include <QString>

#include <memory>

bool checkSingleInstance(const char* szKey)
{
    static std::unique_ptr<QSharedMemory> pSegment;
    if (!pSegment)
        pSegment = std::make_unique<QSharedMemory>(QString::fromUtf8(szKey));
    if (pSegment->create(100, QSharedMemory::ReadWrite))
        return true;
#ifndef Q_OS_WIN
    // On Unix a segment outlives a process that was killed without running its
    // destructors. Attaching and detaching removes such an orphan (the last
    // detach destroys it) but leaves a segment that a live instance holds.
    if (pSegment->error() == QSharedMemory::AlreadyExists && pSegment->attach()) {
        pSegment->detach();
        return pSegment->create(100, QSharedMemory::ReadWrite);
    }
#endif
    return false;
}
