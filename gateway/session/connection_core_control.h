/*
 * Builds a connection core and answers its control calls. The constructor fixes the status texts,
 * the reporter, the clock and the stop bound, falling back to a null reporter and the system
 * clock. Prepare initialises the protocol, opens the connection's registry section and its private
 * subkey, reads the limits and looks up the client book, all before the worker starts. Connect,
 * Disconnect and BeginTerminate change the connect request under one mutex.
 */
#pragma once
// ConnectionCore: construction, initialisation, connect, disconnect, terminate and the
// monitor level.
#include "gateway/session/connection_core.h"

namespace mvr4::server {

// The status texts are built once: connection N's connected text is SRCON followed by
// DisplayName(N). The protocol gets *this as its handle while the object is still being built;
// since protocol_ is declared last, every other member is already initialised when it is.
template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
ConnectionCore<Message, Store, ClientBook, N, Protocol>::ConnectionCore(
    std::shared_ptr<Store> store, HKEY root, const CLSID& transport_class, bool tracks_outstandings,
    ConnectionServices<ClientBook> services)
    : tracks_(tracks_outstandings),
      connected_text_(std::u16string(u"SRCON") + std::u16string(DisplayName(N))),
      disconnected_text_(std::u16string(u"SRDCN") + std::u16string(DisplayName(N))),
      reporter_(services.session.reporter ? services.session.reporter
                                          : std::make_shared<NullSessionReporter>()),
      clock_(services.clock ? services.clock : SystemConnectionClock()),
      stop_bound_(services.stop_bound), find_client_book_(std::move(services.client_book)),
      root_(root), store_(std::move(store)),
      protocol_(N, transport_class, root, *this, std::move(services.session)) {}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::Prepare() {
    // The protocol is initialised before the registry is opened, and its failure is reported in
    // preference to a section that also failed to open; without a store it gets a null data log
    // part.
    const HRESULT protocol_hr =
        protocol_.Initialize(store_ ? store_->DataLogPart().get() : nullptr);
    HKEY opened = nullptr;
    const std::u16string section_name(SectionName(N));
    LSTATUS error = RegOpenKeyExW(root_, section_name.c_str(), 0,
                                  KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &opened);
    // The section key is owned from here, so each early return below closes it.
    mvr::registry::UniqueKey section(error == ERROR_SUCCESS ? opened : nullptr);
    if (FAILED(protocol_hr)) {
        Error(protocol_hr, mvr::text::FormatW(u"Connection::Initialize(CID=%d, [Problem calling "
                                              u"Protocol::Initialize())]",
                                              int{N}));
        return protocol_hr;
    }
    if (error != ERROR_SUCCESS) {
        const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(error));
        Error(hr, mvr::text::FormatW(u"Connection::Initialize(CID=%d, [Problem opening "
                                     u"Connection's registry section)]",
                                     int{N}));
        return hr;
    }
    // A missing private subkey ends Prepare with its Win32 code and no report, leaving the limits
    // and section_ as they were.
    error = RegOpenKeyExW(section.get(), u"private", 0, KEY_READ, &opened);
    if (error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    const mvr::registry::UniqueKey private_key(opened);
    limits_ = ReadConnectionLimits(section.get(), private_key.get());
    // section_ keeps the section open until Terminate's CloseSection.
    section_ = std::move(section);
    rate_valve_.Reset();
    // The book is looked up only here; if none exists yet, the weak pointer stays empty and this
    // connection tells nobody until it is prepared again.
    if (find_client_book_) {
        client_book_ = find_client_book_();
    }
    // Auto-connect raises the request as Connect would, but keeps the time-out already held, the
    // default on a fresh core.
    if (limits_.auto_connect) {
        first_attempt_pending_ = true;
        connect_requested_ = true;
    }
    return protocol_hr;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::Connect(long timeout_ms) {
    const std::lock_guard lock(connect_mutex_);
    // Holding the mutex makes the test and the three stores one step, so two callers cannot both
    // set a time-out.
    if (connect_requested_) {
        return S_OK; // the first request's time-out stands
    }
    connect_timeout_ = ConnectTimeoutFrom(timeout_ms);
    first_attempt_pending_ = true;
    connect_requested_ = true;
    return S_OK;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::Disconnect(bool force) {
    {
        // Clearing both flags under the same mutex means a concurrent Connect either comes before
        // and is cancelled, or comes after and stands.
        const std::lock_guard lock(connect_mutex_);
        connect_requested_ = false;
        recovering_ = false;
    }
    return protocol_.Disconnect(force);
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::BeginTerminate() {
    // The protocol is terminated first; the request is cleared whatever it returned, and its
    // result is passed back.
    const HRESULT hr = protocol_.Terminate();
    const std::lock_guard lock(connect_mutex_);
    connect_requested_ = false;
    return hr;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::MonitorLevel(std::uint32_t level) {
    // Only levels 0, 1 and 2 are accepted; any other leaves the level unchanged, which starts at
    // 1.
    if (level > 2) {
        return KOV_E_BAD_ARGUMENT;
    }
    monitor_level_ = level;
    return S_OK;
}

} // namespace mvr4::server
