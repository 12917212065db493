// Process-test helpers for the page maker: a private mount namespace with a tmpfs over
// /usr/local (so the fixed version file path can be written without touching the machine's
// /usr/local), a temporary camera tree with the tool copied into app/bin, a runner that keeps
// standard output and error apart with a deadline, and the html5lib page oracle.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server_process.h"   // program_command

namespace tq7html_tree {

constexpr long kTmpfsMagic = 0x01021994;
constexpr int kRunMs = 20000;   // generous: sanitizer builds and a loaded machine

// True when /usr/local is the tmpfs of this process's own mount namespace.
inline bool usr_local_is_private()
{
    struct statfs st {};
    return statfs("/usr/local", &st) == 0 && st.f_type == kTmpfsMagic;
}

// Runs pfRun in a forked child inside a new mount namespace with an empty tmpfs on /usr/local;
// returns its exit status. Listing the tests needs no namespace (build-time discovery).
template <typename F>
int run_in_private_usr_local(int argc, char **argv, F run)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return run();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const char *step = nullptr;
        if (unshare(CLONE_NEWNS) != 0)
            step = "unshare(CLONE_NEWNS)";
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            step = "mount --make-rprivate /";
        else if (mount("tmpfs", "/usr/local", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
            step = "tmpfs on /usr/local";
        else if (!usr_local_is_private())
            step = "check of the tmpfs";
        if (step != nullptr) {
            std::fprintf(stderr, "tq7html_tree: %s failed (%s); these tests need root and mount namespaces\n", step,
                         std::strerror(errno));
            _exit(1);
        }
        int rc = run();
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Result {
    int status = -1;   // exit status; -1 when the deadline passed (the child is killed)
    std::string out;
    std::string err;
};

// Runs binary with args in folder cwd, collecting both outputs until it exits.
inline Result run(const std::string &binary, const std::vector<std::string> &args, const std::string &cwd)
{
    Result result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    std::vector<std::string> command = program_command(binary);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (chdir(cwd.c_str()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
    bool timed_out = false;
    while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (pid > 0) {
        if (timed_out)
            kill(pid, SIGKILL);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && !timed_out)
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    return result;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What html5lib made of a page.
struct Page {
    int status = -1;
    std::vector<std::string> errors;
    std::string title;
    std::vector<std::string> elements;
    std::vector<std::pair<std::string, std::string>> object;   // attributes in source order
    std::vector<std::pair<std::string, std::string>> params;

    std::string object_attr(const std::string &name) const
    {
        for (const auto &[n, v] : object)
            if (n == name)
                return v;
        return "<absent>";
    }
};

inline std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        char c = field[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

inline Page parse_page(const std::string &path)
{
    Page page;
    Result r = run("/usr/bin/python3", {QC_ORACLE, path}, "/");
    page.status = r.status;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(unescape(line.substr(start, tab - start)));
        f.push_back(unescape(line.substr(start)));
        if (f[0] == "error")
            page.errors.push_back(f[1]);
        else if (f[0] == "title")
            page.title = f[1];
        else if (f[0] == "element")
            page.elements.push_back(f[1]);
        else if (f[0] == "object" && f.size() == 3)
            page.object.emplace_back(f[1], f[2]);
        else if (f[0] == "param" && f.size() == 3)
            page.params.emplace_back(f[1], f[2]);
    }
    if (page.status != 0)
        page.errors.push_back("oracle failed: " + r.err);
    return page;
}

// A camera tree in /tmp: app/bin/tq7html, conf/, www/html/. Removed on destruction.
class Tree {
public:
    Tree()
    {
        char tmpl[] = "/tmp/tq7html_tree_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        m_root = std::filesystem::canonical(tmpl).string();
        for (const char *dir : {"/app/bin", "/conf", "/www/html"})
            std::filesystem::create_directories(m_root + dir);
        std::filesystem::copy_file(QC_TQ7HTML_BIN, bin());
    }
    ~Tree()
    {
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    bool ok() const { return !m_root.empty() && std::filesystem::exists(bin()); }
    const std::string &root() const { return m_root; }
    std::string bin() const { return m_root + "/app/bin/tq7html"; }
    // The web folder as the tool spells it (its own folder, then ../../www/html/).
    std::string web() const { return m_root + "/app/bin/../../www/html/"; }
    void conf(const std::string &text) const { write_file(m_root + "/conf/tq7html.conf", text); }

    Result tool(const std::vector<std::string> &args, const std::string &cwd = "") const
    {
        return run(bin(), args, cwd.empty() ? m_root + "/app/bin" : cwd);
    }

private:
    std::string m_root;
};

}  // namespace tq7html_tree
