#include "components/trader-gateway/replay_gate.h"

#include "platform/text/format.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kFetchFunction = u"GetLostMessages";

template <class Messages> void SortById(Messages& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LostMessage& a, const LostMessage& b) { return a.id < b.id; });
}

// A replayed message's connection comes raised by 1000; its numbers are its connection's.
std::int16_t OwnConnection(std::int16_t connection) {
    return connection >= kReplayedConnection
               ? static_cast<std::int16_t>(connection - kReplayedConnection)
               : connection;
}

} // namespace

ReplayGate::ReplayGate(Deliver deliver) : ReplayGate(std::move(deliver), Hooks{}) {}

ReplayGate::ReplayGate(Deliver deliver, Hooks hooks, CatchUpLimits limits)
    : deliver_(std::move(deliver)), hooks_(std::move(hooks)), limits_(limits),
      piece_(std::max<std::size_t>(limits.piece, 1)) {}

std::uint32_t& ReplayGate::MarkOf(std::int16_t connection) {
    return last_[OwnConnection(connection)];
}

bool ReplayGate::CatchingUpOn(std::int16_t connection) const {
    return phase_ != Phase::live && OwnConnection(connection) == connection_;
}

HRESULT ReplayGate::Live(LostMessage message) {
    const std::lock_guard delivery(delivery_mutex_);
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return S_OK;
        if (message.sent != VARIANT_TRUE && CatchingUpOn(message.connection)) {
            if (!hooks_.fetch) {
                if (hooks_.notice)
                    hooks_.notice(u"NewDataMessage", u"The trader is catching up; the callback "
                                                     u"is refused and the message left to a "
                                                     u"replay.");
                return RPC_E_TIMEOUT;
            }
            // One delivered already would be dropped anyway; any other the catch-up fetches.
            if (message.id > MarkOf(message.connection))
                let_go_ = std::max(let_go_, message.id);
            return S_OK;
        }
    }
    return DeliverLocked(std::move(message), false);
}

void ReplayGate::Note(std::u16string_view function, std::u16string_view text) {
    const std::lock_guard lock(mutex_);
    if (hooks_.notice)
        hooks_.notice(function, text);
}

bool ReplayGate::Ended() const {
    const std::lock_guard lock(mutex_);
    return !deliver_ || (hooks_.ended && hooks_.ended());
}

void ReplayGate::Hold(std::int16_t connection) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    phase_ = Phase::registering;
    connection_ = OwnConnection(connection);
    failed_ = false;
    replay_.clear();
}

void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    phase_ = Phase::fetching;
    connection_ = OwnConnection(connection);
    failed_ = false;
    piece_ = std::max<std::size_t>(limits_.piece, 1);
    from_ = after;
    replay_.clear();
    // The trader's mark, not a higher one of ours: a message we passed on that the trader
    // did not take (its reply road was stuck) must come again.
    MarkOf(connection_) = after;
}

HRESULT ReplayGate::FetchNext(std::u16string& error) {
    return FetchPiece(error, false);
}

HRESULT ReplayGate::FetchAgain(std::u16string& error) {
    {
        const std::lock_guard lock(mutex_);
        if (!failed_)
            return S_OK;
    }
    return FetchPiece(error, false);
}

HRESULT ReplayGate::FetchWanted(std::u16string& error) {
    if (!NeedsFetch())
        return S_OK;
    return FetchPiece(error, true);
}

bool ReplayGate::Stalled() const {
    const std::lock_guard lock(mutex_);
    return deliver_ && failed_;
}

bool ReplayGate::CanFetchLocked() const {
    return deliver_ && hooks_.fetch && phase_ == Phase::fetching && !fetching_ && replay_.empty();
}

bool ReplayGate::NeedsFetchLocked() const {
    return CanFetchLocked() && !failed_;
}

HRESULT ReplayGate::FetchPiece(std::u16string& error, bool report) {
    Fetch fetch;
    std::int16_t connection = 0;
    std::uint32_t after = 0;
    std::size_t most = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!CanFetchLocked())
            return S_OK; // none wanted, or one under way
        fetching_ = true;
        failed_ = false;
        let_go_ = 0;
        fetch = hooks_.fetch;
        connection = connection_;
        after = from_;
        most = piece_;
    }
    std::vector<LostMessage> piece;
    HRESULT hr = S_OK;
    for (;;) {
        piece.clear();
        error.clear();
        hr = fetch(connection, after, most, piece, error);
        // The remote layer refuses an answer larger than it may hold for us (the traders of
        // a host share that): half as many fit sooner.
        if (hr != E_OUTOFMEMORY || most <= 1)
            break;
        most /= 2;
        Note(kFetchFunction, text::FormatW(u"The answer was too large to take; asking for %u "
                                           u"messages at once.",
                                           static_cast<unsigned>(most)));
    }
    return TakePiece(hr, connection, after, most, std::move(piece), error, report);
}

HRESULT ReplayGate::TakePiece(HRESULT hr, std::int16_t connection, std::uint32_t after,
                              std::size_t most, std::vector<LostMessage> piece,
                              const std::u16string& error, bool report) {
    Failure failure;
    bool wake = false;
    {
        const std::lock_guard delivery(delivery_mutex_);
        std::unique_lock lock(mutex_);
        // A piece fetched for a catch-up that ended, or before a new one began, is dropped.
        if (deliver_ && phase_ == Phase::fetching && connection_ == connection && from_ == after &&
            replay_.empty()) {
            piece_ = most;
            if (FAILED(hr)) {
                failed_ = true;
                if (report)
                    failure = hooks_.failure;
            } else {
                const bool short_piece = piece.size() < most;
                TakeAnswer(std::move(piece), short_piece, lock);
            }
        }
        fetching_ = false;
        changed_.notify_all();
        wake = HasHeldLocked();
    }
    if (failure)
        failure(hr, kFetchFunction,
                text::FormatW(u"The trader could not fetch what it missed after id %lu; it "
                              u"fetches it again at its next link check: %s",
                              static_cast<unsigned long>(after), error.c_str()));
    if (wake)
        Wake();
    return hr;
}

void ReplayGate::TakeAnswer(std::vector<LostMessage> piece, bool short_piece,
                            std::unique_lock<std::mutex>& lock) {
    SortById(piece);
    for (auto& message : piece)
        message.connection = connection_;
    if (!piece.empty())
        from_ = std::max(from_, piece.back().id);
    if (!short_piece || let_go_ > from_) {
        if (short_piece && hooks_.notice)
            hooks_.notice(kFetchFunction, u"Messages came while the piece was fetched; the "
                                          u"trader fetches again after it.");
        replay_.assign(std::make_move_iterator(piece.begin()),
                       std::make_move_iterator(piece.end()));
        return;
    }
    // The last piece: out before any callback that comes meanwhile, which waits for the
    // delivery lock.
    lock.unlock();
    for (auto& message : piece)
        DeliverLocked(std::move(message), true);
    lock.lock();
    phase_ = Phase::live;
}

void ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    {
        const std::lock_guard delivery(delivery_mutex_);
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return;
        for (auto& message : replayed) {
            message.connection = connection_;
            replay_.push_back(std::move(message));
        }
        SortById(replay_);
        phase_ = Phase::ending;
        failed_ = false;
        SettleLocked();
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

void ReplayGate::Release() {
    {
        const std::lock_guard delivery(delivery_mutex_);
        const std::lock_guard lock(mutex_);
        if (!deliver_ || phase_ == Phase::live)
            return;
        phase_ = Phase::ending;
        failed_ = false;
        SettleLocked();
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

std::size_t ReplayGate::DeliverHeld(std::size_t most, bool fetch) {
    if (fetch) {
        std::u16string error;
        FetchWanted(error);
    }
    const std::lock_guard delivery(delivery_mutex_);
    std::vector<LostMessage> taken;
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return 0;
        while (taken.size() < most && !replay_.empty()) {
            taken.push_back(std::move(replay_.front()));
            replay_.pop_front();
        }
    }
    for (auto& message : taken)
        DeliverLocked(std::move(message), true);
    const std::lock_guard lock(mutex_);
    SettleLocked();
    return taken.size();
}

bool ReplayGate::HasHeld() const {
    const std::lock_guard lock(mutex_);
    return HasHeldLocked();
}

bool ReplayGate::NeedsFetch() const {
    const std::lock_guard lock(mutex_);
    return NeedsFetchLocked();
}

bool ReplayGate::HasHeldLocked() const {
    return deliver_ && (!replay_.empty() || NeedsFetchLocked());
}

void ReplayGate::SettleLocked() {
    if (phase_ == Phase::ending && replay_.empty()) {
        phase_ = Phase::live;
        changed_.notify_all();
    }
}

bool ReplayGate::CaughtUp() const {
    const std::lock_guard lock(mutex_);
    return !deliver_ || phase_ == Phase::live;
}

bool ReplayGate::AwaitCaughtUp(Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return !deliver_ || phase_ == Phase::live; });
}

std::uint32_t ReplayGate::LastDelivered(std::int16_t connection) const {
    const std::lock_guard delivery(delivery_mutex_);
    const auto found = last_.find(OwnConnection(connection));
    return found == last_.end() ? 0 : found->second;
}

void ReplayGate::Close() {
    {
        // No fetch begins from here on; the one under way uses the link.
        std::unique_lock lock(mutex_);
        hooks_ = {};
        changed_.wait(lock, [&] { return !fetching_; });
    }
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    deliver_ = nullptr;
    replay_.clear();
    phase_ = Phase::live;
    failed_ = false;
    changed_.notify_all();
}

void ReplayGate::Wake() const {
    Waiting wake;
    {
        const std::lock_guard lock(mutex_);
        wake = hooks_.waiting;
    }
    if (wake)
        wake();
}

HRESULT ReplayGate::DeliverLocked(LostMessage message, bool replayed) {
    if (!deliver_)
        return S_OK;
    // An administrator also gets the client's own texts back, with ids from another count
    // (the gateway sets their top bit): taking their place would drop every reply after.
    if (!replayed && message.sent == VARIANT_TRUE)
        return deliver_(std::move(message), replayed);
    auto& last = MarkOf(message.connection);
    if (message.id <= last)
        return S_OK;
    last = message.id;
    return deliver_(std::move(message), replayed);
}

} // namespace mvr::trader
