#pragma once
// The socket level of the legacy TCP device: opening the data socket for a
// listening or connecting link, the connection handshake that may add a
// second connection for messages, handshake words, and the messages
// themselves (an integer pair on the message connection, else one byte of
// urgent data on the data connection).
//
// Every wait on the peer calls the link's yield function between short
// polls; handshake words and the message connection also end after 10 s, so
// a peer that stops half-way cannot hold a connect for ever. Every write
// passes MSG_NOSIGNAL.

#include <cstddef>
#include <cstdint>

#include "TSCallbackHandlers.h"
#include "TSTCPWorld.h"
#include "TSYieldRecord.h"

constexpr std::size_t kTSTCPLinkNameSize = 200;
constexpr std::size_t kTSTCPWordSize = 256;
// How long a handshake word or the message connection may take.
constexpr std::int64_t kTSTCPHandshakeMicroseconds = 10 * 1000000;
// How long closing a link waits at most for the peer's system to take the
// last bytes and the end of the connection.
constexpr std::int64_t kTSTCPLingerMicroseconds = 2 * 1000000;

struct ts_tcp_connection {
    int dataDescriptor;     // -1 when none
    int messageDescriptor;  // -1 when none
    int listenDescriptor;   // a listening link's socket until the handshake is done
    char linkName[kTSTCPLinkNameSize];
    int connecting;
    int state;              // 0 not connected, -1 handshake under way or failed, 1 connected
    int everConnected;
    std::uint16_t localPort;
    std::uint16_t peerPort;
    std::uint64_t peerAddress;  // IPv4, host byte order
    char peerHostName[kTSTCPHostNameSize];
    TSYieldFunction yieldFunction;
    void* yieldCookie;
    TSMessageHandler messageHandler;
    void* messageCookie;
    ts_tcp_world* world;
    int acceptAnyPeer;
    int listening;
    int forceYield;
    int presetDescriptor;
    std::int64_t setUpDeadline;  // a listening link's peer must finish its handshake by then (0: none)
    std::uint64_t userValue;
    TSYieldRecord yieldRecord;
    TSYieldPace yieldPace;  // when the link's waits last asked the yield function
};

// Results of the connection handshake.
enum : int {
    kTSTCPConnected = 0,
    kTSTCPHandshakeFailed = 1,
    kTSTCPBackedOut = 2,
    kTSTCPUnresolvable = 3,
    kTSTCPRefused = 4,
};

// Opens the data socket of a new connection (request 2). mode 2 listens on
// the port named by `name` (empty: any port), otherwise it prepares a
// connection to name@location. 0 with *made set, or a link error number:
// 8, 32, 34, 35, 40, 42, 43, -1 (see TSTCPDeviceInterface.h).
int ts_tcp_open(ts_tcp_world* world, std::uint64_t mode, const char* name, const char* location,
                std::uint64_t options, ts_tcp_connection** made);

// The bound, not yet listening socket for a port text (all digits; empty for
// a system-chosen port) into *descriptor; localPort is set. 0, 40 (in use),
// 42 (bad port text or refused bind), -1 (other failure).
int ts_tcp_listen_socket(ts_tcp_connection* connection, const char* portText, int* descriptor);

// The two sides of the connection handshake; kTSTCP* results. A listening
// side that fails or backs out has dropped the peer's connections. It takes
// the first peer that speaks (a silent one keeps nobody out) and gives it
// kTSTCPHandshakeMicroseconds for its request and its message connection; a
// peer that stalls past that or leaves without a word is dropped and the
// next one taken.
int ts_tcp_accept_link(ts_tcp_connection* connection);
int ts_tcp_connect_link(ts_tcp_connection* connection);
// Closes the connections to a peer the link gave up on at once, rather than
// when the link closes: a listening link is left with its listening socket
// (none once a handshake had completed), a connecting one with no socket.
void ts_tcp_drop_peer(ts_tcp_connection* connection);

// Yield record kinds: waiting for a connection, for input, for room to write.
enum : std::int64_t { kTSTCPWaitConnect = 2, kTSTCPWaitRead = 3, kTSTCPWaitWrite = 4 };
// Sets the link's yield record up for a wait of `kind`: its kind, and the
// time-out a caller's yield function reads (18 s for room to write, else 12).
void ts_tcp_prepare_yield_record(ts_tcp_connection* connection, std::int64_t kind);

// Reads one word ended by one of `enders` (the ender is not stored) into a
// field of kTSTCPWordSize bytes, one byte at a time so nothing after it is
// consumed. 1 with *ender set, 0 on end of file, error, a word too long for
// the field or the 10 s deadline, -1 when the yield function backed out.
int ts_tcp_read_word(ts_tcp_connection* connection, char* word, const char* enders, char* ender);

// The connecting side's request: words up to one ended by "Y";
// *wantsMessages when one of them is "need_msg_port". The listening side's
// answer: its first word has at least 9 characters, and "msg_port=<port>"
// gives the message port (0: none). Both give 1, 0 on failure, -1 when the
// yield function backed out.
int ts_tcp_read_request(ts_tcp_connection* connection, int* wantsMessages);
int ts_tcp_read_answer(ts_tcp_connection* connection, long* messagePort);

// The whole of data on the data connection, waiting for room (with the yield
// function) and never raising SIGPIPE: 1, 0 on failure, -1 backed out.
int ts_tcp_send(ts_tcp_connection* connection, int descriptor, const void* data, std::size_t length);

// Message calls: write gives 1, 0 when it cannot be sent, -2 before the
// link ever connected. The wait gives 1 ready, 0 nothing, negative on error
// (-2 before the link ever connected). Read gives 1 with a message, 0 without.
int ts_tcp_write_message(ts_tcp_connection* connection, std::uint64_t code, std::uint64_t argument);
int ts_tcp_message_wait(ts_tcp_connection* connection);
int ts_tcp_read_message(ts_tcp_connection* connection, std::uint64_t* code, std::uint64_t* argument);

// (Re)installs the descriptor watch with the connection's message handler.
void ts_tcp_watch_messages(ts_tcp_connection* connection);
// Removes the watch, closes every descriptor and frees the record. The data
// connection ends after what was written (see kTSTCPLingerMicroseconds).
void ts_tcp_close(ts_tcp_connection* connection);
