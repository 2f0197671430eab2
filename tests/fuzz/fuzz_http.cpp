// HTTP request heads and bodies as a connection's worker feeds them: in pieces
// of arbitrary size, with the bytes after the head fed again once the head is
// reported, under the worker's limits (kept small here so they are reached).
#include "transport/httprequestparser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte sets the piece size, the second the limits.
    const size_t iPiece = size_t(data[0] % 64) + 1;
    const int iMaxHead = data[1] & 1 ? 64 * 1024 : 256;
    const qint64 iMaxBody = data[1] & 2 ? 2 * 1024 * 1024 : 64;
    const char* p = reinterpret_cast<const char*>(data + 2);
    size_t iLeft = size - 2;

    HttpRequestParser parser(iMaxHead, iMaxBody);
    HttpRequestParser::Result result = HttpRequestParser::Result::NeedMore;
    while (iLeft > 0) {
        const size_t iLength = iLeft < iPiece ? iLeft : iPiece;
        result = parser.feed(p, iLength);
        if (result == HttpRequestParser::Result::HeadComplete) {
            // Only up to the end of the head is taken; the rest comes again.
            if (parser.consumed() > iLength)
                std::abort();
            p += parser.consumed();
            iLeft -= parser.consumed();
            (void)parser.method();
            (void)isLoopbackHost(parser.header("Host"));
            continue;
        }
        if (result != HttpRequestParser::Result::NeedMore)
            break;
        p += iLength;
        iLeft -= iLength;
    }
    if (result == HttpRequestParser::Result::Complete) {
        if (!parser.headComplete() || parser.body().size() > iMaxBody)
            std::abort();
    }
    for (const auto& header : parser.headers())
        (void)isLoopbackHost(header.second);
    (void)parser.url();
    return 0;
}
