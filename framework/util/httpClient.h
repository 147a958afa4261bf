#pragma once
// The utility library's blocking HTTP client (libcurl): one request on a host and object path
// with an optional multipart upload and one authentication retry, a whole URL into a file with a
// time-out on its opening step, and the choice between a local copy and the two.
//
// Every call reads the process-wide web-proxy setting (setWebProxy): with the use-system-proxy
// flag the environment's proxy settings apply (http_proxy, https_proxy, no_proxy); otherwise a
// named proxy address is used (with "http://" put in front when it names no scheme), and an empty
// one means a direct connection. The agent name is "IntenetRequest". HTTPS peers are verified
// (chain and host name); SSL_CERT_FILE and SSL_CERT_DIR name the trusted certificates instead of
// the system's, as for the system's other TLS clients. Redirects are followed, except for a POST
// with data, and never from https to http.
//
// A body is written to a temporary file beside the output path, which replaces the output only
// when the whole body arrived; an output that is not a regular file (a device, a FIFO) is written
// directly. Nothing here logs; credentials are handed to the library only.
#include <cstdint>
#include <string>

namespace vq {

constexpr int HTTP_GET = 0;
constexpr int HTTP_PUT = 1;
constexpr int HTTP_POST = 2;

// Agent name of every request.
constexpr const char* HTTP_AGENT_NAME = "IntenetRequest";

// The longest a request waits for the next byte (of the answer's head or body, or of its own
// sending) before it fails, unless a call names a limit of its own.
constexpr int HTTP_READ_TIMEOUT_MS = 30000;

// Progress of httpRequest: the bytes received before the block just written, the next value of an
// indeterminate progress bar (walking up to 100 and back), the caller's object. Nonzero cancels.
using httpRequestProgress = int (*)(int32_t received, int progress, void* callerObject);
// Progress of httpDownload: the same without the caller's object.
using httpDownloadProgress = int (*)(int32_t received, int progress);

// One request. kind: HTTP_GET, HTTP_PUT or HTTP_POST; any other value sends GET and reads no body.
// host: "[user[:secret]@]name[:port]"; the port defaults to 80, or 443 when secure. The first
// sending carries no credentials; after a 401 or 407 answer the request is sent once more with the
// host text's user information as server credentials and the proxy setting's user name and secret
// word as proxy credentials. For a POST with data the request carries a multipart content type;
// with a file name and a field name its body is one part holding the data, followed by one part
// per "name:value" line of extraFields (lines without ':' add nothing). A 200 answer succeeds; to
// a GET or POST with a non-empty output path its body is written there in blocks of 1024 bytes,
// the progress callback called after each block. False on any other answer, a failed sending, a
// cancel, an output that cannot be written, a body cut short, or a wait of readTimeoutMs
// (negative: no limit) in which no byte moved.
bool httpRequest(int kind, const std::string& host, const std::string& objectPath, const void* data,
                 uint32_t dataLength, bool secure, void* callerObject, const std::string& outputPath,
                 httpRequestProgress progress, const char* fileName, const char* fieldName,
                 const char* extraFields, int readTimeoutMs = HTTP_READ_TIMEOUT_MS);

// The whole body of the URL (an "http://" or "https://" address) into the output path. The opening
// step (connection, request and status) runs on a worker thread; when it has not delivered a 200
// answer within timeoutMs (negative: no limit) the call returns false at once and the transfer is
// dropped. The body read then fails once no byte arrived for timeoutMs (HTTP_READ_TIMEOUT_MS when
// timeoutMs is not positive). With makePageName the output path becomes "page<number>.<extension
// of the URL>" in the private temporary folder. True when the whole body was written.
bool httpDownload(const std::string& url, std::string& outputPath, bool makePageName,
                  httpDownloadProgress progress, int timeoutMs);

// The source into a file named by the output path. "file://<rest>" (any letter case): the output
// becomes the rest and no file is copied. "http://" and "https://": httpDownload with a 10 s
// time-out, or with useRequest a GET through httpRequest. Anything else is a local file copied over
// the output. With makePageName the output is first given a page name in the temporary folder
// (its extension from the source). True when the output names a file with the content.
bool fetchUrlToFile(const std::string& source, std::string& outputPath, void* callerObject, bool makePageName,
                    bool useRequest, httpRequestProgress progress);

// The opening step of httpDownload, run on its worker thread; the parameter is the call's
// download block (shared by the call and the worker until both are done with it). Returns 0.
uint32_t openUrlWorker(void* block);

} // namespace vq
