// Runs the built settings page program the way a web server does: a private
// www/ tree under the test root (cgi-bin as the working directory, html/
// with the templates, bin/installipt.sh a stand-in hook that records its
// argument), the request in the CGI environment and the body on stdin.
#ifndef GP_CGI_HARNESS_H
#define GP_CGI_HARNESS_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace gp {

struct Response {
    int exit_status = -1; // -1: did not exit normally (crash, signal)
    std::string header;   // everything before the first blank line
    std::string body;     // everything after it
};

// Builds <root>/www/{cgi-bin,html}, <root>/bin/installipt.sh, and copies the
// templates of template_dir (the fixtures by default) into www/html.
void make_www(const std::string &template_dir);
std::string www_dir();
std::string hook_log_path();
std::string hook_log();   // what the hook recorded, one argument a line
void clear_hook_log();

// A POST of the url-encoded body (method "GET" puts nothing on stdin).
// While with_token is true (the default), a POST body without a "zv_token"
// field gets the page token appended, as a page of the router would send.
Response run_cgi(const std::string &body, const std::string &query = "", const std::string &method = "POST",
                 const std::vector<std::string> &extra_env = {});

extern bool with_token;
std::string page_token();

// Form building: name=value pairs url-encoded in order.
std::string url_encode(const std::string &text);
std::string form(const std::vector<std::pair<std::string, std::string>> &fields);

// The <m id="NAME">value</m> markers of a fixture page.
std::map<std::string, std::string> markers(const std::string &body);
// The hidden inputs of a block as name -> value (entity-decoded); a name
// that occurs twice keeps its last value, and names() lists them in order.
std::map<std::string, std::string> inputs(const std::string &block);
std::vector<std::string> input_names(const std::string &block);
std::string html_unescape(const std::string &text);

// The store, through the store library.
void store_put(const std::map<std::string, std::string> &url_filtering,
               const std::map<std::string, std::string> &avenforcer = {});
std::map<std::string, std::string> store_module(const std::string &module); // every key and value

} // namespace gp

#endif
