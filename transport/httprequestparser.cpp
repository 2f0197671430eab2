/*
 * Drives http_parser over a single request, gathering the URL, headers and body through static
 * callbacks that reach the object through the parser's data pointer. feed() runs the parser over
 * each chunk and turns the parser's error state, together with the flags the callbacks set, into a
 * Result. The parser pauses right after the head so the caller can hand the socket on untouched.
 * Once HeadComplete has been reported, the next feed() lifts that pause and the body flows. After
 * the message ends the parser pauses again, and further feeds return Complete without parsing.
 */
#include "transport/httprequestparser.h"

namespace {
HttpRequestParser* self(http_parser* p) { return static_cast<HttpRequestParser*>(p->data); }
} // namespace

HttpRequestParser::HttpRequestParser(int iMaxHead, qint64 iMaxBody)
    : m_iMaxHead(iMaxHead)
    , m_iMaxBody(iMaxBody)
{
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    http_parser_settings_init(&m_settings);
    m_settings.on_url = &HttpRequestParser::onUrl;
    m_settings.on_header_field = &HttpRequestParser::onHeaderField;
    m_settings.on_header_value = &HttpRequestParser::onHeaderValue;
    m_settings.on_headers_complete = &HttpRequestParser::onHeadersComplete;
    m_settings.on_body = &HttpRequestParser::onBody;
    m_settings.on_message_complete = &HttpRequestParser::onMessageComplete;
}

HttpRequestParser::Result HttpRequestParser::feed(const char* pData, size_t iLength)
{
    if (m_bMessageComplete)
        return Result::Complete;
    // Only a pause already reported as HeadComplete is lifted here; the pause that follows a
    // complete message is caught earlier by the check above.
    if (m_bHeadReported && HTTP_PARSER_ERRNO(&m_parser) == HPE_PAUSED)
        http_parser_pause(&m_parser, 0);

    const bool bInHead = !m_bHeadComplete;
    const size_t iDone = http_parser_execute(&m_parser, &m_settings, pData, iLength);
    // consumed() tells the caller where parsing stopped in this chunk, for an upgrade the first
    // byte after the head.
    m_iConsumed = iDone;
    // The parser stops right after the head, so whatever it took while the
    // head was open is head, however the bytes arrived.
    if (bInHead) {
        m_iHeadBytes += qint64(iDone);
        if (m_iHeadBytes > m_iMaxHead)
            return Result::HeadTooLarge;
    }
    // Too large a body makes a callback return -1, which the parser reports as an error; checking
    // the flag first keeps that from coming out as Invalid.
    if (m_bBodyTooLarge)
        return Result::BodyTooLarge;

    const http_errno err = HTTP_PARSER_ERRNO(&m_parser);
    // m_bHeadReported makes this fire once, so later pauses fall through to the checks below.
    if (err == HPE_PAUSED && m_bHeadComplete && !m_bHeadReported) {
        m_bHeadReported = true;
        return Result::HeadComplete;
    }
    if (err != HPE_OK && err != HPE_PAUSED)
        return Result::Invalid;
    if (m_bMessageComplete)
        return Result::Complete;
    return Result::NeedMore;
}

QByteArray HttpRequestParser::method() const
{
    return QByteArray(http_method_str(static_cast<http_method>(m_parser.method)));
}

QByteArray HttpRequestParser::header(const QByteArray& baName) const
{
    // Every header is scanned, so a repeated name yields its last value, and an absent one an
    // empty array.
    QByteArray baValue;
    for (const auto& header : m_listHeaders) {
        if (header.first.compare(baName, Qt::CaseInsensitive) == 0)
            baValue = header.second;
    }
    return baValue;
}

int HttpRequestParser::headerCount(const QByteArray& baName) const
{
    // Shows a header sent more than once, which header() alone would hide.
    int iCount = 0;
    for (const auto& header : m_listHeaders) {
        if (header.first.compare(baName, Qt::CaseInsensitive) == 0)
            ++iCount;
    }
    return iCount;
}

int HttpRequestParser::onUrl(http_parser* p, const char* at, size_t length)
{
    // The URL can come in several callbacks when its bytes are split across feeds, so each piece
    // is appended.
    self(p)->m_baUrl.append(at, int(length));
    return 0;
}

int HttpRequestParser::onHeaderField(http_parser* p, const char* at, size_t length)
{
    HttpRequestParser* that = self(p);
    // A field after a value, or the very first field, starts a new header; a field right after a
    // field continues a name split across chunks.
    if (that->m_bInValue || that->m_listHeaders.isEmpty())
        that->m_listHeaders.append(QPair<QByteArray, QByteArray>());
    that->m_bInValue = false;
    that->m_listHeaders.last().first.append(at, int(length));
    return 0;
}

int HttpRequestParser::onHeaderValue(http_parser* p, const char* at, size_t length)
{
    HttpRequestParser* that = self(p);
    that->m_bInValue = true;
    that->m_listHeaders.last().second.append(at, int(length));
    return 0;
}

int HttpRequestParser::onHeadersComplete(http_parser* p)
{
    HttpRequestParser* that = self(p);
    that->m_bHeadComplete = true;
    // Trimmed only now, since a value may have been put together from several pieces.
    for (auto& header : that->m_listHeaders)
        header.second = header.second.trimmed();
    // A declared Content-Length over the bound is refused before any body byte; a chunked body has
    // no such length and is checked in onBody.
    if (p->flags & F_CONTENTLENGTH && qint64(p->content_length) > that->m_iMaxBody) {
        that->m_bBodyTooLarge = true;
        return -1;
    }
    // Stop here so the caller decides, before any body byte is taken, whether
    // the socket goes on as HTTP or is handed over for an upgrade.
    http_parser_pause(p, 1);
    return 0;
}

int HttpRequestParser::onBody(http_parser* p, const char* at, size_t length)
{
    HttpRequestParser* that = self(p);
    // Counts what is kept plus this piece: with a bound of 1000, 900 kept and 200 new is refused.
    if (that->m_baBody.size() + qint64(length) > that->m_iMaxBody) {
        that->m_bBodyTooLarge = true;
        return -1;
    }
    that->m_baBody.append(at, int(length));
    return 0;
}

int HttpRequestParser::onMessageComplete(http_parser* p)
{
    self(p)->m_bMessageComplete = true;
    // One request per connection: whatever follows is not ours to parse.
    http_parser_pause(p, 1);
    return 0;
}

bool isLoopbackHost(const QByteArray& baHost)
{
    // A bracketed IPv6 name keeps its brackets and needs ':' right after ']'; otherwise the first
    // ':' splits name from port. "LocalHost:8080" gives "localhost" and "8080", true; "localhost:"
    // passes the digit check but fails the check for a trailing ':'.
    const QByteArray baValue = baHost.trimmed().toLower();
    QByteArray baName = baValue;
    QByteArray baPort;
    if (baValue.startsWith('[')) {
        const int iClose = baValue.indexOf(']');
        if (iClose < 0)
            return false;
        baName = baValue.left(iClose + 1);
        const QByteArray baRest = baValue.mid(iClose + 1);
        if (!baRest.isEmpty()) {
            if (!baRest.startsWith(':'))
                return false;
            baPort = baRest.mid(1);
        }
    } else {
        const int iColon = baValue.indexOf(':');
        if (iColon >= 0) {
            baName = baValue.left(iColon);
            baPort = baValue.mid(iColon + 1);
        }
    }
    for (char c : baPort) {
        if (c < '0' || c > '9')
            return false;
    }
    if (baValue.endsWith(':'))
        return false;
    return baName == "127.0.0.1" || baName == "localhost" || baName == "[::1]";
}
