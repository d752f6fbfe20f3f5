#!/bin/sh
# Fails when a function over text whose name says trim, iequals,
# split_host_port, join_host_port or is_valid_domain is declared or defined
# (or bound as a lambda) outside src/base: those live once, in
# base/text.hpp. Calls never match: a match needs a type before the name and
# a first parameter typed as text after it (trim_response(const Message&)
# is no text helper).
# Usage: text_copies_check.sh <src dir>
src=${1:?usage: $0 <src dir>}
names='(trim|iequal|split_host_port|join_host_port|is_valid_domain)'
word='[A-Za-z_][A-Za-z0-9_]*'
type='[A-Za-z_][][A-Za-z0-9_:<>,]*'
text='(const[[:space:]]+)?(std::)?(string_view|string|char[[:space:]]*\*)'
function="^[[:space:]]*(${type}[[:space:]*&]+)+(${word}::)*[A-Za-z0-9_]*${names}[A-Za-z0-9_]*[[:space:]]*\\([[:space:]]*${text}[[:space:]*&]+${word}"
lambda="(auto|std::function<[^>]*>)[[:space:]*&]+[A-Za-z0-9_]*${names}[A-Za-z0-9_]*[[:space:]]*=[[:space:]]*\\["
statement='^[^:]*:[0-9]+:[[:space:]]*(return|co_return|co_await|co_yield|else|throw|case|new|delete|using|goto)[[:space:](]'
found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' "$function|$lambda" "$src" |
  grep -v "^$src/base/" | grep -vE "$statement")
if [ -n "$found" ]; then
  echo "text helpers defined outside src/base (use base/text.hpp):"
  echo "$found"
  exit 1
fi
exit 0
