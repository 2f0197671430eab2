#pragma once

#include <QMetaType>

// The kind of connection a page's request came on.
enum class Channel { None, WebSocket, Http, Image };

Q_DECLARE_METATYPE(Channel)
