#!/bin/sh
# dnsmasq's lease script: keeps the client table (/var/run/zvclients.tbl)
# in step with the DHCP leases. dnsmasq runs it as root with
#   add|old MAC IP [HOSTNAME]   and   del MAC IP [HOSTNAME]
case $1 in
add | old) exec /opt/zvguard/bin/zvclient add "$3" "$2" ${4:+"$4"} ;;
del) exec /opt/zvguard/bin/zvclient remove "$2" ;;
esac
