/*
 * Reply is a handle to one shared State, so copies share it. send marks that State answered on its
 * first call only. When the last copy drops a State that is still unanswered, its destructor
 * completes the slot with no text.
 */
#include "dispatch/reply.h"

struct Reply::State {
    std::shared_ptr<Sink> sink;
    quint64 slot = 0;
    bool bAnswered = false;

    ~State()
    {
        // Runs when the last Reply sharing this State is gone; a default Reply has no State, so it
        // completes nothing.
        if (!bAnswered && sink)
            sink->complete(slot, std::nullopt);
    }
};

namespace {
class FunctionSink : public Reply::Sink
{
public:
    explicit FunctionSink(std::function<void(std::optional<QByteArray>)> fn)
        : m_fn(std::move(fn))
    {
    }
    void complete(quint64, std::optional<QByteArray> text) override { m_fn(std::move(text)); }

private:
    std::function<void(std::optional<QByteArray>)> m_fn;
};
} // namespace

Reply::Reply(std::shared_ptr<Sink> sink, quint64 slot)
    : d(std::make_shared<State>())
{
    d->sink = std::move(sink);
    d->slot = slot;
}

Reply Reply::toFunction(std::function<void(std::optional<QByteArray>)> fn)
{
    // Slot 0 is enough because FunctionSink ignores the slot.
    return Reply(std::make_shared<FunctionSink>(std::move(fn)), 0);
}

void Reply::send(const QByteArray& text) const
{
    if (!d || d->bAnswered)
        return;
    d->bAnswered = true;
    if (d->sink)
        d->sink->complete(d->slot, text);
}

bool Reply::isAnswered() const
{
    return d && d->bAnswered;
}
