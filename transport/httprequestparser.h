#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <http_parser.h>

// Thin adapter over Node's http_parser for one HTTP/1.1 request: the head is
// parsed first (the caller may stop there and hand the socket on untouched for
// an upgrade), then the body, Content-Length or chunked, up to a bound.
class HttpRequestParser
{
public:
    enum class Result {
        NeedMore,      // all input consumed, request not complete
        HeadComplete,  // stopped right after the head; consumed() tells where
        Complete,      // head and body complete
        HeadTooLarge,
        BodyTooLarge,
        Invalid,
    };

    HttpRequestParser(int iMaxHead, qint64 iMaxBody);
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Feeds the next bytes. Returns at the end of the head once, then goes on
    // with the body on the following calls.
    Result feed(const char* pData, size_t iLength);
    size_t consumed() const { return m_iConsumed; }

    bool headComplete() const { return m_bHeadComplete; }
    bool isUpgrade() const { return m_parser.upgrade != 0; }
    QByteArray method() const;
    const QByteArray& url() const { return m_baUrl; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_listHeaders; }
    QByteArray header(const QByteArray& baName) const;  // case-insensitive; last one wins
    int headerCount(const QByteArray& baName) const;    // case-insensitive
    const QByteArray& body() const { return m_baBody; }

private:
    static int onUrl(http_parser* p, const char* at, size_t length);
    static int onHeaderField(http_parser* p, const char* at, size_t length);
    static int onHeaderValue(http_parser* p, const char* at, size_t length);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t length);
    static int onMessageComplete(http_parser* p);

    http_parser m_parser;
    http_parser_settings m_settings;
    int m_iMaxHead;
    qint64 m_iMaxBody;
    qint64 m_iHeadBytes = 0;
    size_t m_iConsumed = 0;
    bool m_bHeadComplete = false;
    bool m_bHeadReported = false;
    bool m_bMessageComplete = false;
    bool m_bBodyTooLarge = false;
    bool m_bInValue = false;
    QByteArray m_baUrl;
    QList<QPair<QByteArray, QByteArray>> m_listHeaders;
    QByteArray m_baBody;
};

// True for a Host header that names this machine's loopback interface
// (127.0.0.1, localhost or [::1], with or without a port). Anything else may be
// a foreign site reaching the service through a rebound DNS name.
bool isLoopbackHost(const QByteArray& baHost);
