#pragma once
// Socket readiness as window messages, with the re-enabling rules of
// asynchronous select: the calling thread's message loop
// (platform/message_window.h) watches the sockets in a level-triggered epoll
// set (one-shot registrations, armed again as the rules below allow) and
// posts (message, wparam = fd, lparam = event | error << 16) to the chosen
// window, where
//   fd_read     once, then again only after a socket_recv (whatever it returned);
//   fd_write    once when the connection is established (connect completed, or a
//               connected socket selected), then only after a socket_send would block;
//   fd_accept   once, then again only after a socket_accept that did not fail
//               for lack of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
//               ENOMEM: the caller selects fd_accept again to retry later);
//   fd_connect  once, when a non-blocking connect completes (error in the high word);
//   fd_close    once, after a graceful close only when no unread byte is left,
//               at once with the error on a reset.
// Sockets are used only on the thread that selected them. Every call below
// works on a socket that was never selected too (plain system call), and every
// send passes MSG_NOSIGNAL. Errors are left in errno; a non-blocking connect
// that is under way reports EWOULDBLOCK.
#include "platform/message_window.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

enum socket_event_enum : long {
    fd_read = 1,
    fd_write = 2,
    fd_oob = 4,
    fd_accept = 8,
    fd_connect = 16,
    fd_close = 32,
    fd_all_events = 63,
};

// Selects the events (0 cancels) that `window` receives as `message` for the
// socket and makes the socket non-blocking. Events whose condition already
// holds (data waiting, connection pending, writable when connected) follow.
// Calling thread must own the window and have a message queue.
bool async_select(int fd, window_id window, std::uint32_t message, long events);

ssize_t socket_recv(int fd, void* buffer, std::size_t size, int flags);
ssize_t socket_send(int fd, const void* data, std::size_t size, int flags);
int socket_accept(int fd, sockaddr* address, socklen_t* length);
// The errors of a non-blocking call that could not proceed yet, or was
// interrupted: the socket is fine and the call is tried again later.
bool is_would_block(int error);
// The errors of a process out of descriptors or memory.
bool is_out_of_resources(int error);
int socket_connect(int fd, const sockaddr* address, socklen_t length);
int socket_listen(int fd, int backlog);
// Stops watching the socket, drops its notifications still waiting in the
// queue (a new socket may get the same number at once), and closes it.
int socket_close(int fd);

// Number of sockets the calling thread watches in epoll right now (tests use
// it to see that an idle or throttled socket costs no wake-ups).
std::size_t watched_socket_count();

}  // namespace platform
