// Fuzz target: the CGI runner's request parsers. The first byte picks the parser and a split
// point; the rest is a query string / URL-encoded body, or a multipart body whose uploads go
// to a private directory. Each input is fed in two chunks at the chosen split, then the
// parsed values go through the escaping and the CDATA writer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cgilib.h"
#include "tq7exec.h"

namespace {

// The uploads' directory, removed with what the inputs stored there when the process exits.
struct UploadDir {
    std::string str;
    UploadDir()
    {
        char ac[] = "/tmp/tq7exec_fuzz_XXXXXX";
        const char *pc = mkdtemp(ac);
        str = pc != nullptr ? pc : "/nonexistent";
    }
    ~UploadDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(str, ec);
    }
};

const std::string &uploadDir()
{
    static const UploadDir st;
    return st.str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize == 0 || ulSize > 65536) {
        return 0;
    }
    const char *pc = reinterpret_cast<const char *>(pucData) + 1;
    const size_t ul = ulSize - 1;
    const size_t ulSplit = ul == 0 ? 0 : (pucData[0] >> 1) * ul / 128;
    cgi_free();
    cgi_info_list stList;
    if (pucData[0] & 1) {
        cgi_multipart_parser st;
        cgi_multipart_init(&st, &stList, uploadDir());
        if (cgi_multipart_feed(&st, pc, ulSplit) == 0 && cgi_multipart_feed(&st, pc + ulSplit, ul - ulSplit) == 0) {
            cgi_multipart_finish(&st);
        }
        cgi_multipart_close(&st);
    } else {
        cgi_urlenc_parser st;
        cgi_urlenc_init(&st, &stList, CGI_METHOD_GET);
        cgi_urlenc_feed(&st, pc, ulSplit);
        cgi_urlenc_feed(&st, pc + ulSplit, ul - ulSplit);
        cgi_urlenc_finish(&st);
    }
    static FILE *pstNull = fopen("/dev/null", "w");
    bsp_format stFormat;
    bsp_format_parse("x %s", 's', &stFormat);
    for (const cgi_info_node *p = stList.pstHead.get(); p != nullptr; p = p->pstNext.get()) {
        const std::string strPiece = cgi_create_argument_string(stFormat, p->strValue);
        if (strPiece.size() > BSP_PIECE_MAX) {
            abort();
        }
        bsp_cdata_writer stW;
        bsp_cdata_init(&stW, pstNull);
        bsp_cdata_write(&stW, strPiece.data(), strPiece.size());
        bsp_cdata_finish(&stW);
    }
    return 0;
}
