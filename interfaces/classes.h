#pragma once
// Class ids and ProgIDs of every COM class of the system, in the form the class
// registration takes. An empty ProgID means the class is never created by name
// (the class object is made in process only); an empty description means none is
// fixed for the class.
#include "platform/com/activation.h"

#include <array>

namespace mvr::classes {

// Config-and-log components.
inline constexpr ClassRegistration kBaseJournal{Guid("{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}"),
                                                u"BaseJournal Class", u"QSV_Service.BaseJournal.1",
                                                u"QSV_Service.BaseJournal"};
inline constexpr ClassRegistration kSpoolJournal{Guid("{72ED479C-81D2-4E6E-A589-369D713DA0F8}"),
                                                 u"ConfAndLog Class", u"QSV_Service.Spindle.1",
                                                 u"QSV_Service.Spindle"};

// Message objects: the message and its field snapshot.
inline constexpr ClassRegistration kParcel{Guid("{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}"),
                                           u"Parcel Class", u"QSV_Service.Parcel.1",
                                           u"QSV_Service.Parcel"};
inline constexpr ClassRegistration kMField{Guid("{5FD23802-4E5A-423B-A60F-CF349C4F75A7}"), u"", u"",
                                           u""};

// The host's scheduler (made by the host itself, never through a class factory).
inline constexpr ClassRegistration kScheduler{Guid("{2B47D417-1C0D-4DB7-8A24-E10F719DC103}"), u"",
                                              u"", u""};

// Codecs.
inline constexpr ClassRegistration kCTCI3_Protocol{
    Guid("{F39BB396-2B27-411E-BFE2-32B49F2C3D56}"), u"CTCI3_Protocol Class",
    u"QSV_Service.CTCI3_Protocol.1", u"QSV_Service.CTCI3_Protocol"};
inline constexpr ClassRegistration kFIX_Protocol{Guid("{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}"),
                                                 u"", u"QSV_Service.FIX_Protocol.1",
                                                 u"QSV_Service.FIX_Protocol"};

// Traders.
inline constexpr ClassRegistration kKOV5_Trader{Guid("{B6E65F39-4477-479D-B33E-E8F7ADF22F84}"),
                                                u"KOV5_Trader Class", u"QSV_Service.KOV5_Trader.1",
                                                u"QSV_Service.KOV5_Trader"};
inline constexpr ClassRegistration kDbTrader{Guid("{16D6B230-7EEC-43B7-813E-3C142C2671D2}"),
                                             u"DbTrader Class", u"QSV_Service.DbTrader.1",
                                             u"QSV_Service.DbTrader"};

// Listeners.
inline constexpr ClassRegistration kInboundLink{Guid("{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}"), u"",
                                                u"QSV_Service.InboundLink.1",
                                                u"QSV_Service.InboundLink"};
inline constexpr ClassRegistration kOutboundLink{Guid("{69E2ACA4-1D7B-4E74-B4E9-0DC2929AA333}"),
                                                 u"", u"QSV_Service.OutboundLink.1",
                                                 u"QSV_Service.OutboundLink"};

// Exchange transports.
inline constexpr ClassRegistration kMCT_TCP{Guid("{EA3BF6C2-233A-11D3-9A0B-0040C72DEFFE}"),
                                            u"MCT_TCP Class", u"KOV_MCT.MCT_TCP.1",
                                            u"KOV_MCT.MCT_TCP"};
inline constexpr ClassRegistration kOMCT{Guid("{E99FD3BF-987D-4F73-A698-DD5BD8DA60CD}"),
                                         u"OMCT Class", u"KOV_Oracle.OMCT.1", u"KOV_Oracle.OMCT"};

// The gateway's client classes (served by the gateway process).
inline constexpr ClassRegistration kBrokerKOV{Guid("{4CBCF415-28AD-11D3-9A21-0040C72DEFFE}"),
                                              u"Broker Class", u"KOV_Service.Broker.1",
                                              u"KOV_Service.Broker"};
inline constexpr ClassRegistration kAdmin{Guid("{4CBCF418-28AD-11D3-9A21-0040C72DEFFE}"),
                                          u"Admin Class", u"KOV_Service.Admin.1",
                                          u"KOV_Service.Admin"};
inline constexpr ClassRegistration kAlgoBroker{Guid("{0DED64F0-BFD8-4802-A896-C1F3C7B13D69}"),
                                               u"AlgoBroker Class", u"", u""};

inline constexpr std::array kAll{
    &kBaseJournal,  &kSpoolJournal, &kParcel,   &kMField,      &kScheduler,    &kCTCI3_Protocol,
    &kFIX_Protocol, &kKOV5_Trader,  &kDbTrader, &kInboundLink, &kOutboundLink, &kMCT_TCP,
    &kOMCT,         &kBrokerKOV,    &kAdmin,    &kAlgoBroker,
};

} // namespace mvr::classes
