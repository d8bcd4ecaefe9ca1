#pragma once
// What the client interface objects reach of the running gateway: the client book and the
// connection table of the current run. An object takes weak references when it is created
// (GetUserBook, GetConnectivity) and a strong one for the length of each call; once a
// restart has replaced the run they have expired, and the object answers that the service
// module is down.
//
// The service module publishes each run's pair here; a restart swaps them while client
// calls read them, so both are kept under one lock and read as a pair.
#include "gateway/service/broker/service_views.h"
#include "gateway/service/client_book_seam.h"
#include "gateway/service/clients/log_queries.h"
#include "gateway/service/connectivity.h"

#include <memory>
#include <mutex>
#include <string>

namespace mvr4::server {

// What the client classes may ask of the service module itself: a restart or stop (the
// administrators' SM command), the service key it owns and lends, the standby mode in
// effect, and where the data logs are.
class ServiceControl {
public:
    virtual void Restart(bool restart) = 0;
    virtual HKEY ServiceKey() const = 0;
    virtual backup::BackupMode CurrentMode() const = 0;
    virtual std::string DataLogDirectory() const = 0;

protected:
    ~ServiceControl() = default;
};

struct ServiceReferences {
    std::weak_ptr<ServiceClientBook> book;
    std::weak_ptr<Connectivity> connectivity;
};

// The same run as the client interface classes see it: the book and the table behind
// their views, and the run's message log queries.
struct ClientViews {
    std::shared_ptr<IUserBookView> book;
    std::shared_ptr<IConnectionTableView> connectivity;
    std::shared_ptr<MessageLogQueries> log_queries;
};

class ServiceAccess {
public:
    std::weak_ptr<ServiceClientBook> GetUserBook() const {
        std::lock_guard lock(mutex_);
        return book_;
    }
    std::weak_ptr<Connectivity> GetConnectivity() const {
        std::lock_guard lock(mutex_);
        return connectivity_;
    }
    ServiceReferences References() const {
        std::lock_guard lock(mutex_);
        return {book_, connectivity_};
    }
    // The current book as a strong reference (null before the first start).
    std::shared_ptr<ServiceClientBook> CurrentBook() const {
        std::lock_guard lock(mutex_);
        return book_;
    }

    ClientViews Views() const {
        std::lock_guard lock(mutex_);
        return views_;
    }

    // The run's views go when it stops, so no client query holds its data log open.
    void DropViews() {
        std::lock_guard lock(mutex_);
        views_ = {};
    }

    // The module, or null before it exists (or after it has gone).
    ServiceControl* Control() const {
        std::lock_guard lock(mutex_);
        return control_;
    }
    void SetControl(ServiceControl* control) {
        std::lock_guard lock(mutex_);
        control_ = control;
    }

    // Makes a run's pair current; the previous pair's owners decide when it goes.
    void Publish(std::shared_ptr<ServiceClientBook> book,
                 std::shared_ptr<Connectivity> connectivity, ClientViews views = {}) {
        std::lock_guard lock(mutex_);
        book_ = std::move(book);
        connectivity_ = std::move(connectivity);
        views_ = std::move(views);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ServiceClientBook> book_;
    std::shared_ptr<Connectivity> connectivity_;
    ClientViews views_;
    ServiceControl* control_ = nullptr;
};

// The process's one instance, which the service module publishes into and the client
// objects read from (tests may publish their own pair).
ServiceAccess& TheServiceAccess();

// Shorthands for the client objects' construction.
inline std::weak_ptr<ServiceClientBook> GetUserBook() {
    return TheServiceAccess().GetUserBook();
}
inline std::weak_ptr<Connectivity> GetConnectivity() {
    return TheServiceAccess().GetConnectivity();
}

} // namespace mvr4::server
