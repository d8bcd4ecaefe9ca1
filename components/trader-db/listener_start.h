#pragma once
// Starting the scheduler's listeners. A listener opens its connection only when an INIT
// message addressed to its CompID reaches it through the host, and nothing else in a
// database trader's scheduler would send one: the trader sends it for every listener the
// scheduler's configuration names.
#include "components/messages/control_message.h"
#include "interfaces/config_and_report.h"

#include <memory>
#include <string>
#include <vector>

namespace mvr::dbtrader {

// The CompIDs of the listeners under Schedulers\<scheduler>\Listeners, in configuration
// order, each read as the listener reads it (its scheduler section, then Listeners\<key>).
// A CompID equal to the trader's own names nothing the host can route to, and the host
// routes a CompID to its first listener only, so those and repeats are left out. A
// scheduler without listeners gives none.
std::vector<std::u16string> ListenerCompIds(IConfigAndReport* config, std::u16string_view scheduler,
                                            std::u16string_view trader_comp_id);

// Where an INIT goes: from the trader's CompID (49, so the host does not route it back) to
// one listener's (56), as a message of the configured class.
struct ControlAddress {
    const CLSID& message_class;
    IConfigAndReport* config;
    std::u16string_view scheduler;
    std::u16string_view sender;
    std::u16string_view target;
};

// The INIT that starts the listener `address` names. The trader keeps it until the host has
// routed it (see control_message.h).
HRESULT MakeListenerInit(const ControlAddress& address, std::unique_ptr<ControlMessage>& out);

} // namespace mvr::dbtrader
