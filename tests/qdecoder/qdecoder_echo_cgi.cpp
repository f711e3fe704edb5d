// A small CGI program over the CGI layer, for the web server test: it
// decodes the request, writes a text/plain header and, for every name
// listed (comma-separated) in the field "show", one line
// "name=LENGTH:FIRST-16-BYTES" or "name=absent"; then, when the field
// "tmpl" is present, the template "../html/echo.htm" with "$$V$$" replaced
// by the value of the field "v".
#include "qDecoder.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    qDecoder();
    qContentType("text/plain");
    const char *show = qValue("%s", "show");
    if (show) {
        char names[1024];
        snprintf(names, sizeof names, "%s", show);
        for (char *name = strtok(names, ","); name; name = strtok(nullptr, ",")) {
            const char *v = qValue("%s", name);
            if (v)
                printf("%s=%zu:%.16s\n", name, strlen(v), v);
            else
                printf("%s=absent\n", name);
        }
    }
    if (qValue("tmpl")) {
        const char *v = qValue("v");
        SubstitutionList *list = qSedArgAdd(nullptr, "$$V$$", "%s", v ? v : "");
        qSedFile(list, "../html/echo.htm", stdout);
        qSedArgFree(list);
    }
    qFree();
    fflush(stdout);
    return 0;
}
