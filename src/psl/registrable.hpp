// Registrable domains: the part of a host name one owner registers, the
// public suffix plus the one label in front of it ("b.co.uk" for
// "a.b.co.uk", "user.github.io" for "www.user.github.io"). The suffixes
// come from the public suffix list, its ICANN and private sections both,
// compiled into the library; a name no rule covers takes its last label as
// the suffix.
#pragma once

#include <optional>
#include <string_view>

namespace vexa::psl {

// The registrable domain of a domain name, as the tail of `host` itself, or
// none when the name is itself a public suffix, has a single label, or is
// not a well-formed name (empty labels, a leading dot, NUL bytes). A
// trailing dot stays at the end of the result; the suffix is looked up
// without it. ASCII letters match the list's rules in either case; the
// result keeps the host's own spelling. Names in UTF-8 and in punycode both
// find their rules. An IP literal is not a domain name: callers tell them
// apart first.
std::optional<std::string_view> registrable_domain(std::string_view host);

}  // namespace vexa::psl
