/*
 * Replies with the address getClientIP picks, then logs it; the view relies on request staying
 * alive throughout.
 */
#include "web/handler.h"

#include "log/service_log.h"
#include "web/client_ip.h"

namespace peerlet::web {

void handler(http::ResponseWriter& writer, const http::Request& request) {
  const std::string_view address = getClientIP(request);
  writer.write(address);
  writer.write("\n");
  log::print({"Handled request from ", address, "\n"});
}

}  // namespace peerlet::web
