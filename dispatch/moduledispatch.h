#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

// Common ground of the three module dispatchers: the answer signal and the
// lenient readers every handler uses on request members.
class ModuleDispatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Module and command of a "cmd" text: sections 0 and 1 at '.'.
    static QString moduleOf(const QString& strCmd) { return strCmd.section(QLatin1Char('.'), 0, 0); }
    static QString commandOf(const QString& strCmd) { return strCmd.section(QLatin1Char('.'), 1, 1); }

    // Parses a request text; false on a parse error. An array document reads as an empty object.
    static bool parseRequest(const QString& strMessage, QJsonObject& obj);

    // Serialises an answer object; compact or indented as the module wants.
    static QString toText(const QJsonObject& obj, QJsonDocument::JsonFormat format);

    // Entry for a request text of this module; drops what does not parse.
    void dispatchCommand(const QString& strMessage);

    // The same for a text the caller has parsed already, so the hot path parses once.
    // strMessage is handed on unchanged to handlers that relay it.
    virtual void dispatchRequest(const QString& strMessage, const QJsonObject& request) = 0;

public slots:
    // Page-bound texts raised outside a request (events of windows and the
    // engine) join the answer path here, routed by their own "uuid".
    void onMessageProcess(QString strResponse);

signals:
    void messageResponse(QString strUUID, QString message);
};
