#include "platform/rpc/client_taking.h"

#include <algorithm>
#include <chrono>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace mvr::rpc::detail {
namespace {

sync::TakingPace::Clock::time_point Steady(kj::TimePoint t) {
    return sync::TakingPace::Clock::time_point(
        std::chrono::nanoseconds((t - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS));
}

std::chrono::milliseconds Millis(kj::Duration d) {
    return std::chrono::milliseconds(d / kj::MILLISECONDS);
}

} // namespace

ClientTaking::ClientTaking(std::optional<int> socket, kj::Duration timeout, kj::TimePoint now)
    : socket_(socket) {
    int domain = AF_UNSPEC;
    socklen_t length = sizeof domain;
    if (socket_ && getsockopt(*socket_, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) {
        if (domain == AF_UNIX) {
            kind_ = Kind::unix_socket;
            unix_peer_.emplace(*socket_);
        } else if (domain == AF_INET || domain == AF_INET6) {
            kind_ = Kind::tcp;
        }
    }
    pace_.Start(Millis(timeout));
    pace_.Connected(Steady(now));
}

std::size_t ClientTaking::WriteSize(std::size_t least, std::size_t most) const {
    switch (kind_) {
    case Kind::tcp:
        // What the client's end acknowledges tells what it took, whatever the writes.
        return most;
    case Kind::unix_socket: {
        // Only where the diagnostics tell what is unread: the socket's own count falls a
        // whole write at a time.
        if (!unix_peer_->Tells())
            return least;
        int buffer = 0;
        socklen_t length = sizeof buffer;
        int queued = 0;
        if (getsockopt(*socket_, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 ||
            ioctl(*socket_, SIOCOUTQ, &queued) != 0 || queued >= buffer)
            return least;
        // The buffer counts each block's keeping beside its bytes: half its room is taken
        // whole at once.
        const auto room = static_cast<std::size_t>(buffer - queued) / 2;
        return std::clamp(room, least, most);
    }
    case Kind::none:
        break;
    }
    return least;
}

std::uint64_t ClientTaking::End() {
    if (kind_ != Kind::tcp)
        return handed_;
    const auto tcp = sync::TcpTaken(*socket_);
    const auto unacknowledged = sync::UnacknowledgedBytes(*socket_);
    // A connection gone owes nothing: its end shows soon.
    if (!tcp || !unacknowledged.ok())
        return taken_;
    return tcp->acknowledged + static_cast<std::uint64_t>(unacknowledged.value);
}

std::optional<ClientTaking::Count> ClientTaking::Ask() {
    switch (kind_) {
    case Kind::tcp: {
        const auto tcp = sync::TcpTaken(*socket_);
        const auto unacknowledged = sync::UnacknowledgedBytes(*socket_);
        if (!tcp || !unacknowledged.ok())
            return std::nullopt;
        return Count{tcp->acknowledged,
                     tcp->acknowledged + static_cast<std::uint64_t>(unacknowledged.value),
                     tcp->room};
    }
    case Kind::unix_socket: {
        const auto held = sync::UnacknowledgedBytes(*socket_);
        if (!held.ok())
            return std::nullopt;
        // The socket's own count never falls short of the bytes unread: it stands in when
        // the diagnostics cannot tell, and what it does not hold is all read.
        std::uint64_t unread = static_cast<std::uint64_t>(held.value);
        if (unread > 0)
            unread = unix_peer_->Unread().value_or(unread);
        return Count{handed_ - std::min(unread, handed_), handed_, std::nullopt};
    }
    case Kind::none:
        break;
    }
    // Something waits to go: all it was given it took, and it owes what waits.
    return Count{handed_, handed_ + 1, std::nullopt};
}

void ClientTaking::Look(kj::TimePoint now, bool waiting) {
    // With nothing waiting for it, a client owes nothing, whatever it leaves unread (as its
    // system would take it over TCP); its socket is not even asked.
    if (!waiting) {
        owes_ = false;
        pace_.Look(Steady(now), taken_, taken_, std::nullopt);
        return;
    }
    const auto count = Ask();
    if (!count)
        return; // a connection gone shows as its end
    taken_ = std::max(taken_, count->taken);
    const std::uint64_t given = std::max(count->given, taken_);
    owes_ = taken_ < given;
    pace_.Look(Steady(now), taken_, given, count->room);
}

bool ClientTaking::Overdue(kj::TimePoint now) const {
    return owes_ && Steady(now) >= pace_.TakenAt() + pace_.Allowance();
}

} // namespace mvr::rpc::detail
