#pragma once
// The helper's side of the exchange: answers requests on one channel until its caller goes away.

namespace routerkeeper::rawsocket {

// Opens the socket of a checked request; gives the descriptor, or minus an error number.
using SocketOpener = int (*)(int AFamily, int AProtocol);

// Answers every request arriving on AChannel (a SOCK_SEQPACKET socket) and returns 0 when the
// other end has closed it, 1 when the channel fails. Every descriptor that AOpen gives is
// closed here once it has been sent.
int Serve(int AChannel, SocketOpener AOpen);

} // namespace routerkeeper::rawsocket
