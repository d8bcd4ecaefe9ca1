#pragma once
// The exchange's communication server as a program runs it: it accepts the gateway's
// control connection, connects back to the gateway's data port, takes the login, keeps
// both data streams in sequence and answers every order with a report. One line per event
// goes to the output. A peer that breaks the protocol is refused and the next one accepted.
#include "tests/peers/exchange/exchange_options.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/peers/exchange/order_book.h"
#include "tests/peers/exchange/reply_kinds.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::peers {

class ExchangeServer {
public:
    // Listens at once; throws when the control port cannot be taken.
    explicit ExchangeServer(const ExchangeOptions& options, std::FILE* out = stdout);

    std::uint16_t ControlPort() const { return exchange_.ControlPort(); }
    // Serves one gateway after the other until `stop_fd` becomes readable.
    void Serve(int stop_fd);

private:
    enum class Wake { Stop, Control, Data, Idle };
    enum class Outcome { Continue, End };

    void Say(const std::string& line);
    // Waits up to `wait_ms` for the stop descriptor or one of the session's sockets.
    Wake WaitForInput(int wait_ms);

    void RunSession();
    bool ConnectBack();
    bool TakeLogin();
    bool AnswerLogin(const std::string& login);
    Outcome OnControl();
    Outcome OnData();
    void OnOrder(std::uint32_t sequence, std::string_view payload);
    // Answers a request by the texts its plan names; false when it has none.
    bool AnswerByPlan(std::uint32_t sequence, std::string_view payload);
    // Answers the member's cancel of a new order answered by a plan; false for any other text.
    bool AnswerCancelOfPlanned(std::uint32_t sequence, std::string_view payload);
    // Numbers, sends and tells of one answer to the frame `sequence`; false when the gateway
    // takes none.
    bool SendAnswer(std::uint32_t sequence, std::string_view kind, std::string text);
    // Sends the venue's status texts as new data frames; false when the gateway takes none.
    bool AnnounceVenue();
    // Numbers and sends one text of ours; false when the gateway takes none.
    bool SendNew(std::string text);

    bool SendControl(int code, std::string_view data = {});
    bool SendFrame(std::uint32_t sequence, bool resent); // PutFrame, saying a failure
    bool PutFrame(std::uint32_t sequence, bool resent);
    void SayNotSent(std::uint32_t sequence);
    bool ResendFrom(std::uint32_t from);
    void EndSession(std::string_view why);
    // Resets both lines at once, as an exchange whose line fails does.
    Outcome Drop();

    ExchangeOptions options_;
    std::FILE* out_;
    FakeExchange exchange_;
    int stop_fd_ = -1;
    int firm_ = 0;
    bool stopping_ = false;

    // Sequence state outlives a session, as the exchange's does over a reconnect.
    int control_sequence_ = 0;                  // the last control number sent
    std::uint32_t last_received_ = 0;           // the last gateway frame taken in order
    std::uint32_t next_out_ = 1;                // the number of our next data frame
    std::map<std::uint32_t, std::string> sent_; // our payloads by data number
    unsigned orders_this_session_ = 0;
    unsigned frames_this_session_ = 0; // orders that arrived in sequence, taken or not
    unsigned next_trade_ = 1;
    // The new orders answered by a plan, by client order id: at most one per plan.
    std::map<std::string, LiveOrder> planned_;
    // The orders answered without one, for the member's cancels of them.
    OrderBook book_;
};

} // namespace mvr::peers
