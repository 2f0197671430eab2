/*
 * Parses the service's JSON settings into a ServiceConfig. It starts from the struct's defaults
 * and overwrites only keys whose JSON type fits: numbers for the two ports, a string for the
 * single-instance key, arrays for the two lists. load reads the whole file and hands its bytes to
 * fromJson, so any failure along the way yields the defaults.
 */
#include "app/config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// JSON numbers may be fractional or huge; the port arithmetic needs a sane int.
int toPort(const QJsonValue& value)
{
    // Clamping before the conversion keeps a huge double out of the int cast, so 1e12 becomes 1e9.
    // Fractions are truncated, so 33686.9 gives 33686.
    return int(qBound(-1.0e9, value.toDouble(), 1.0e9));
}
// The strings of an array; other values (and an array's non-strings) count as none.
QStringList stringsOf(const QJsonValue& value)
{
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& item : array) {
        if (item.isString())
            list.append(item.toString());
    }
    return list;
}
} // namespace

ServiceConfig ServiceConfig::fromJson(const QByteArray& baJson)
{
    ServiceConfig config;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baJson, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return config;
    const QJsonObject obj = doc.object();
    const QJsonValue start = obj.value(QStringLiteral("ServicePortStart"));
    if (start.isDouble())
        config.iStartPort = toPort(start);
    const QJsonValue end = obj.value(QStringLiteral("ServicePortEnd"));
    if (end.isDouble())
        config.iEndPort = toPort(end);
    const QJsonValue key = obj.value(QStringLiteral("SingleInstance"));
    if (key.isString())
        config.strSingleInstance = key.toString();
    config.listAllowedOrigins = stringsOf(obj.value(QStringLiteral("AllowedOrigins")));
    config.listDownloadFolders = stringsOf(obj.value(QStringLiteral("DownloadFolders")));
    return config;
}

ServiceConfig ServiceConfig::load(const QString& strPath)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return ServiceConfig();
    return fromJson(file.readAll());
}
