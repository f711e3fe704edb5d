// What the tests of the settings page under lighttpd share: the page
// installed as the router has it, the reasons it cannot run here, and a
// browser's side of a form (the fields it sends, their encoding).
#ifndef KELPD_PANEL_SUPPORT_H
#define KELPD_PANEL_SUPPORT_H

#include "zvhttpd.h"
#include "zvtest.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

namespace {

// Why the settings page cannot be served here (no lighttpd, no page
// templates), or "".
std::string panel_missing()
{
    std::string why = zvtest::Httpd::missing();
    if (!why.empty()) return why;
    if (access(GUARDPANEL_TEMPLATES "/parental1.htm", R_OK) != 0) return "no settings page templates";
    return "";
}

// The settings page under `www` as the router has it: the program in
// cgi-bin/, the templates in html/, and a site/ folder for the origin.
void install_panel(const std::string &www)
{
    zvtest::run("mkdir -p '" + www + "/cgi-bin' '" + www + "/html' '" + www + "/site' && cp '" GUARDPANEL_PROGRAM
                "' '" + www + "/cgi-bin/guardpanel' && cp '" GUARDPANEL_TEMPLATES "'/*.htm '" + www + "/html/'");
}

std::string url_encode(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char t[4];
            snprintf(t, sizeof t, "%%%02X", c);
            out += t;
        }
    }
    return out;
}

std::string attribute(const std::string &tag, const std::string &name)
{
    std::smatch m;
    std::regex re("\\b" + name + "=\"([^\"]*)\"");
    return std::regex_search(tag, m, re) ? m[1].str() : std::string();
}

std::string html_unescape(std::string v)
{
    const std::pair<const char *, const char *> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (size_t at; (at = v.find(from)) != std::string::npos;) v.replace(at, strlen(from), to);
    return v;
}

// The fields a browser would send from the main page: every named input
// that is not an unticked box (hidden ones with their values, the form
// token among them once the page has one).
std::map<std::string, std::string> page_fields(const std::string &page)
{
    std::map<std::string, std::string> fields;
    std::regex input("<input[^>]*>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        std::string name = attribute(tag, "name");
        std::string type = attribute(tag, "type");
        if (name.empty()) continue;
        if ((type == "checkbox" || type == "radio") && tag.find(" checked") == std::string::npos) continue;
        fields[name] = html_unescape(attribute(tag, "value"));
    }
    return fields;
}

} // namespace

#endif
