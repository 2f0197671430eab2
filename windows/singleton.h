#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace Base {

class CNoncopyable
{
protected:
    CNoncopyable() = default;
    ~CNoncopyable() = default;

public:
    CNoncopyable(const CNoncopyable&) = delete;
    CNoncopyable& operator=(const CNoncopyable&) = delete;
};

// One process-wide instance of T, created on first use and never destroyed.
// The pointer is atomic so the lock-free first test is a proper acquire.
template <class T>
class CSingleton : public CNoncopyable
{
public:
    static T* instance()
    {
        T* pInstance = s_pInstance.load(std::memory_order_acquire);
        if (pInstance)
            return pInstance;
        QMutexLocker locker(&s_mutex);
        pInstance = s_pInstance.load(std::memory_order_relaxed);
        if (!pInstance) {
            pInstance = new T;
            s_pInstance.store(pInstance, std::memory_order_release);
        }
        return pInstance;
    }

private:
    static inline std::atomic<T*> s_pInstance {nullptr};
    static inline QMutex s_mutex;
};

} // namespace Base
