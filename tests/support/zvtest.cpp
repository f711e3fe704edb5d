#include "zvtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zvtest {
namespace {

bool g_ipc_private = false;
std::string g_root;

bool write_proc(const char *file, const std::string &text)
{
    int fd = open(file, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void enter_private_ipc()
{
    if (unshare(CLONE_NEWIPC) == 0) {
        g_ipc_private = true;
        return;
    }
    // Not root: a user namespace of our own may still give us one.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0) {
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        g_ipc_private = true;
    }
}

void make_root()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvtest.XXXXXX";
    char *dir = mkdtemp(templ.data());
    if (!dir) {
        perror("mkdtemp");
        exit(2);
    }
    g_root = dir;
    mkdir((g_root + "/etc").c_str(), 0755);
    mkdir((g_root + "/var").c_str(), 0755);
    mkdir((g_root + "/var/run").c_str(), 0755);
    setenv("ZV_ROOT", g_root.c_str(), 1);
}

} // namespace

bool ipc_private() { return g_ipc_private; }
const std::string &root() { return g_root; }
std::string path(const std::string &relative) { return g_root + "/" + relative; }

void write_file(const std::string &relative, const std::string &content)
{
    std::ofstream f(path(relative), std::ios::binary | std::ios::trunc);
    f << content;
}

void remove_file(const std::string &relative) { unlink(path(relative).c_str()); }

std::string read_file(const std::string &absolute_path)
{
    std::ifstream f(absolute_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string build_dir()
{
    const char *env = getenv("ZV_BUILD_DIR");
    if (env && *env) return env;
#ifdef ZV_BUILD_DIR_DEFAULT
    return ZV_BUILD_DIR_DEFAULT;
#else
    return ".";
#endif
}

int run(const std::string &command)
{
    int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string capture(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void clear_ipc()
{
    if (!g_ipc_private) return;
    // In a private namespace every object is ours: walk the kernel's
    // tables by index up to the highest one in use.
    struct shm_info sinfo;
    int max_shm = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&sinfo));
    for (int i = 0; i <= max_shm; ++i) {
        struct shmid_ds ds;
        int id = shmctl(i, SHM_STAT, &ds);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    union semun_arg {
        int val;
        struct semid_ds *buf;
        struct seminfo *info;
    };
    struct seminfo seminf;
    semun_arg arg;
    arg.info = &seminf;
    int max_sem = semctl(0, 0, SEM_INFO, arg);
    for (int i = 0; i <= max_sem; ++i) {
        struct semid_ds sds;
        arg.buf = &sds;
        int sid = semctl(i, 0, SEM_STAT, arg);
        if (sid >= 0) semctl(sid, 0, IPC_RMID);
    }
}

} // namespace zvtest

int main(int argc, char **argv)
{
    zvtest::enter_private_ipc();
    zvtest::make_root();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!getenv("ZVTEST_KEEP_ROOT")) zvtest::run("rm -rf '" + zvtest::root() + "'");
    return rc;
}
