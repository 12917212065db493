// Call counters, failure injection and manual frame stepping shared by the codec and analytics
// stand-ins (each library keeps its own FakeCtl). Thread-safe: one mutex guards all fields.
#pragma once
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tq7 {

class FakeCtl {
public:
    // Counts the call; true (errno set) when an armed failure hits it. The names are looked up
    // as they are, so a call allocates nothing once its name has been counted: the frame calls
    // come through here for every frame.
    bool call(const char* pcName)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        const std::string_view svName(pcName);
        auto itCall = m_mCalls.find(svName);
        if (itCall == m_mCalls.end()) {
            itCall = m_mCalls.emplace(svName, 0u).first;
        }
        ++itCall->second;
        auto it = m_mFail.find(svName);
        if (it == m_mFail.end()) {
            return false;
        }
        if (--it->second.uNth > 0) {
            return false;
        }
        const int iErr = it->second.iErrno;
        m_mFail.erase(it);
        errno = iErr;
        return true;
    }
    void fail(const char* pcName, unsigned uNth, int iErrno)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_mFail[pcName] = Fail{uNth ? uNth : 1, iErrno};
    }
    unsigned calls(const char* pcName)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto it = m_mCalls.find(std::string_view(pcName));
        return it == m_mCalls.end() ? 0 : it->second;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_mCalls.clear();
        m_mFail.clear();
        m_bManual = false;
        m_uPermits = 0;
        m_cv.notify_all();
    }
    void set_manual(bool bOn)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bManual = bOn;
        m_uPermits = 0;
        m_cv.notify_all();
    }
    void step(unsigned n)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_uPermits += n;
        m_cv.notify_all();
    }
    // Waits for a frame permit when stepping manually; false (ETIMEDOUT) after 5 s.
    bool take_permit()
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        if (!m_bManual) {
            return true;
        }
        if (!m_cv.wait_for(lk, std::chrono::seconds(5), [this] { return !m_bManual || m_uPermits > 0; })) {
            errno = ETIMEDOUT;
            return false;
        }
        if (m_bManual) {
            --m_uPermits;
        }
        return true;
    }

private:
    struct Fail {
        unsigned uNth;
        int iErrno;
    };
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::map<std::string, unsigned, std::less<>> m_mCalls;
    std::map<std::string, Fail, std::less<>> m_mFail;
    bool m_bManual = false;
    unsigned m_uPermits = 0;
};

}  // namespace tq7
