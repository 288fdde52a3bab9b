// A whole RTSP session against a server that answers with arbitrary bytes: the replies to
// OPTIONS, DESCRIBE, SETUP and PLAY, the session description, interleaved RTP and RTCP packets
// (timing, sender reports) and the GET_PARAMETER reply, read through the RTSP input the decoders
// open (FFmpeg's "sdp" demuxer and depacketizers behind it) and the RTSP extension functions.
// The server is a thread on 127.0.0.1 that sends the input after the first request, then ends
// its side of the connection.
#include "FuzzSupport.h"

#include "Rtsp/RtspExtensions.h"
#include "Rtsp/RtspInput.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace Halvora::RuvarEduzid::Rtsp;

namespace {

int g_listener = -1;
int g_port = 0;

void Listen() {
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(g_listener, 4) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    g_port = ntohs(address.sin_port);
}

// Waits (bounded) for readable data; reads what is there. Returns false at end or time-out.
bool ReadSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

void Serve(const std::string& script) {
    pollfd p{g_listener, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return;
    int fd = accept(g_listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && ReadSome(fd, request, 2000)) {
    }
    for (size_t at = 0; at < script.size();) {
        ssize_t n = send(fd, script.data() + at, script.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Take what the client still sends (SETUP, PLAY, receiver reports, TEARDOWN) until it closes.
    std::string rest;
    for (int i = 0; i < 1000 && ReadSome(fd, rest, 2000); ++i) rest.clear();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RuvarFuzz::Initialize();
    if (g_listener < 0) Listen();
    std::thread server(Serve, RuvarFuzz::AsText(data, size));

    RtspSessionOptions options;
    options.openTimeoutMs = 2000;
    options.readTimeoutMs = 2000;
    const std::string url = "rtsp://user:secret@127.0.0.1:" + std::to_string(g_port) + "/test";
    if (std::unique_ptr<RtspInput> input = RtspInput::Open(nullptr, url, options)) {
        AVFormatContext* context = input->Context();
        AVPacket* packet = av_packet_alloc();
        int64_t rangeStart = 0;
        for (int i = 0; i < 256; ++i) {
            if (i == 8) {
                // What the vendor decoders do once the stream runs.
                (void)rtsp_read_get_parameter(context, &rangeStart);
                set_rtpctx_range_start(context, rangeStart, 1);
                flush_packet_queue(context);
                for (int s = 0; s < rtsp_stream_count(context); ++s) (void)rtsp_get_rtp_demux_context(context, s);
            }
            if (input->ReadFrame(packet) < 0) break;
            RtspFrameTiming timing{};
            (void)rtsp_get_frame_timing(context, packet->pts, &timing);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    server.join();
    return 0;
}
