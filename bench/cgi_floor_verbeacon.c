/*
 * cgi_floor_verbeacon.c - the least a build-information responder can do:
 * read CONTENT_LENGTH and up to 30 bytes of body, then write the reply it
 * is given (argv[1], the bytes verbeacon wrote for the same request) with
 * one write. bench/cgi_callgrind.sh counts its instructions beside
 * verbeacon's.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *length = getenv("CONTENT_LENGTH");
    if (!length || argc < 2) return 1;
    char body[30];
    long want = atol(length);
    if (want > 30) want = 30;
    if (want > 0 && read(0, body, (size_t)want) < 15) return 1;
    if (memcmp(body, "GetBuildVersion", 15) != 0) return 1;
    size_t n = strlen(argv[1]);
    return write(1, argv[1], n) == (ssize_t)n ? 0 : 1;
}
