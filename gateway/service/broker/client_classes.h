#pragma once
// The identities of the three client classes: the name their traces carry and the source
// and interface of their error information (the algorithmic broker answers as the broker).
#include "gateway/service/broker/client_object.h"
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"

namespace mvr4::server {

inline constexpr ClientClass kBrokerClass{u"CBrokerKOV", mvr::classes::kBrokerKOV.progid,
                                          &IBrokerKOV::iid, false};
inline constexpr ClientClass kAlgoBrokerClass{u"CAlgoBroker", mvr::classes::kBrokerKOV.progid,
                                              &IBrokerKOV::iid, false};
inline constexpr ClientClass kAdminClass{u"CAdmin", mvr::classes::kAdmin.progid, &IAdmin::iid,
                                         true};

} // namespace mvr4::server
