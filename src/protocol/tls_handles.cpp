#include "protocol/tls_handles.h"

#include <cerrno>
#include <system_error>

namespace velorine::protocol::tls {

std::string drainErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

NetworkError sslFailure(std::string_view what, int sslError) {
  const int savedErrno = errno;
  std::string detail = drainErrors();
  std::string text(what);
  text += " failed";
  if (!detail.empty()) text += ": " + detail;
  if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
    return NetworkError{std::error_code(savedErrno, std::generic_category()), text};
  }
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
    return NetworkError{std::make_error_code(std::errc::connection_reset), text + ": connection closed by peer"};
  }
  return NetworkError{std::make_error_code(std::errc::protocol_error), text};
}

}  // namespace velorine::protocol::tls
