/*
 * Tests the wireless flag before the hardware type, because Wi-Fi also reports type 1 and would
 * otherwise pass for Ethernet.
 */
#include "control/network_system.h"

namespace velorine::control {

InterfaceKind classifyInterface(const InterfaceFacts& facts) {
  constexpr int kEthernetHardware = 1;  // ARPHRD_ETHER
  if (facts.wireless) return InterfaceKind::wifi;
  if (facts.type == kEthernetHardware && facts.physicalDevice) return InterfaceKind::ethernet;
  return InterfaceKind::other;
}

}  // namespace velorine::control
