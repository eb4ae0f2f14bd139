#pragma once

#include <string>
#include <utility>

namespace velorine::platform::x11 {

// Why an X11 adapter could not be made, or could not read what it was asked. The caller goes without the
// adapter (the pointer, the keyboard layout, the lock screen) or, for the input poster, does not start; it
// may tell the kinds apart, and it logs `description`, which is English and never holds more than the
// display's name and the server's numbers.
struct X11Error {
  enum class Kind {
    connection,  // the display could not be reached, or the connection broke
    extension,   // the server lacks an extension the adapter needs, or has too old a version of it
    request,     // the server did not answer, or refused, a request the adapter needs
    local,       // this process could not make what the adapter needs besides the server (an eventfd)
  };

  Kind kind = Kind::connection;
  std::string description;

  static X11Error connection(std::string text) { return {Kind::connection, std::move(text)}; }
  static X11Error extension(std::string text) { return {Kind::extension, std::move(text)}; }
  static X11Error request(std::string text) { return {Kind::request, std::move(text)}; }
  static X11Error local(std::string text) { return {Kind::local, std::move(text)}; }

  friend bool operator==(const X11Error&, const X11Error&) = default;
};

}  // namespace velorine::platform::x11
