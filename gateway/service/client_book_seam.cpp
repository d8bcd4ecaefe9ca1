/*
 * Makes a run's client book as a shared object, passing on the algorithmic broker maker and
 * leaving the other book option default-constructed.
 */
#include "gateway/service/client_book_seam.h"

namespace mvr4::server {

std::shared_ptr<ServiceClientBook> MakeClientBook(mvr4::CKOVModule& module, HKEY service_key,
                                                  AlgoBrokerFactory algo_broker) {
    return std::make_shared<ServiceClientBook>(module, service_key,
                                               UserBookOptions{std::move(algo_broker), {}});
}

} // namespace mvr4::server
