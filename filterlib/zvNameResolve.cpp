// Name resolution of the filter library: host name to IPv4 address (the
// rating server or the proxy), IPv4 address to host name (a site requested
// by address), and a pass-through to the platform's classic host lookup.
//
// Only IPv4. Nothing is kept between calls; results go to the caller's
// buffers, except name2hostent, whose entry belongs to the platform and is
// overwritten by its next lookup.
#include "zvfilter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

extern "C" int name2addr(const char *name, uint32_t *address)
{
    if (!name || !address) return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return -1;
    }
    int result = -1;
    if (list->ai_family == AF_INET && list->ai_addr &&
        list->ai_addrlen >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        const struct sockaddr_in *sa = reinterpret_cast<const struct sockaddr_in *>(list->ai_addr);
        memcpy(address, &sa->sin_addr.s_addr, sizeof *address);
        result = 0;
    }
    freeaddrinfo(list);
    return result;
}

// 0 when the resolver wrote the name (or, for an address without a name,
// its dotted form); otherwise the outcome of the dotted fallback: 1 when
// written, 0 when the buffer is too small for it. -1 for no buffer at all.
extern "C" int addr2name(uint32_t address, char *buffer, int size)
{
    if (!buffer || size <= 0) return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = address;
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa, buffer,
                    static_cast<socklen_t>(size), nullptr, 0, 0) == 0)
        return 0;
    struct in_addr in;
    in.s_addr = address;
    const char *text = inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size - 1));
    buffer[size - 1] = '\0';
    return text ? 1 : 0;
}

extern "C" struct hostent *name2hostent(const char *name)
{
    if (!name) return nullptr;
    return gethostbyname(name);
}
