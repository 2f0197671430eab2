#include "dispatch/pagepaths.h"

#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <iterator>

#ifdef Q_OS_LINUX
#include <sys/vfs.h>
#endif

namespace pagepaths {

namespace {

bool namesAFile(const QString& strKey)
{
    static const char* const kEndings[] = {"path", "url", "file", "filename", "dir", "directory", "folder"};
    for (const char* szEnding : kEndings) {
        if (strKey.endsWith(QLatin1String(szEnding), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The texts of a value: itself, or all those in arrays and objects under it.
bool allFaithful(const QJsonValue& value)
{
    if (value.isString())
        return isFaithful(value.toString());
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return allFaithful(v); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(), [](const QJsonValue& v) { return allFaithful(v); });
    }
    return true;
}

QString unfaithfulIn(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) {
            const QString strFound = unfaithfulIn(item);
            if (!strFound.isEmpty())
                return strFound;
        }
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (namesAFile(it.key()) && !allFaithful(it.value()))
                return it.key();
            const QString strFound = unfaithfulIn(it.value());
            if (!strFound.isEmpty())
                return strFound;
        }
    }
    return QString();
}

} // namespace

bool isFaithful(const QString& strText)
{
#ifdef Q_OS_WIN
    // Windows takes names as UTF-16 (Qt calls its wide functions): whole
    // surrogate pairs are all it needs, whatever the ANSI code page holds.
    return !strText.contains(QChar(0)) && strText.isValidUtf16();
#else
    return !strText.contains(QChar(0)) && QFile::decodeName(QFile::encodeName(strText)) == strText;
#endif
}

QString unfaithfulMember(const QJsonObject& request)
{
    return unfaithfulIn(request);
}

bool isOnKernelFileSystem(const QString& strPath)
{
#ifdef Q_OS_LINUX
    struct statfs fs {};
    if (::statfs(QFile::encodeName(strPath).constData(), &fs) != 0)
        return false;
    // Magic numbers of <linux/magic.h>.
    static const unsigned long kKernelFileSystems[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x62656570,  // configfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0xcafe4a11,  // bpf
        0x6165676c,  // pstore
        0xde5e81e4,  // efivarfs
        0x1cd1,      // devpts
        0x65735543,  // fusectl
        0x42494e4d,  // binfmt_misc
    };
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type)
        != std::end(kKernelFileSystems);
#else
    Q_UNUSED(strPath)
    return false;
#endif
}

} // namespace pagepaths
