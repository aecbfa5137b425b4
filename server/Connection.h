#pragma once

class Server;

// Body of one connection thread: reads requests from socket, logs each, acts on it and replies, until a
// connect or isconnect was handled, 11 reads in a row brought no data, or nothing came for the server's
// idle limit. Ends the connection with an orderly close (never a reset) through server.endConnection.
void handleConnection(Server* server, int socket);
