/*
 * Builds the pairing link in two steps: link() gathers the fields as name and value pairs in a
 * fixed order, then joins them, percent-encoding both halves so that the only raw "&" and "=" are
 * separators.
 */
#include "server/pairing_link.h"

#include <utility>

#include "base/base64.h"
#include "protocol/constants.h"

namespace velorine::server {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percentEncodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative without this cast, and the shift
    // below would index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: 0xC3 splits into 12 and 3, giving %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string PairingInfo::link() const {
  std::vector<std::pair<std::string_view, std::string>> items;
  items.emplace_back("v", std::to_string(protocol::kProtocolVersion));
  items.emplace_back("id", macID);
  items.emplace_back("n", name);
  items.emplace_back("p", std::to_string(port));
  // Hosts repeat the "h" item in list order, so their preference survives; an empty list adds
  // none.
  for (const auto& host : hosts) items.emplace_back("h", host);
  if (pairingID) items.emplace_back("i", *pairingID);
  items.emplace_back("k", base::base64UrlEncode(key));

  std::string link;
  link.append(kPairingLinkScheme).append("://").append(kPairingLinkHost).append("?");
  bool first = true;
  for (const auto& [itemName, value] : items) {
    if (!first) link.push_back('&');
    first = false;
    link.append(percentEncodeQueryComponent(itemName)).push_back('=');
    link.append(percentEncodeQueryComponent(value));
  }
  return link;
}

}  // namespace velorine::server
