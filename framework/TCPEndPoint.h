#pragma once
// One TCP connection of a TransportStack, plain or secured with TLS (OpenSSL). Accepted
// connections come from the stack's listening sockets, outgoing ones are made by the stack's
// OnSendRaw for the first packet to a new destination. All operations run under the stack's
// connection lock. Sockets are non-blocking once connected: what the socket does not take is
// kept and written first, as the socket allows.
#include "framework/BasicObject.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

namespace vq {

class TransportStack;

class TCPEndPoint : public BasicObject {
public:
    // socket -1: not connected yet (Connect makes it).
    TCPEndPoint(const std::string& peerAddress, int peerPort, TransportStack* stack, int socket, BasicObject* list,
                int debugLevel, bool tls);
    // Shuts the TLS state down and frees it, closes the socket.
    ~TCPEndPoint() override;

    void WriteLogLine(const std::string& line) override;

    int GetSocket() const { return socketFd; }
    void GetPeer(std::string& address, int& port) const
    {
        address = peerAddress;
        port = peerPort;
    }
    const std::string& GetPeerAddress() const { return peerAddress; }
    int GetPeerPort() const { return peerPort; }
    bool IsTls() const { return tls; }
    void CloseSocket();

    // 0 when nothing can be read, else 4 (TLS) or 2 (plain). Decrypted TLS data waiting in the
    // library counts as readable.
    int Readable();
    // Resolves the peer, connects (at most 10 s) and makes the socket non-blocking.
    bool Connect();
    bool EnableCloseDetection();
    // True once, when the peer has closed (or the connection failed): logs the closing line.
    bool CheckClosed();
    bool IsClosed() const { return peerClosed; }
    // Writes what the socket takes, after what was kept before, and keeps the rest; false when
    // more than CONNECTION_SEND_LIMIT bytes would be kept (nothing of the data is taken then).
    bool Send(const void* data, int length);
    // Reads at most capacity bytes; TLS also writes its buffered output. 0 when none.
    int Receive(uint8_t* buffer, int capacity);
    bool InitTls();
    // The server and client handshakes, waiting up to 10 s for the peer.
    bool AcceptTls();
    bool ConnectTls();
    // One step of the server handshake without waiting: 1 done (the cipher is logged), 0 the
    // peer has to send or take more (IsHandshaking), -1 failed or not done within 10 s.
    int ContinueAccept();
    bool IsHandshaking() const { return handshaking; }
    // What the handshake waits for on the socket (POLLIN or POLLOUT) and for how long still.
    short HandshakeEvents() const { return handshakeEvents; }
    int HandshakeLeftMs() const;
    // The first connection of this object's list of that kind whose peer is the same host and,
    // unless anyPort, the same port.
    TCPEndPoint* FindEndPoint(const std::string& address, int port, bool tls, bool anyPort);

    // Decrypted TLS data waits in the library.
    bool HasBufferedInput() const;
    // Output waits to be written (kept plain bytes or buffered TLS data).
    bool WantsWrite() const;
    // Writes kept or buffered output as far as the socket takes it.
    void FlushOutput();
    size_t GetBuffered() const { return sendBuffer.size(); }

private:
    bool WaitSocket(short events, int timeoutMs);
    int HandshakeStep(bool accept);
    bool Handshake(bool accept);
    void LogCipher();
    void WriteTls();
    bool Writable();

    bool readWantsWrite = false;
    bool writePending = false;
    bool readWantsRead = false;
    std::vector<uint8_t> sendBuffer;
    bool closeDetection = false;
    bool peerClosed = false;
    bool closeReported = false;
    std::string peerAddress;
    // The destination as the caller named it, for the TLS host check.
    std::string hostName;
    int peerPort;
    TransportStack* stack;
    int socketFd;
    SSL* ssl = nullptr;
    bool tls;
    bool handshaking = false;
    short handshakeEvents = 0;
    std::chrono::steady_clock::time_point handshakeDeadline;
};

} // namespace vq
