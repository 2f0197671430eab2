#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Settings read from LocalServiceConfig.json beside the executable.
struct ServiceConfig {
    int iStartPort = 33686;
    int iEndPort = 33696;   // exclusive
    QString strSingleInstance = QStringLiteral("ravu-client.lock");
    // Web origins allowed besides the local ones: origins, host patterns, or "*".
    QStringList listAllowedOrigins;
    // Folders whose recordings pages may delete; empty: the user's download and video folders.
    QStringList listDownloadFolders;

    // Applies the keys of a configuration text; a key of the wrong JSON type,
    // or a text that is not a JSON object, leaves the defaults.
    static ServiceConfig fromJson(const QByteArray& baJson);
    // Reads the file at strPath; a missing or unreadable file gives the defaults.
    static ServiceConfig load(const QString& strPath);

    // The range actually probed: an end not above the start becomes start + 10.
    int effectiveEndPort() const { return iStartPort < iEndPort ? iEndPort : iStartPort + 10; }
};
