#pragma once

#include "dispatch/reply.h"

#include <QJsonObject>

// "getSlfPointList": reads a point file through the point-list library on a
// thread of its own and answers through reply when the library returns, or
// with a failure when it has not returned in time (the late result is then
// dropped). The main thread goes on serving meanwhile.
void getSlfPointList(const QJsonObject& request, const Reply& reply);

// Point files are text of at most 500 points of five numbers (some 40 KB with
// generous spacing); comments may add some. Anything larger is no point file,
// and the library would read all of it.
constexpr qint64 kMaxPointFileBytes = 1024 * 1024;
// Library calls running at once; one more is refused with a failure answer.
constexpr int kMaxPointListCalls = 2;

// How long a request waits for the library.
int slfTimeoutMs();
void setSlfTimeoutMs(int iMs);
