#include "cgi_harness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "zvPageGuard.h"
#include "zvcfg.h"
#include "zvtest.h"

#ifndef GUARDPANEL_PROGRAM
#error "GUARDPANEL_PROGRAM must name the built program"
#endif

namespace gp {

std::string www_dir() { return zvtest::path("www"); }
std::string hook_log_path() { return zvtest::path("hook.log"); }

std::string hook_log() { return zvtest::read_file(hook_log_path()); }
void clear_hook_log() { unlink(hook_log_path().c_str()); }

void make_www(const std::string &template_dir)
{
    zvtest::run("rm -rf '" + www_dir() + "' && mkdir -p '" + www_dir() + "/cgi-bin' '" + www_dir() + "/html' '" +
                zvtest::path("bin") + "'");
    zvtest::run("cp '" + template_dir + "'/*.htm '" + www_dir() + "/html/'");
    // The hook records its argument; its own output must never reach the page.
    std::string script = zvtest::path("bin/installipt.sh");
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << hook_log_path() << "'\necho HOOK-STDOUT-LEAK\n";
    chmod(script.c_str(), 0755);
}

bool with_token = true;

std::string page_token()
{
    char token[ZV_PAGE_TOKEN_LENGTH + 1];
    if (zv_page_token(token, nullptr, 0) != 0) abort();
    return token;
}

Response run_cgi(const std::string &given_body, const std::string &query, const std::string &method,
                 const std::vector<std::string> &extra_env)
{
    std::string body = given_body;
    if (method == "POST" && with_token && body.find("zv_token=") == std::string::npos)
        body += (body.empty() ? "zv_token=" : "&zv_token=") + page_token();
    std::string in_path = zvtest::path("cgi.in");
    std::string out_path = zvtest::path("cgi.out");
    {
        std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
        if (method == "POST") in << body;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || chdir((www_dir() + "/cgi-bin").c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        setenv("REQUEST_METHOD", method.c_str(), 1);
        setenv("QUERY_STRING", query.c_str(), 1);
        if (method == "POST") {
            setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
            setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
        } else {
            unsetenv("CONTENT_LENGTH");
            unsetenv("CONTENT_TYPE");
        }
        for (const std::string &e : extra_env) putenv(strdup(e.c_str()));
        execl(GUARDPANEL_PROGRAM, "guardpanel", static_cast<char *>(nullptr));
        _exit(121);
    }
    Response r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string out = zvtest::read_file(out_path);
    size_t split = out.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
        split = out.find("\n\n");
        skip = 2;
    }
    if (split == std::string::npos) {
        r.header = out;
    } else {
        r.header = out.substr(0, split);
        r.body = out.substr(split + skip);
    }
    return r;
}

std::string url_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string out;
    for (const auto &[name, value] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(name) + "=" + url_encode(value);
    }
    return out;
}

std::map<std::string, std::string> markers(const std::string &body)
{
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while ((pos = body.find("<m id=\"", pos)) != std::string::npos) {
        size_t name_end = body.find("\">", pos + 7);
        if (name_end == std::string::npos) break;
        std::string name = body.substr(pos + 7, name_end - pos - 7);
        size_t value_end = body.find("</m>", name_end + 2);
        if (value_end == std::string::npos) break;
        m[name] = body.substr(name_end + 2, value_end - name_end - 2);
        pos = value_end;
    }
    return m;
}

std::string html_unescape(const std::string &text)
{
    static const std::pair<const char *, char> refs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#13;", '\r'}, {"&#10;", '\n'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (const auto &[ref, c] : refs) {
                size_t n = strlen(ref);
                if (text.compare(i, n, ref) == 0) {
                    out += c;
                    i += n;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) out += text[i++];
    }
    return out;
}

namespace {
// Each input as (name, value) in order; a malformed input stops the walk
// and is reported as the pair ("<malformed>", rest).
std::vector<std::pair<std::string, std::string>> parse_inputs(const std::string &block)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string head = "<input type=\"hidden\" name=\"";
    size_t pos = 0;
    while (pos < block.size()) {
        if (block.compare(pos, head.size(), head) != 0) {
            out.emplace_back("<malformed>", block.substr(pos));
            break;
        }
        size_t name_start = pos + head.size();
        size_t name_end = block.find("\" value=\"", name_start);
        size_t value_end = name_end == std::string::npos ? name_end : block.find("\">", name_end + 9);
        if (value_end == std::string::npos) {
            out.emplace_back("<malformed>", block.substr(pos));
            break;
        }
        out.emplace_back(html_unescape(block.substr(name_start, name_end - name_start)),
                         html_unescape(block.substr(name_end + 9, value_end - name_end - 9)));
        pos = value_end + 2;
    }
    return out;
}
} // namespace

std::map<std::string, std::string> inputs(const std::string &block)
{
    std::map<std::string, std::string> m;
    for (auto &[n, v] : parse_inputs(block)) m[n] = v;
    return m;
}

std::vector<std::string> input_names(const std::string &block)
{
    std::vector<std::string> names;
    for (auto &[n, v] : parse_inputs(block)) names.push_back(n);
    return names;
}

void store_put(const std::map<std::string, std::string> &url_filtering,
               const std::map<std::string, std::string> &avenforcer)
{
    zvcfg_handle *h = zvcfg_open(zvtest::path("etc/zv.conf").c_str(), 1);
    if (!h) abort();
    for (const auto &[k, v] : url_filtering) zvcfg_set_param_value(h, "url_filtering", k.c_str(), v.c_str(), 0);
    for (const auto &[k, v] : avenforcer) zvcfg_set_param_value(h, "avenforcer", k.c_str(), v.c_str(), 0);
    zvcfg_flush(h);
    zvcfg_close(h);
}

std::map<std::string, std::string> store_module(const std::string &module)
{
    // The store has no listing call: the key names come from its file
    // ("[module]" sections of "key=value" lines), the values from the store.
    std::map<std::string, std::string> m;
    std::ifstream f(zvtest::path("etc/zv.conf"));
    std::string line, current;
    std::vector<std::string> keys;
    while (std::getline(f, line)) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
        } else if (current == module) {
            size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0) keys.push_back(line.substr(0, eq));
        }
    }
    zvcfg_handle *h = zvcfg_open(zvtest::path("etc/zv.conf").c_str(), 0);
    if (!h) return m;
    for (const std::string &k : keys) {
        const char *v = zvcfg_get_param_value(h, module.c_str(), k.c_str(), 0);
        if (v) m[k] = v;
    }
    zvcfg_close(h);
    return m;
}

} // namespace gp
