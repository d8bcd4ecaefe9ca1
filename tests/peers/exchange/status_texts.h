#pragma once
// What the exchange tells its members about a venue at the start of a session: the venue's
// market status and the security status of each instrument traded there, so a member's
// order checks know the venue and its instruments.
#include <string>
#include <string_view>
#include <vector>

namespace mvr::peers {

// The market status (CC) of `venue` and a security status (CA) for each of `symbols`, all
// open for trading; `timestamp` is the exchange clock's 20 characters.
std::vector<std::string> VenueStatusTexts(std::string_view venue,
                                          const std::vector<std::string>& symbols,
                                          std::string_view timestamp);

} // namespace mvr::peers
