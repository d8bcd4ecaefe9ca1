#pragma once
// What the replication link's TCP ends call back on their socket threads.
#include "gateway/standby/replication_frame.h"

#include <cstdint>
#include <string_view>

namespace mvr4::server::backup {

// Where a primary goes on for a standby: the list index of the first frame it sends,
// whether that frame's record follows the standby's last one in the primary's log, and the
// stretch the primary's log lost that the standby's records reach into (lost_from kNoPlace:
// none), which the first frame tells the standby.
struct ResumePoint {
    std::uint32_t from = 0;
    bool follows = false;
    std::uint32_t lost_from = kNoPlace;
    std::uint32_t lost_to = 0;
};

class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // The number of messages held, which a standby announces and a primary sends up to.
    virtual std::uint32_t ListSize() const = 0;
    // Standby, as it connects: what it announces (its count and the place of its last
    // record). The next frame is the first of the new connection.
    virtual Announcement Announce() = 0;
    // Primary: the standby holds `count` messages; send from that index on.
    virtual void SetPosition(std::uint32_t count) = 0;
    // Primary: a standby that reads placed frames announced where it stands; send from the
    // record after its last one.
    virtual ResumePoint Resume(const Announcement& announcement) = 0;
    // Primary: the link refused a frame because its queue was full and has room again.
    virtual void LinkHasRoom() = 0;
    // Standby: one whole frame arrived.
    virtual void ReceivedMessage(const FrameHeader& header, std::string_view text) = 0;
};

} // namespace mvr4::server::backup
