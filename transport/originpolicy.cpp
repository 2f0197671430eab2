#include "transport/originpolicy.h"

#include "transport/httprequestparser.h"

#include <QHostAddress>
#include <QUrl>

#include <algorithm>

namespace {

// The origin of a URL ("scheme://host[:port]"), empty when it has none.
QByteArray originOf(const QByteArray& baUrl)
{
    const QUrl url(QString::fromLatin1(baUrl), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme().isEmpty())
        return QByteArray();
    QByteArray baOrigin = url.scheme().toLatin1() + "://" + QUrl::toAce(url.host());
    if (url.host().contains(QLatin1Char(':')))
        baOrigin = url.scheme().toLatin1() + "://[" + url.host().toLatin1() + "]";
    if (url.port() >= 0)
        baOrigin += ':' + QByteArray::number(url.port());
    return baOrigin.toLower();
}

// A host as written in a URL or an entry, without the brackets of an IPv6 address.
QString hostOf(const QString& strHost)
{
    if (strHost.startsWith(QLatin1Char('[')) && strHost.endsWith(QLatin1Char(']')))
        return strHost.mid(1, strHost.size() - 2);
    return strHost;
}

bool isLocalAddress(const QHostAddress& address)
{
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast())
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = address.toIPv4Address();
        return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1u) || (ip >> 16) == (192u << 8 | 168u);
    }
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as IPv4.
    bool bIsV4 = false;
    const quint32 ip = address.toIPv4Address(&bIsV4);
    return bIsV4 && isLocalAddress(QHostAddress(ip));
}

} // namespace

OriginPolicy::OriginPolicy(const QStringList& entries)
{
    for (const QString& entry : entries) {
        const QString strEntry = entry.trimmed().toLower();
        if (strEntry == QLatin1String("*"))
            m_bAllowAll = true;
        else if (strEntry.contains(QLatin1String("://")))
            m_listOrigins.append(QString::fromLatin1(originOf(strEntry.toLatin1())));
        else if (QHostAddress address; address.setAddress(hostOf(strEntry)))
            m_listAddresses.append(address);
        else if (!strEntry.isEmpty())
            m_listHostPatterns.append(strEntry);
    }
}

bool OriginPolicy::isAllowedHost(const QString& strHost) const
{
    const QString strName = hostOf(strHost.toLower());
    // An address is local, or named in the configuration as an address
    // (however it is written); never a name pattern.
    QHostAddress address;
    if (address.setAddress(strName)) {
        return isLocalAddress(address)
            || std::any_of(m_listAddresses.begin(), m_listAddresses.end(), [&address](const QHostAddress& allowed) {
                   return allowed.isEqual(address, QHostAddress::TolerantConversion);
               });
    }
    if (strName == QLatin1String("localhost") || strName.endsWith(QLatin1String(".localhost"))
        || strName.endsWith(QLatin1String(".local")))
        return true;
    for (const QString& strPattern : m_listHostPatterns) {
        if (strPattern.startsWith(QLatin1String("*.")) ? strName.endsWith(strPattern.mid(1)) : strName == strPattern)
            return true;
    }
    return false;
}

bool OriginPolicy::isAllowedOrigin(const QByteArray& baOrigin) const
{
    if (m_bAllowAll)
        return true;
    const QByteArray baNormal = originOf(baOrigin);
    if (baNormal.isEmpty())
        return false;  // "null" (sandboxed and file pages) and anything unreadable
    if (m_listOrigins.contains(QString::fromLatin1(baNormal)))
        return true;
    const QUrl url(QString::fromLatin1(baNormal));
    return (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && isAllowedHost(url.host());
}

OriginPolicy::Verdict OriginPolicy::judge(const HttpRequestParser& request) const
{
    Verdict verdict;
    const QByteArray baOrigin = request.header("Origin");
    if (!baOrigin.isEmpty()) {
        verdict.bAllowed = isAllowedOrigin(baOrigin);
        verdict.baOrigin = baOrigin;
        return verdict;
    }
    const QByteArray baReferer = request.header("Referer");
    if (!baReferer.isEmpty()) {
        const QByteArray baRefererOrigin = originOf(baReferer);
        verdict.bAllowed = isAllowedOrigin(baRefererOrigin);
        return verdict;
    }
    // No page named: a browser says where the request comes from in its fetch
    // metadata ("none": the user typed the address); a local program sends none.
    const QByteArray baSite = request.header("Sec-Fetch-Site").toLower();
    verdict.bAllowed = m_bAllowAll || baSite.isEmpty() || baSite == "none";
    return verdict;
}
