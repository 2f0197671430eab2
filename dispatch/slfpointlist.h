#pragma once

#include "dispatch/reply.h"

#include <QJsonObject>

// "getSlfPointList": reads a point file through the point-list library on a
// thread of its own and answers through reply when the library returns, or
// with a failure when it has not returned in time (the late result is then
// dropped). The main thread goes on serving meanwhile.
void getSlfPointList(const QJsonObject& request, const Reply& reply);

// How long a request waits for the library.
int slfTimeoutMs();
void setSlfTimeoutMs(int iMs);
