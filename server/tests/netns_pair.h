// Two network namespaces made by a test, joined by a veth pair, for multicast between a camera
// and its viewers on one host.
#pragma once

#include <unistd.h>

#include <string>

#include "stream_camera.h"

namespace stream_test {

// Two network namespaces for the test's life, the camera's and the viewers', joined by a veth
// pair with a route for the multicast groups on each side; deleted again on every path. (The
// camera's multicast sockets turn loop-back off, so the group must cross a network to reach
// viewers; only a group sent on the loopback interface comes back to the same host.)
class NetnsPair {
public:
    NetnsPair()
        : m_strCam("qcscam_" + std::to_string(getpid())), m_strView("qcsview_" + std::to_string(getpid()))
    {
        std::string va = "qcva" + std::to_string(getpid()), vb = "qcvb" + std::to_string(getpid());
        m_bOk = run("ip netns add " + m_strCam) == 0 && run("ip netns add " + m_strView) == 0 &&
                run("ip link add " + va + " netns " + m_strCam + " type veth peer name " + vb + " netns " + m_strView) == 0 &&
                run("ip -n " + m_strCam + " addr add " + kCamAddr + "/24 dev " + va) == 0 &&
                run("ip -n " + m_strView + " addr add 10.214.0.2/24 dev " + vb) == 0 &&
                run("ip -n " + m_strCam + " link set " + va + " up") == 0 &&
                run("ip -n " + m_strView + " link set " + vb + " up") == 0 &&
                run("ip -n " + m_strCam + " link set lo up") == 0 && run("ip -n " + m_strView + " link set lo up") == 0 &&
                run("ip -n " + m_strCam + " route add 224.0.0.0/4 dev " + va) == 0 &&
                run("ip -n " + m_strView + " route add 224.0.0.0/4 dev " + vb) == 0;
    }
    ~NetnsPair()
    {
        run("ip netns del " + m_strCam + " 2>/dev/null");
        run("ip netns del " + m_strView + " 2>/dev/null");
    }
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;
    bool ok() const { return m_bOk; }
    const std::string &camera() const { return m_strCam; }
    std::string viewer() const { return "ip netns exec " + m_strView + " "; }
    static constexpr const char *kCamAddr = "10.214.0.1";

private:
    std::string m_strCam;
    std::string m_strView;
    bool m_bOk = false;
};

}  // namespace stream_test
