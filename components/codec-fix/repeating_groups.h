#pragma once
// The FIX 4.4 repeating groups of the messages a client sends here (the session messages,
// orders, cancels and replaces, order status requests, trade capture reports, quotes, quote
// cancels and quote requests), with the group members the exchange's layouts add (party
// role qualifiers, direct electronic access per side, order attributes, publications).
// A tag may appear once in a message, and once in each instance of a group; the first
// member of a group (its delimiter) starts the next instance.
#include <span>

namespace mvr::fix {

// The first tag of `tags` (a message's fields in order) that appears a second time outside
// any repeating group, or a second time within one instance of a group; 0 when none does.
// A field that is no member of the group in force ends that group.
long FindRepeatedTag(std::span<const long> tags);

} // namespace mvr::fix
