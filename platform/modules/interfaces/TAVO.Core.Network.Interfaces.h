// The appliance's network interfaces, for the management pages that list
// them: API TAVO.Core.Network.Interfaces, version 1, method "get". Its
// params are not read. Its data:
//   {"interfaces": [{"id", "status", "mac", "mtu", "kind", "addresses"}, ...]}
// one object per interface in ifindex order, each member as
// tavo::network::EnumInterfacesDetail documents it (<tavo/network.h>).
#ifndef TAVO_CORE_NETWORK_INTERFACES_H
#define TAVO_CORE_NETWORK_INTERFACES_H

// Error codes the module answers.
enum NetworkInterfacesError {
    kErrInterfacesInternal = 5901, // the interfaces could not be enumerated
};

#endif // TAVO_CORE_NETWORK_INTERFACES_H
