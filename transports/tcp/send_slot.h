#pragma once
// One outgoing frame of a kind (control or data) between a sender and the socket thread.
// The sender fills the bytes only while the slot is idle and then queues it; the socket
// thread, or the sender itself when the line is free, takes a queued frame onto the wire
// and makes the slot idle again only when the frame is out whole or can never be; it then
// sets `result` and signals `written`. A queued frame that nobody has started can be
// withdrawn. So a frame is never overwritten while pending, never cut, and never written
// twice (the link's wire lock keeps its two writers apart).
#include "platform/base/hresult.h"
#include "platform/sync/event.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace mvr4::server::rare {

enum class SlotPhase { idle, queued, on_wire };

template <std::size_t Capacity> struct SendSlot {
    std::mutex fill; // one sender at a time fills and queues
    std::array<char, Capacity> bytes{};
    std::size_t length = 0;
    std::size_t written = 0;
    std::atomic<SlotPhase> phase{SlotPhase::idle};
    std::atomic<HRESULT> result{S_OK};
    mvr::sync::Event done_signal{mvr::sync::ResetMode::automatic};
    std::atomic<bool> signalled{false}; // done_signal was set since the last Queue

    // Sender, under `fill`, while idle.
    void Queue(std::string_view frame) {
        frame.copy(bytes.data(), frame.size());
        length = frame.size();
        written = 0;
        result.store(S_OK);
        if (signalled.exchange(false))
            done_signal.Reset(); // a late signal of an earlier frame is not this frame's
        phase.store(SlotPhase::queued);
    }
    // Sender: takes back a frame the socket thread has not started.
    bool Withdraw() {
        auto expected = SlotPhase::queued;
        return phase.compare_exchange_strong(expected, SlotPhase::idle);
    }
    // Sender writing its own frame: starts it only if nobody has.
    bool TakeQueued() {
        auto expected = SlotPhase::queued;
        return phase.compare_exchange_strong(expected, SlotPhase::on_wire);
    }
    // Socket thread: whether there is a frame to write now (starting it if queued).
    bool Take() {
        auto expected = SlotPhase::queued;
        return phase.compare_exchange_strong(expected, SlotPhase::on_wire) ||
               expected == SlotPhase::on_wire;
    }
    // Socket thread: the frame is finished, written whole (S_OK) or lost (a failure).
    void Finish(HRESULT hr) {
        result.store(hr);
        signalled.store(true);
        phase.store(SlotPhase::idle);
        done_signal.Set();
    }
    // Sender: its own frame could not be written at all; the slot is free again.
    void TakeBack() { phase.store(SlotPhase::idle); }
    // Sender: its own frame went out whole; nobody waits for the signal.
    void FinishOwn() {
        result.store(S_OK);
        phase.store(SlotPhase::idle);
    }
    // Socket thread: the line is gone; a frame queued or on the wire is lost.
    void Abandon(HRESULT hr) {
        if (Take())
            Finish(hr);
    }
    std::string_view Rest() const { return {bytes.data() + written, length - written}; }
};

} // namespace mvr4::server::rare
