// Decoding one image-channel message of about 64 KiB of encoded text: the
// service's one-pass decoder against the baseline it replaced. Both must give
// the same text; prints the median time per decode of each and the speed-up.
#include "imgdecode_baseline.h"
#include "transport/imageutil.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kEncodedTarget = 64 * 1024;

// As the page sends it: zlib, decimal bytes joined by ',', Base64, escapes for
// the characters a query string would alter.
QString encodeMessage(const QByteArray& baJson, QByteArray* pCompressed = nullptr)
{
    uLongf iBound = compressBound(uLong(baJson.size()));
    QByteArray baZ(int(iBound), '\0');
    compress2(reinterpret_cast<Bytef*>(baZ.data()), &iBound, reinterpret_cast<const Bytef*>(baJson.constData()),
              uLong(baJson.size()), Z_DEFAULT_COMPRESSION);
    baZ.truncate(int(iBound));
    if (pCompressed)
        *pCompressed = baZ;
    QByteArray baNumbers;
    for (int i = 0; i < baZ.size(); ++i) {
        if (i)
            baNumbers += ',';
        baNumbers += QByteArray::number(static_cast<unsigned char>(baZ[i]));
    }
    QByteArray baOut;
    for (const char c : baNumbers.toBase64()) {
        if (c == '+')
            baOut += "%2B";
        else if (c == '/')
            baOut += "%2F";
        else if (c == '=')
            baOut += "%3D";
        else
            baOut += c;
    }
    return QString::fromLatin1(baOut);
}

// A point-list request whose coordinates follow a noisy track, grown until its
// encoded form reaches the target size.
QByteArray makeRequest()
{
    quint32 iSeed = 12345;
    const auto next = [&iSeed](quint32 n) {
        iSeed = iSeed * 1664525u + 1013904223u;
        return (iSeed >> 8) % n;
    };
    QByteArray baHead = R"({"cmd":"video.setPointList","uuid":"{6f1c2a9e-3b4d-4e8f-9a01-7c5d2e3f4a5b}","wndId":3,"points":[)";
    QByteArray baPoints;
    int x = 960, y = 540;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            x = std::clamp(x + int(next(41)) - 20, 0, 1919);
            y = std::clamp(y + int(next(41)) - 20, 0, 1079);
            if (!baPoints.isEmpty())
                baPoints += ',';
            baPoints += "{\"x\":" + QByteArray::number(x) + ",\"y\":" + QByteArray::number(y) + ",\"t\":"
                + QByteArray::number(next(100000)) + '}';
        }
        const QByteArray baJson = baHead + baPoints + "]}";
        if (encodeMessage(baJson).size() >= kEncodedTarget)
            return baJson;
    }
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Nanoseconds per call of `iCalls` calls in a row.
double timeCalls(const std::function<void()>& decode, int iCalls)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iCalls; ++i)
        decode();
    return double(timer.nsecsElapsed()) / iCalls;
}

} // namespace

int main()
{
    const QByteArray baJson = makeRequest();
    QByteArray baCompressed;
    const QString strEncoded = encodeMessage(baJson, &baCompressed);
    const QString strExpected = QString::fromUtf8(baJson);
    if (ImageUtil::getImgData(strEncoded) != strExpected || baselineGetImgData(strEncoded) != strExpected) {
        std::fprintf(stderr, "the decoders disagree on the benchmark message\n");
        return 1;
    }

    volatile int iSink = 0;
    const auto fast = [&] { iSink = iSink + ImageUtil::getImgData(strEncoded).size(); };
    const auto baseline = [&] { iSink = iSink + baselineGetImgData(strEncoded).size(); };
    // Rounds alternate between the two, so a burst of other work on the
    // machine hits both alike; each figure is the median over rounds.
    const int iRounds = 31;
    fast();
    baseline();
    std::vector<double> baselineNs, fastNs;
    for (int r = 0; r < iRounds; ++r) {
        baselineNs.push_back(timeCalls(baseline, 5));
        fastNs.push_back(timeCalls(fast, 50));
    }
    const double dBaselineNs = median(baselineNs);
    const double dFastNs = median(fastNs);
    const double dRatio = dBaselineNs / dFastNs;

    std::printf("image message decode: %d chars encoded, %d bytes of JSON\n", int(strEncoded.size()),
                int(baJson.size()));
    std::printf("baseline   %10.1f us per decode (median of %d rounds)\n", dBaselineNs / 1000.0, iRounds);
    std::printf("one-pass   %10.1f us per decode (median of %d rounds)\n", dFastNs / 1000.0, iRounds);
    std::printf("speed-up: %.1fx\n", dRatio);
    std::printf("aim: at least 20x faster than the baseline (%s)\n", dRatio >= 20 ? "met" : "not met");
    return 0;
}
