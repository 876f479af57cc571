// Served: what became of one tunnel, as ReverseTunnelServer::Serve tells it once it has returned.
// The tunnel loop takes it as its proof that the gateway works (daemon/pass_loop.h), so it depends
// on nothing else.

#ifndef SYSSERVD_TUNNEL_SERVED_H_
#define SYSSERVD_TUNNEL_SERVED_H_

#include <chrono>

namespace tunnel {

struct Served {
  bool opened = false;   // the tunnel was opened at all (the gateway sent its response headers)
  bool carried = false;  // a call that the gateway opened in it was handed to its handler
  std::chrono::steady_clock::duration lasted{};  // from its opening to its end; zero if never opened
};

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_SERVED_H_
