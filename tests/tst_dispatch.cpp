// Routing of request texts to the modules, the handshake answers and the
// "other" module, with the recording fake engine.
#include "dispatch/messagedispatch.h"
#include "dispatch/windowmessagedispatch.h"
#include "fake_engine/fake_engine.h"
#include "messages/messages.h"
#include "support/outbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {
// Gives an empty object for text that is not JSON or whose top level is not an object.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }
// Expected answers are compared in this indented form, with the keys in QJsonObject's sorted
// order.
QString indented(const QJsonObject& obj) { return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Indented)); }
} // namespace

class TestDispatch : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every row, so recorded calls and configured answers never carry over between
    // cases.
    void init() { FakeEngine::reset(); }

    // A request whose echoed members cannot fit is told from its text before
    // it is parsed, and the text judgement never refuses one that fits: what
    // it cannot tell, the parsed request decides.
    void echoedMembersJudgedFromTheText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("mayFit");
        QTest::addColumn<bool>("fits");
        // 2000 characters is over the echo limit. limit is exactly kMaxEchoedChars plain
        // characters. escaped is one character written in six bytes, so the text judge must count
        // escapes as single characters, not bytes.
        const QByteArray longText(2000, 's');
        const QByteArray limit(messages::kMaxEchoedChars, 's');
        const QByteArray escaped("\\u0073");
        // {"key":"text"}, and such a member after others.
        const auto withText = [](const char* szKey, const QByteArray& text, const QByteArray& before = QByteArray()) {
            return "{" + before + "\"" + szKey + "\":\"" + text + "\"}";
        };
        QTest::newRow("ordinary") << withText("sequence", "7", "\"cmd\":\"window.showWnd\",\"uuid\":\"{1}\",") << true << true;
        QTest::newRow("number sequence") << QByteArray("{\"cmd\":\"x\",\"sequence\":7}") << true << true;
        QTest::newRow("long sequence") << withText("sequence", longText, "\"cmd\":\"x\",") << false << false;
        QTest::newRow("long uuid after others") << withText("uuid", longText, "\"a\":{\"b\":[\"}\"]},") << false << false;
        QTest::newRow("sequence at the limit") << withText("sequence", limit) << true << true;
        // kMaxEchoedChars escapes take six times as many bytes, yet still make kMaxEchoedChars
        // characters, so they may fit.
        QTest::newRow("escaped, at the limit") << withText("sequence", escaped.repeated(messages::kMaxEchoedChars)) << true << true;
        QTest::newRow("escaped, one over the limit") << withText("sequence", escaped.repeated(messages::kMaxEchoedChars + 1)) << false << false;
        // The text judgement may let through what the parsed check refuses; only its refusals must
        // be certain.
        QTest::newRow("plain, one over the limit") << withText("sequence", limit + "s") << true << false;
        QTest::newRow("object uuid") << QByteArray("{\"uuid\":{\"a\":1}}") << false << false;
        QTest::newRow("array sequence") << QByteArray("{\"sequence\":[1]}") << false << false;
        // Only the top-level "uuid" and "sequence" are judged: a long member of another name, or a
        // nested uuid, may fit.
        QTest::newRow("long member of another name") << withText("path", longText) << true << true;
        QTest::newRow("nested long uuid") << "{\"rect\":" + withText("uuid", longText) + "}" << true << true;
        // Text that does not parse is never refused here; parseObject rejects it instead.
        QTest::newRow("cut short") << QByteArray("{\"sequence\":\"") + longText << true << false;
        QTest::newRow("no object") << QByteArray("[1,2]") << true << true;
    }
    void echoedMembersJudgedFromTheText()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, mayFit);
        QFETCH(bool, fits);
        QCOMPARE(messages::echoedMembersMayFit(text), mayFit);
        QJsonObject request;
        const bool bParsed = messages::parseObject(text, request);
        // Rows whose text does not parse compare false with false, so fits only matters for parsed
        // requests.
        QCOMPARE(bParsed && messages::echoedMembersFit(request), fits && bParsed);
        // The text judgement never refuses a request that fits: fits implies mayFit.
        if (fits)
            QVERIFY(mayFit);
    }

    void routing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("engineFunction");  // empty: dropped without answer
        // The module is the text before the first dot and the command the text after it. Anything
        // after a second dot is ignored.
        QTest::newRow("other command") << R"({"cmd":"other.getUSBCardSerial","uuid":"u"})" << "VC_GetUSBCardSerial";
        QTest::newRow("text after a second dot ignored") << R"({"cmd":"other.getUSBCardSerial.more.text","uuid":"u"})" << "VC_GetUSBCardSerial";
        QTest::newRow("login") << R"({"cmd":"other.loginUSBDefaultDevice"})" << "VC_LoginUSBDefaultDevice";
        QTest::newRow("logout") << R"({"cmd":"other.logoutUSBDevice"})" << "VC_LogoutUSBDevice";
        // Module and command names are matched case-sensitively.
        QTest::newRow("module capitalised") << R"({"cmd":"Other.getUSBCardSerial","uuid":"u"})" << "";
        QTest::newRow("command lower case") << R"({"cmd":"other.getusbcardserial","uuid":"u"})" << "";
        QTest::newRow("module only") << R"({"cmd":"other","uuid":"u"})" << "";
        QTest::newRow("system module") << R"({"cmd":"system.get","uuid":"u"})" << "";
        QTest::newRow("cmd not a string") << R"({"cmd":7,"uuid":"u"})" << "";
        QTest::newRow("no cmd") << R"({"uuid":"u"})" << "";
        QTest::newRow("array") << R"([{"cmd":"other.getUSBCardSerial"}])" << "";
        QTest::newRow("not json") << "other.getUSBCardSerial" << "";
        QTest::newRow("window without command") << R"({"cmd":"window","uuid":"u"})" << "";
        // A key repeated in any object drops the request, even when one copy is written as an
        // escape or sits deep inside an array.
        QTest::newRow("repeated key") << R"({"cmd":"other.getUSBCardSerial","uuid":"u","x":{"a":[1]},"x":2})" << "";
        QTest::newRow("repeated key, once escaped") << R"({"cmd":"other.getUSBCardSerial","uuid":"u","\u0078":1,"x":2})" << "";
        QTest::newRow("repeated key deep inside") << R"({"cmd":"other.getUSBCardSerial","uuid":"u","o":[{"k":1,"k":{}}]})" << "";
        // The same key in different objects, or key text used as a value, is no repeat.
        QTest::newRow("same key in different objects") << R"({"cmd":"other.getUSBCardSerial","uuid":"u","o":{"uuid":{"uuid":1},"cmd":[{"cmd":2}]}})" << "VC_GetUSBCardSerial";
        QTest::newRow("key text as a value") << R"({"cmd":"other.getUSBCardSerial","uuid":"u","a":"uuid","b":["cmd","cmd"]})" << "VC_GetUSBCardSerial";
    }
    void routing()
    {
        QFETCH(QString, text);
        QFETCH(QString, engineFunction);
        MessageDispatch dispatch;
        Outbox outbox(&dispatch);
        QSignalSpy spy(&outbox, &Outbox::text);
        // The text goes through MessageDispatch. The spy sees one text signal per answer.
        outbox.send(text);
        QCOMPARE(FakeEngine::callNames(), engineFunction.isEmpty() ? QStringList() : QStringList{engineFunction});
        QCOMPARE(spy.count(), engineFunction.isEmpty() ? 0 : 1);
        // What is dropped still tells its connection that no answer comes.
        QCOMPARE(outbox.unanswered(), engineFunction.isEmpty() ? 1 : 0);
        if (!engineFunction.isEmpty()) {
            // The engine receives the request object unchanged.
            QCOMPARE(FakeEngine::calls().first().request.object(), parse(text));
        }
    }

    void otherFailureAnswers_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonValue>("sequence");
        QTest::addColumn<QJsonObject>("expected");
        // A failure answer holds errorCode -1 and errorModule "<function> error!", plus fields
        // that depend on the command (cardSer "" or userID -1), and echoes uuid and sequence.
        QTest::newRow("serial") << "getUSBCardSerial" << QJsonValue(QStringLiteral("7"))
                                << QJsonObject{{"cardSer", ""}, {"errorCode", -1}, {"errorModule", "VC_GetUSBCardSerial error!"},
                                               {"sequence", "7"}, {"uuid", "U"}};
        QTest::newRow("login") << "loginUSBDefaultDevice" << QJsonValue(QStringLiteral("8"))
                               << QJsonObject{{"errorCode", -1}, {"errorModule", "VC_LoginUSBDefaultDevice error!"},
                                              {"sequence", "8"}, {"userID", -1}, {"uuid", "U"}};
        // Only a string sequence is echoed; the number 7 comes back as "".
        QTest::newRow("logout, numeric sequence") << "logoutUSBDevice" << QJsonValue(7)
                                                  << QJsonObject{{"errorCode", -1}, {"errorModule", "VC_LogoutUSBDevice error!"},
                                                                 {"sequence", ""}, {"uuid", "U"}};
    }
    void otherFailureAnswers()
    {
        QFETCH(QString, command);
        QFETCH(QJsonValue, sequence);
        QFETCH(QJsonObject, expected);
        // Builds the engine function name by upper-casing the command's first letter:
        // "getUSBCardSerial" becomes "VC_GetUSBCardSerial". The null answer makes the call fail.
        FakeEngine::setNullAnswer(QStringLiteral("VC_") + command[0].toUpper() + command.mid(1));
        MessageDispatch dispatch;
        Outbox outbox(&dispatch);
        QSignalSpy spy(&outbox, &Outbox::text);
        const QJsonObject request{{"cmd", "other." + command}, {"uuid", "U"}, {"sequence", sequence}};
        outbox.send(QString::fromUtf8(QJsonDocument(request).toJson()));
        QCOMPARE(spy.count(), 1);
        // The first signal argument is the uuid the answer is for, the second the answer text.
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("U"));
        QCOMPARE(spy.first().at(1).toString(), indented(expected));
    }

    void otherSuccessIsTheEngineAnswer()
    {
        const QJsonObject engine{{"errorCode", 0}, {"cardSer", "A1"}, {"extra", QJsonArray{1, 2}}};
        FakeEngine::setAnswer(QStringLiteral("VC_GetUSBCardSerial"), engine);
        MessageDispatch dispatch;
        Outbox outbox(&dispatch);
        QSignalSpy spy(&outbox, &Outbox::text);
        outbox.send(QStringLiteral(R"({"cmd":"other.getUSBCardSerial","uuid":"U","sequence":"3"})"));
        QCOMPARE(spy.count(), 1);
        // Nothing added: no sequence or uuid unless the engine put them there.
        QCOMPARE(spy.first().at(1).toString(), indented(engine));
        // Every document the fake engine handed out has been released, each exactly once.
        QCOMPARE(FakeEngine::liveDocuments(), 0);
        QCOMPARE(FakeEngine::badReleases(), 0);
    }

    // The answer goes back through the request's reply, whatever its "uuid" says.
    void answerWithoutUuidStillReturns()
    {
        MessageDispatch dispatch;
        QList<QByteArray> answers;
        // The reply's function gets std::nullopt when no answer comes, recorded here as "none". A
        // numeric uuid does not stop the answer.
        dispatch.dispatchText(R"({"cmd":"other.logoutUSBDevice","uuid":5})",
                              Reply::toFunction([&](std::optional<QByteArray> text) { answers.append(text.value_or("none")); }));
        QCOMPARE(answers.size(), 1);
        QVERIFY(answers.first() != "none");
    }

    void handshakeReplies()
    {
        const QString id = QStringLiteral("{0b6c7f44-3c1b-4bde-9a4c-2a6f5c1e8d90}");
        // Handshake text is compact with sorted keys. The flag chooses errorCode 0 or -1, while
        // errorModule stays the number 0.
        QCOMPARE(messages::handshake(id, true),
                 QByteArray(R"({"errorCode":0,"errorModule":0,"uuid":"{0b6c7f44-3c1b-4bde-9a4c-2a6f5c1e8d90}","version":"1.0"})"));
        QCOMPARE(messages::handshake(id, false),
                 QByteArray(R"({"errorCode":-1,"errorModule":0,"uuid":"{0b6c7f44-3c1b-4bde-9a4c-2a6f5c1e8d90}","version":"1.0"})"));
    }

    // A reply answers once; a later send is ignored, and one left unanswered
    // says so when its last copy goes.
    void replyAnswersOnce()
    {
        QList<QByteArray> seen;
        int iUnanswered = 0;
        // Answers are collected in seen, and each report of no answer increments iUnanswered.
        const auto record = [&](std::optional<QByteArray> text) {
            if (text)
                seen.append(*text);
            else
                ++iUnanswered;
        };
        {
            const Reply reply = Reply::toFunction(record);
            // Copies share one answered state: the copy's "first" goes out, the original's later
            // "second" is ignored, and isAnswered() is true on both.
            const Reply copy = reply;
            copy.send("first");
            reply.send("second");
            QVERIFY(reply.isAnswered());
        }
        { const Reply dropped = Reply::toFunction(record); }
        QCOMPARE(seen, QList<QByteArray>{"first"});
        QCOMPARE(iUnanswered, 1);
    }
};

QTEST_MAIN(TestDispatch)
#include "tst_dispatch.moc"
