// guardpanel: the parental-controls settings page, run by the router's web
// server once per request of the page. Always exits with status 0; every
// failure is reported to the user as the error page.
#include <stdio.h>

#include "guardpanel_page.h"
#include "qDecoder.h"

int main(void)
{
    qDecoder();
    zv_guardpanel_serve();
    qFree();
    fflush(stdout);
    return 0;
}
