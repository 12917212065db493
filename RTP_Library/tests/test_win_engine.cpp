// RTSP server engine over Winsock: the socket table's 256 client connections are all served and
// the 257th is closed at once, and the Server header carries the Windows version text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_host.h"

using namespace engine_host;

namespace {

// The target "*" is the server itself, so the request needs no stream; the blank line ends it.
std::string options(int i)
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
}

TEST(WinEngine, TwoHundredFiftySixConnectionsAndTheNextIsRefused)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::vector<int> socks;
    for (int i = 0; i < 256; i++) {
        int iSock = connect_to(srv.usRtsp);
        ASSERT_GE(iSock, 0);
        socks.push_back(iSock);
        Reader rd{iSock};
        send_all(iSock, options(i));
        // Reading the 200 before the next connect proves this client was served, so 256 are open
        // when the extra one arrives.
        ASSERT_EQ(status_of(rd.message()), 200) << "connection " << i;
    }
    int iExtra = connect_to(srv.usRtsp);
    Reader rdExtra{iExtra};
    EXPECT_TRUE(rdExtra.closed(2000)) << "the 257th is closed at once";
    os_sock_close(iExtra);
    // Steps of 51 probe clients 0, 51, 102, 153, 204 and 255, so the first and the last must still
    // answer after the refusal.
    for (size_t i = 0; i < socks.size(); i += 51) {
        Reader rd{socks[i]};
        send_all(socks[i], options(1000));
        EXPECT_EQ(status_of(rd.message()), 200);
    }
    for (int i : socks)
        os_sock_close(i);
    // The count awaited is 256, not 257: only the served clients are expected to report an end.
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 256; }, 5000));
}

TEST(WinEngine, ServerHeaderIsTheWindowsVersionText)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    int iSock = connect_to(srv.usRtsp);
    Reader rd{iSock};
    ASSERT_TRUE(send_all(iSock, options(1)));
    const std::string strReply = rd.message();
    // rfind from position 0 matches only at the start of the header value.
    EXPECT_EQ(header_of(strReply, "Server").rfind("Windows/", 0), 0u) << strReply;
    os_sock_close(iSock);
}

}  // namespace
