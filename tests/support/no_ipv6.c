// A system without IPv6, as many robot kernels are built or booted: preloaded into a program
// (LD_PRELOAD), it makes every IPv6 socket fail as such a kernel does, with EAFNOSUPPORT.

#define _GNU_SOURCE
#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

int socket(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return (int)syscall(SYS_socket, domain, type, protocol);
}
