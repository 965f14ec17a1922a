/* Loaded into the test bed's pcscd only (LD_PRELOAD). The vpcd driver takes its virtual cards on TCP
 * ports, which any local user (and, on its wildcard address, any host that reaches the machine) could
 * connect to, and so be the card root's tools send their commands and PINs to. Every internet socket
 * the daemon binds is made, in its place, a UNIX socket "vpcd-<port>" in the folder
 * VELQOR_TESTBED_CARDS, mode 0600 from its creation and owned by VELQOR_TESTBED_CARD_UID: the kernel
 * lets that user and root connect, and no one else. The driver only binds, listens and accepts, which
 * a UNIX stream socket does alike; pcscd itself binds no internet socket.
 * The daemon's own UNIX socket, where its PC/SC clients connect, is made alike: mode 0600 from its
 * creation and owned by that user, so that root and the user the test bed is for are its only
 * clients (pcscd would open it to every local user, who could then hold a reader or send a card
 * commands); its later chmod of that socket is not done. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

typedef int (*bind_function)(int, const struct sockaddr *, socklen_t);
typedef int (*chmod_function)(const char *, mode_t);

/* The client socket's path, once bound: what the daemon's chmod leaves alone. */
static char client_socket[sizeof(((struct sockaddr_un *)0)->sun_path)];

static int internet_port(const struct sockaddr *address, socklen_t length) {
  if (!address) return -1;
  if (address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in))
    return ntohs(((const struct sockaddr_in *)address)->sin_port);
  if (address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6))
    return ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
  return -1;
}

/* Binds a new UNIX socket at the card place of the port and puts it in the place of fd. */
static int bind_card_socket(bind_function real_bind, int fd, int port) {
  const char *folder = getenv("VELQOR_TESTBED_CARDS");
  const char *uid = getenv("VELQOR_TESTBED_CARD_UID");
  if (!folder || !uid) {
    errno = EACCES;  /* never a port open to every local user */
    return -1;
  }
  struct sockaddr_un card = {.sun_family = AF_UNIX};
  if (snprintf(card.sun_path, sizeof card.sun_path, "%s/vpcd-%d", folder, port) >= (int)sizeof card.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (unix_fd < 0) return -1;
  unlink(card.sun_path); /* left by a daemon that was killed */
  /* The file bind makes has the socket's own mode: no moment open to others. */
  if (fchmod(unix_fd, 0600) != 0 || real_bind(unix_fd, (const struct sockaddr *)&card, sizeof card) != 0 ||
      fchownat(AT_FDCWD, card.sun_path, (uid_t)strtoul(uid, NULL, 10), (gid_t)-1, AT_SYMLINK_NOFOLLOW) != 0 ||
      dup2(unix_fd, fd) < 0) {
    int error = errno;
    close(unix_fd);
    errno = error;
    return -1;
  }
  close(unix_fd);
  return 0;
}

static uid_t card_user(void) {
  const char *uid = getenv("VELQOR_TESTBED_CARD_UID");
  return uid ? (uid_t)strtoul(uid, NULL, 10) : 0;
}

/* The daemon's client socket: bound with mode 0600, then given to the card user. */
static int bind_client_socket(bind_function real_bind, int fd, const struct sockaddr_un *address, socklen_t length) {
  if (fchmod(fd, 0600) != 0 || real_bind(fd, (const struct sockaddr *)address, length) != 0) return -1;
  if (fchownat(AT_FDCWD, address->sun_path, card_user(), (gid_t)-1, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    unlink(address->sun_path);
    errno = error;
    return -1;
  }
  snprintf(client_socket, sizeof client_socket, "%s", address->sun_path);
  return 0;
}

int bind(int fd, const struct sockaddr *address, socklen_t length) {
  static bind_function real_bind;
  if (!real_bind) real_bind = (bind_function)dlsym(RTLD_NEXT, "bind");
  if (address && address->sa_family == AF_UNIX && length > offsetof(struct sockaddr_un, sun_path) &&
      ((const struct sockaddr_un *)address)->sun_path[0] != '\0')
    return bind_client_socket(real_bind, fd, (const struct sockaddr_un *)address, length);
  int port = internet_port(address, length);
  return port < 0 ? real_bind(fd, address, length) : bind_card_socket(real_bind, fd, port);
}

int chmod(const char *path, mode_t mode) {
  static chmod_function real_chmod;
  if (!real_chmod) real_chmod = (chmod_function)dlsym(RTLD_NEXT, "chmod");
  if (client_socket[0] && strcmp(path, client_socket) == 0) return 0;
  return real_chmod(path, mode);
}
