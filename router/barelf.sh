#!/bin/sh
# An origin of the kind old embedded servers and hand-written scripts are:
# its response head ends every line with a bare LF. Run by nc for each
# connection (standard input and output are the connection).
cr=$(printf '\r')
while read -r line; do
    [ -z "${line%"$cr"}" ] && break
done
printf 'HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 19\nConnection: close\n\nbare line feeds ok\n'
