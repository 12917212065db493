// An IPv6 link-local server: a SETUP reply that names no source gives the server's address
// with the zone of the connection, and the HTTP tunnel's POST connection takes the GET
// connection's zone. The server lives on a veth interface of a network namespace that a
// forked child makes for itself (needs root, as CI has).
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

#include "client_rig.h"

namespace {

int run(const std::string &strCmd)
{
    int i = std::system((strCmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(i) ? WEXITSTATUS(i) : -1;
}

// In the child: its own network namespace with a veth pair, fe80::5:1 on qcll0. True when made.
bool link_local_namespace()
{
    return unshare(CLONE_NEWNET) == 0 && run("ip link set lo up") == 0 &&
           run("ip link add qcll0 type veth peer name qcll1") == 0 && run("ip link set qcll0 up") == 0 &&
           run("ip link set qcll1 up") == 0 && run("ip -6 addr add fe80::5:1/64 dev qcll0 nodad") == 0;
}

// A SETUP reply without source: the destination is the server's address with the connection's
// zone. 0 when everything holds.
int setup_destination_zone()
{
    if (!link_local_namespace()) {
        return 11;
    }
    const unsigned uIndex = if_nametoindex("qcll0");
    client_test::Rig rig(AF_INET6);
    client_test::ScriptedPeer peer(AF_INET6, true);
    rig.iKind = 1;
    rig.pstClient = rtsp_client_create("fe80::5:1%qcll0", peer.port());
    if (rig.pstClient == nullptr || peer.accept_conn() != 0) {
        return 12;
    }
    if (rig.pstClient->stWork.pstConn->ulScopeId != uIndex) {
        return 13;
    }
    int iPort = 5000, iChannel = 0, iTtl = 0, iTimeout = 0;
    char acDest[65] = "";
    auto fut = std::async(std::launch::async, [&] {
        return rtsp_setup(rig.pstClient, "rtsp://[fe80::5:1%25qcll0]/a", &iPort, acDest, &iChannel, &iTtl, &iTimeout);
    });
    if (peer.read_message(0).empty()) {
        return 14;
    }
    peer.send(0, "RTSP/1.0 200 OK\r\nSession: z\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n\r\n");
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready || fut.get() != 200) {
        return 15;
    }
    return std::string(acDest) == "fe80::5:1%" + std::to_string(uIndex) ? 0 : 16;
}

// The HTTP tunnel to a link-local server: the POST connection, to the address the GET reply
// names (which has no zone), goes out with the GET connection's zone. 0 when it came.
int tunnel_post_zone()
{
    if (!link_local_namespace()) {
        return 11;
    }
    client_test::Rig rig(AF_INET6, true);
    rig.strGetReply = "HTTP/1.0 200 OK\r\nX-Server-IP-Address: fe80::5:1\r\nCache-Control: no-cache\r\n\r\n";
    if (!rig.open(3, "fe80::5:1%qcll0")) {
        return 12;
    }
    return rig.strPost.rfind("POST /a HTTP/1.0\r\n", 0) == 0 ? 0 : 13;
}

// Runs the check in a forked child (its namespace dies with it): the child's exit status.
int in_child(int (*pfCheck)())
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(pfCheck());
    }
    if (pid < 0) {
        return -1;
    }
    int iStatus = 0;
    const int64_t llEnd = client_test::now_ms() + 30000;
    pid_t r = 0;
    while ((r = waitpid(pid, &iStatus, WNOHANG)) == 0 && client_test::now_ms() < llEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));   // polling the child's end
    }
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TEST(LinkLocal, SetupDestinationHasTheConnectionsZone)
{
    EXPECT_EQ(in_child(setup_destination_zone), 0);
}

TEST(LinkLocal, TunnelPostHasTheGetConnectionsZone)
{
    EXPECT_EQ(in_child(tunnel_post_zone), 0);
}

}  // namespace
