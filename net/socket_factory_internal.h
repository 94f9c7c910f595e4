// The choice of socket kind behind the factories that follow the global
// proxy settings.
#ifndef QUENDAL_NET_SOCKET_FACTORY_INTERNAL_H
#define QUENDAL_NET_SOCKET_FACTORY_INTERNAL_H

#include "quendal/socket.h"

namespace halvik {
namespace av {
namespace netinternal {

// The connect socket / UDP socket kind for the current global proxy
// settings; null when memory runs out or the settings cannot be used.
CQDITCPCnnSocket* NewCnnTCPSocketForGlobalProxy();
CQDIUDPSocket* NewUDPSocketForGlobalProxy();

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKET_FACTORY_INTERNAL_H
