#include "gateway/service/client_book_seam.h"

namespace mvr4::server {

std::shared_ptr<ServiceClientBook> MakeClientBook(HKEY service_key) {
    return std::make_shared<ServiceClientBook>(service_key);
}

} // namespace mvr4::server
