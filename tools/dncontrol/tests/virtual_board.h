// A camera board for dncontrol's tests: a register file with pinned inputs and read failures,
// a virtual clock that moves only when the daemon sleeps, events at virtual times, and a log
// of every register write with its time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "dn_control.h"

struct VirtualBoard {
    struct Write {
        int64_t llAtMs;
        uint32_t ulAddr;
        uint32_t ulValue;
        bool operator==(const Write &o) const = default;
    };
    struct Event {
        int64_t llAtMs;
        std::function<void(VirtualBoard &)> fn;
    };

    std::map<uint32_t, uint32_t> mRegs;
    std::set<uint32_t> sInputs;                 // writes do not change these
    std::map<uint32_t, unsigned> mReadFails;    // next n reads of the address fail
    std::vector<Event> vEvents;                 // run once the clock reaches them
    std::vector<Write> vWrites;
    std::vector<int64_t> vInputReads;           // times of the reads of the polled input
    int64_t llNowMs = 0;
    int64_t llEndMs = 120000;                   // a sleep that reaches it ends the loop
    bool bOpenFails = false;
    bool bClosed = false;

    void at(int64_t llMs, std::function<void(VirtualBoard &)> fn) { vEvents.push_back({llMs, std::move(fn)}); }
    void input(uint32_t ulAddr, uint32_t ulValue)
    {
        mRegs[ulAddr] = ulValue;
        sInputs.insert(ulAddr);
    }
    // Writes to one address, in order.
    std::vector<Write> writes_to(uint32_t ulAddr) const
    {
        std::vector<Write> v;
        for (const Write &w : vWrites) {
            if (w.ulAddr == ulAddr) {
                v.push_back(w);
            }
        }
        return v;
    }

    dn_io io() { return dn_io {read, write, sleep, this}; }

    void run_due()
    {
        for (size_t i = 0; i < vEvents.size();) {
            if (vEvents[i].llAtMs <= llNowMs) {
                auto fn = std::move(vEvents[i].fn);
                vEvents.erase(vEvents.begin() + static_cast<long>(i));
                fn(*this);
            } else {
                ++i;
            }
        }
    }
    static int read(void *pv, uint32_t ulAddr, uint32_t *pulValue)
    {
        auto &b = *static_cast<VirtualBoard *>(pv);
        b.run_due();
        if (ulAddr == DN_REG_IN) {
            b.vInputReads.push_back(b.llNowMs);
        }
        auto it = b.mReadFails.find(ulAddr);
        if (it != b.mReadFails.end() && it->second > 0) {
            --it->second;
            return -1;
        }
        *pulValue = b.mRegs[ulAddr];
        return 0;
    }
    static int write(void *pv, uint32_t ulAddr, uint32_t ulValue)
    {
        auto &b = *static_cast<VirtualBoard *>(pv);
        b.vWrites.push_back({b.llNowMs, ulAddr, ulValue});
        if (b.sInputs.count(ulAddr) == 0) {
            b.mRegs[ulAddr] = ulValue;
        }
        return 0;
    }
    static int sleep(void *pv, uint32_t ulMs)
    {
        auto &b = *static_cast<VirtualBoard *>(pv);
        b.llNowMs += ulMs;
        b.run_due();
        return b.llNowMs >= b.llEndMs ? 1 : 0;
    }
    static int open(void *pv) { return static_cast<VirtualBoard *>(pv)->bOpenFails ? -1 : 0; }
    static void close(void *pv) { static_cast<VirtualBoard *>(pv)->bClosed = true; }
};
