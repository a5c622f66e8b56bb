#pragma once
// Two libzmq PAIR sockets joined over tcp on 127.0.0.1, with one message
// passed first so that the connection is up before any clock starts. The
// caller closes both. Exits the benchmark when libzmq cannot set them up.
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

inline std::pair<void*, void*> connectedZmqPair(void* context) {
    void* bound = zmq_socket(context, ZMQ_PAIR);
    void* connecting = zmq_socket(context, ZMQ_PAIR);
    int linger = 0;
    zmq_setsockopt(bound, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(connecting, ZMQ_LINGER, &linger, sizeof linger);
    char endpoint[256] = {};
    std::size_t length = sizeof endpoint;
    if (zmq_bind(bound, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(bound, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0 || zmq_connect(connecting, endpoint) != 0) {
        std::fprintf(stderr, "libzmq set-up failed: %s\n", zmq_strerror(zmq_errno()));
        std::exit(1);
    }
    char byte = 0;
    zmq_send(connecting, &byte, 1, 0);
    zmq_recv(bound, &byte, 1, 0);
    return {bound, connecting};
}
