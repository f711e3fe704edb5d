/*
 * cgi_floor_guardpanel.c - the least a settings page can do: read the
 * store file and the template whole, then write a page of the given size
 * (argv[3]) made of the template's bytes, header first. bench/cgi_callgrind.sh
 * counts its instructions beside guardpanel's main page.
 *
 *   cgi_floor_guardpanel STORE TEMPLATE PAGE_SIZE
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char store[1 << 20];
static char page[1 << 20];

static long read_whole(const char *path, char *buffer, long size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long got = 0, n;
    while (got < size && (n = read(fd, buffer + got, (size_t)(size - got))) > 0) got += n;
    close(fd);
    return got;
}

int main(int argc, char **argv)
{
    if (argc < 4) return 1;
    if (read_whole(argv[1], store, sizeof store) < 0) return 1;
    long template_size = read_whole(argv[2], page, sizeof page);
    long size = atol(argv[3]);
    if (template_size <= 0 || size <= 0 || size > (long)sizeof page) return 1;
    for (long at = template_size; at < size; at += template_size)
        memcpy(page + at, page, (size_t)(size - at < template_size ? size - at : template_size));
    static const char header[] = "Content-Type: text/html\r\n\r\n";
    if (write(1, header, sizeof header - 1) < 0) return 1;
    return write(1, page, (size_t)size) == size ? 0 : 1;
}
