#!/bin/sh
# The raw-socket rule: kernel_stream() is answered only by the kernel socket
# (net/tcp_conn.hpp) and by the bases in io/conn.hpp, where a transparent
# layer shows the socket only while it holds no bytes of its own and a
# transforming one never does, with the answer final. A definition or
# declaration anywhere else in src/ fails, so a layer cannot hand the relay
# a socket that a splice would move the wrong bytes through. Calls never
# match: a match needs the return type before the name, or the name alone
# at the start of a line followed by what ends a declarator.
# Usage: raw_socket_rule_check.sh <src dir>
src=${1:?usage: $0 <src dir>}
word='[A-Za-z_][A-Za-z0-9_]*'
typed="(KernelStream[[:space:]]*\\*|auto)[[:space:]]*(${word}::)*kernel_stream[[:space:]]*\\("
bare="^[[:space:]]*(${word}::)*kernel_stream[[:space:]]*\\([[:space:]]*\\)[[:space:]]*(const|override|final|noexcept|->|\\{|$)"
comment='^[^:]*:[0-9]+:[[:space:]]*(//|/\*|\*)'
found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' "$typed|$bare" "$src" |
  grep -v -e "^$src/io/conn.hpp:" -e "^$src/net/tcp_conn.hpp:" | grep -vE "$comment")
if [ -n "$found" ]; then
  echo "kernel_stream() defined outside the kernel socket and io/conn.hpp's bases"
  echo "(derive from io::TransparentStreamConn or io::ForwardingStreamConn instead):"
  echo "$found"
  exit 1
fi
exit 0
