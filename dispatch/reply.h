#pragma once

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

// Where the answer to one request goes: back through the connection the
// request came on, like an echo server answering on the socket the message
// came from. Copies share one request; the first send answers it and later
// ones are ignored. When the last copy goes unanswered (a request without an
// answer: not a command, an unknown one), the connection hears that too, so
// nothing waits for an answer that will not come.
//
// Main thread only.
class Reply
{
public:
    // The connection's side: every slot it handed out is completed exactly
    // once, with the answer text or with none.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual void complete(quint64 slot, std::optional<QByteArray> text) = 0;
    };

    // A reply that goes nowhere.
    Reply() = default;
    Reply(std::shared_ptr<Sink> sink, quint64 slot);
    // A reply handed to a function: for callers inside the service and for tests.
    // fn gets the answer text, or nothing when the request goes unanswered.
    static Reply toFunction(std::function<void(std::optional<QByteArray>)> fn);

    void send(const QByteArray& text) const;
    bool isAnswered() const;

private:
    struct State;
    std::shared_ptr<State> d;
};
