// Recorder and player test helpers: a temporary folder, whole-file reads and writes, and a
// callback that keeps every state the recorder reports.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "recorder.h"

namespace rectest {

// A fresh folder under the build's temporary space, removed with what is in it.
class TempDir {
public:
    TempDir()
    {
        const char *pcTmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so
        // m_str is both the template and the resulting path.
        m_str = std::string(pcTmp != nullptr && *pcTmp != '\0' ? pcTmp : "/tmp") + "/qc_rec_XXXXXX";
        if (mkdtemp(m_str.data()) == nullptr) {
            // The empty string marks the failure, and the destructor then runs no rm.
            m_str.clear();
        }
    }
    ~TempDir()
    {
        if (!m_str.empty()) {
            // The quotes keep a path with spaces as one shell word.
            const std::string strCmd = "rm -rf '" + m_str + "'";
            if (system(strCmd.c_str()) != 0) {
                fprintf(stderr, "cannot remove %s\n", m_str.c_str());
            }
        }
    }
    // A copy would remove the folder while the first object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_str; }
    std::string dir() const { return m_str + "/"; }

private:
    std::string m_str;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool write_file(const std::string &strPath, const std::string &strData)
{
    std::ofstream out(strPath, std::ios::binary);
    out << strData;
    return static_cast<bool>(out);
}

// True for folders as well as files.
inline bool exists(const std::string &strPath)
{
    struct stat st{};
    return stat(strPath.c_str(), &st) == 0;
}

// The states reported through callback type 2, in order.
struct States {
    std::mutex m;
    std::vector<int> vec;
    // The callback carries a pointer to this object, so the object must outlive its use by the
    // recorder. The lock covers reports that come from another thread.
    ViewerCallback stCallback()
    {
        return ViewerCallback{this, [](int iType, void *pv, void *pvData) {
                                  if (iType != VIEWER_CALLBACK_RECORD) {
                                      return -1;
                                  }
                                  auto *p = static_cast<States *>(pv);
                                  std::lock_guard<std::mutex> g(p->m);
                                  p->vec.push_back(*static_cast<int32_t *>(pvData));
                                  return 0;
                              }};
    }
    // Swapping under the lock empties the list, so a state is returned once and later reports
    // start a new list.
    std::vector<int> take()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> v;
        v.swap(vec);
        return v;
    }
};

// 2009-03-07 14:05:09.042
inline void fixed_local_time(RecordLocalTime *pst)
{
    *pst = RecordLocalTime{2009, 3, 7, 14, 5, 9, 42};
}

}   // namespace rectest
