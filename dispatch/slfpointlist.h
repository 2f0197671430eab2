#pragma once

#include <QJsonObject>

class ModuleDispatch;

// "getSlfPointList": reads a point file through the point-list library on a
// thread of its own while the GUI thread keeps serving other messages, and
// answers through the dispatcher's messageResponse.
void getSlfPointList(ModuleDispatch* pDispatch, const QJsonObject& request);

// How long a request waits for the library before it is answered with a
// failure; the late result is then dropped.
int slfTimeoutMs();
void setSlfTimeoutMs(int iMs);
