#pragma once
// The gateway's three exchange connections: trading over TCP, and the cross-network and
// securities-depository services through the database transport. They differ in their id
// (which names their registry section and display name), their transport class, and in
// that only trading counts outstanding orders and rejections.
#include "gateway/session/client_book.h"
#include "gateway/session/connection.h"
#include "gateway/standby/kov_backup.h"
#include "interfaces/classes.h"
#include "quillion/store/compound_store.h"
#include "quillion/store/data_log.h"
#include "quillion/store/kov_serial.h"

namespace mvr4::server {

using GatewayMessage = version_2_0::Message;
using GatewayStore = CompoundStore<DataLog, KOV_Serial<GatewayMessage>, backup::KOV_Backup>;
using GatewayConnection = IConnection<GatewayMessage, GatewayStore, IClientBook>;
using GatewayConnectionServices = ConnectionServices<IClientBook>;

template <std::uint8_t N>
using GatewayConnectionBase =
    Connection<GatewayMessage, GatewayStore, IClientBook, N, CTCI_Protocol>;

class KOV_Connection final : public GatewayConnectionBase<0> {
public:
    KOV_Connection(std::shared_ptr<GatewayStore> store, HKEY root,
                   GatewayConnectionServices services = {})
        : GatewayConnectionBase<0>(std::move(store), root, mvr::classes::kMCT_TCP.clsid, true,
                                   std::move(services)) {}
    HRESULT TracksOutstandings() override { return 1; }
};

class VORN_Connection final : public GatewayConnectionBase<1> {
public:
    VORN_Connection(std::shared_ptr<GatewayStore> store, HKEY root,
                    GatewayConnectionServices services = {})
        : GatewayConnectionBase<1>(std::move(store), root, mvr::classes::kOMCT.clsid, false,
                                   std::move(services)) {}
    HRESULT TracksOutstandings() override { return 0; }
};

class TPZ_Connection final : public GatewayConnectionBase<2> {
public:
    TPZ_Connection(std::shared_ptr<GatewayStore> store, HKEY root,
                   GatewayConnectionServices services = {})
        : GatewayConnectionBase<2>(std::move(store), root, mvr::classes::kOMCT.clsid, false,
                                   std::move(services)) {}
    HRESULT TracksOutstandings() override { return 0; }
};

} // namespace mvr4::server
