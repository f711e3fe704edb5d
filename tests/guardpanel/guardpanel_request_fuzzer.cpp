// Fuzzes one whole request of the settings page: the input is the form
// body, decoded by the CGI layer's own parser; the page goes to /dev/null
// and the store to a private folder, which is put back before every input.
// The process enters a private IPC namespace first, so the statistics
// block it resets and reads is its own.
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "guardpanel_page.h"
#include "qDecoder.h"
#include "zvPageGuard.h"

namespace {

std::string g_root;
std::string g_store;
std::string g_token_query; // the page token, so that the actions run

const char kStore[] =
    "[url_filtering]\n"
    "url_filter_enable=1\nper_user_setting=1\nidle_timeout=1800\n"
    "default_category_preset=5\ndefault_category_custom=0001\n"
    "default_schedule_day_0=1\ndefault_schedule_time_start_0=16\ndefault_schedule_time_end_0=36\n"
    "user1_name=kid\nuser1_status=1\nuser1_category_preset=2\nuser1_category_custom=\n"
    "user1_schedule_day_3=2\nuser1_schedule_time_start_3=1\nuser1_schedule_time_end_3=4\n"
    "[avenforcer]\nenable=0\n";

const char kTemplate[] =
    "<html><m>$$PARENTALCONTROLSENABLE$$</m><m>$$USER1$$</m><m>$$SCHEDULE_G$$</m><m>$$SCHEDULE_U_NEW$$</m>"
    "<m>$$STATISTICS_LOG_G$$</m><m>$$PARENTALCONTROLSLASTRESETON$$</m><m>$$PARENTALCONTROLSNEWUSERNAME$$</m>"
    "<m><!--ERROR_TITLE--></m><m><!--ERROR_STR--></m></html>\n";

void put_file(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text, f);
    fclose(f);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The private folder goes when the fuzzer exits.
void remove_root() { nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Never touch the system's own segments and semaphores.
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("guardpanel fuzzer: a private IPC namespace is needed (run as root)");
        abort();
    }
    char dir[] = "/tmp/gpfuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_root = dir;
    atexit(remove_root);
    for (const char *sub : {"/etc", "/var", "/var/run", "/www", "/www/cgi-bin", "/www/html", "/bin"})
        mkdir((g_root + sub).c_str(), 0755);
    setenv("ZV_ROOT", g_root.c_str(), 1);
    g_store = g_root + "/etc/zv.conf";
    put_file(g_root + "/etc/TZ", "UTC0");
    for (const char *t : {"/www/html/parental1.htm", "/www/html/parental_pcedit.htm", "/www/html/errormessage.htm"})
        put_file(g_root + t, kTemplate);
    // The hook: a script that does nothing, so the shell finds it.
    put_file(g_root + "/bin/installipt.sh", "#!/bin/sh\nexit 0\n");
    chmod((g_root + "/bin/installipt.sh").c_str(), 0755);
    if (!freopen("/dev/null", "w", stdout)) abort();
    // Every input is a POST of one of the router's own pages.
    setenv("REQUEST_METHOD", "POST", 1);
    char token[ZV_PAGE_TOKEN_LENGTH + 1];
    if (zv_page_token(token, nullptr, 0) != 0) abort();
    g_token_query = std::string("zv_token=") + token;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    put_file(g_store, kStore);
    // The page finds its templates and hook relative to its working
    // directory; the fuzzer's own relative paths must keep working, so the
    // folder is changed around each input only.
    int here = open(".", O_RDONLY | O_DIRECTORY);
    if (here < 0 || chdir((g_root + "/www/cgi-bin").c_str()) != 0) abort();
    qDecoderParse(g_token_query.c_str(), reinterpret_cast<const char *>(data), size);
    zv_guardpanel_serve();
    qFree();
    fflush(stdout);
    if (fchdir(here) != 0) abort();
    close(here);
    return 0;
}
