#pragma once

#include <QByteArray>
#include <QString>
#include <QHostAddress>
#include <QList>
#include <QStringList>

class HttpRequestParser;

// Which web pages may use the service. Every page the user opens can reach
// the loopback port, so a browser's request is served only when it comes from
// an allowed origin: by default the user's own machine and local network
// (loopback, private and link-local addresses, ".local" names), where the
// cameras' pages live. Requests of local programs that are no browser are
// served as before.
class OriginPolicy
{
public:
    // entries: full origins ("https://cam.example.com:8443"), host patterns
    // ("cam.example.com", "*.example.com"), or "*" for every origin.
    explicit OriginPolicy(const QStringList& entries = QStringList());

    struct Verdict {
        bool bAllowed = false;
        // The origin the answer names in Access-Control-Allow-Origin; empty
        // for a request that carried none (a program, not a page).
        QByteArray baOrigin;
    };
    // Judges a request by its head: its Origin, else its Referer, else its
    // fetch metadata (a browser sends them; a local program does not).
    Verdict judge(const HttpRequestParser& request) const;

    bool isAllowedOrigin(const QByteArray& baOrigin) const;

private:
    bool isAllowedHost(const QString& strHost) const;

    bool m_bAllowAll = false;
    QStringList m_listOrigins;       // lower-case, as "scheme://host[:port]"
    QStringList m_listHostPatterns;  // lower-case; "*." prefix matches any subdomain
    QList<QHostAddress> m_listAddresses;  // host entries that are IP addresses
};
