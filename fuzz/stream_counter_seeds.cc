// The seed inputs of the stream counter fuzzer: what gRPC's clients and the floods of the tests
// send (the preface, SETTINGS, calls opened by HEADERS on streams 1, 3, 5, ..., whole, without a
// request, or cancelled at once), with the frames around them that open no call (trailers,
// CONTINUATION, DATA whose payload reads like a frame header, PING, WINDOW_UPDATE, PRIORITY,
// GOAWAY), streams that go down or carry the reserved bit, a frame of the greatest length, a stream
// cut inside a header, each fed whole, a byte at a time, in pieces some of which are refused, and in
// pieces that cut frame headers and are refused.

#include <cstdint>
#include <string>
#include <vector>

#include "support/raw_http2_client.h"

namespace fuzzing {

namespace {

using testing_support::Http2Frame;

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kCallHeaders = testing_support::GrpcCallHeaders("/robot_data_sync.DataSyncService/GetHardwareInfo");
const std::string kEmptyMessage("\0\0\0\0\0", 5);

// The input: the stream's length, the stream, the schedule.
std::string Input(const std::string& stream, const std::string& schedule) {
  std::string input;
  input.push_back(static_cast<char>(stream.size() & 0xff));
  input.push_back(static_cast<char>(stream.size() >> 8));
  return input + stream + schedule;
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string opening = kPreface + Http2Frame(kSettings, 0, 0, "");
  std::string whole = opening, request_less = opening, cancelled = opening;
  for (uint32_t stream = 1; stream <= 9; stream += 2) {
    whole += Http2Frame(kHeaders, 0x4, stream, kCallHeaders) + Http2Frame(kData, 0x1, stream, kEmptyMessage);
    request_less += Http2Frame(kHeaders, 0x4, stream, kCallHeaders);
    cancelled += Http2Frame(kHeaders, 0x4, stream, kCallHeaders) +
                 Http2Frame(kRstStream, 0, stream, std::string("\0\0\0\x8", 4));
  }
  // What gRPC's own client sends besides: a window, a ping, a call whose headers go on in
  // CONTINUATION, trailers on an open stream, then its end.
  std::string mixed = opening + Http2Frame(kWindowUpdate, 0, 0, std::string("\0\x0f\0\x01", 4)) +
                      Http2Frame(kPing, 0, 0, std::string(8, '\x01')) +
                      Http2Frame(kHeaders, 0x1, 1, kCallHeaders.substr(0, 20)) +
                      Http2Frame(kContinuation, 0x4, 1, kCallHeaders.substr(20)) +
                      Http2Frame(kPriority, 0, 3, std::string("\0\0\0\x01\x10", 5)) +
                      Http2Frame(kData, 0x8, 1, std::string("\x02") + Http2Frame(kHeaders, 0x4, 7, "") + "pd") +
                      Http2Frame(kHeaders, 0x5, 1, "trailers") + Http2Frame(kHeaders, 0x24, 3, kCallHeaders) +
                      Http2Frame(kGoAway, 0, 0, std::string(8, '\0'));
  // Streams that go down, one with the reserved bit set (the same stream), stream 0, a frame of the
  // greatest length cut short.
  std::string odd = opening + Http2Frame(kHeaders, 0x4, 5, "") + Http2Frame(kHeaders, 0x4, 3, "") +
                    Http2Frame(kHeaders, 0x4, 0x80000005u, "") + Http2Frame(kHeaders, 0x4, 0, "") +
                    Http2Frame(kHeaders, 0x4, 0x7fffffffu, "") + std::string("\xff\xff\xff\x01\x04\0\0\0\x01", 9) +
                    "cut";
  std::string cut_in_header = request_less + Http2Frame(kHeaders, 0x4, 11, "").substr(0, 5);

  const std::string bytewise(127, '\0');       // pieces of 1 byte
  const std::string refused = "\x88\x88\x08\x88\x10\x90\x7f";  // pieces of 9 and 17, some refused
  // Headers cut across pieces, their openings refused: a byte at a time, then 5 and 4 at a time.
  const std::string refused_cut = std::string(40, '\x80') + std::string(30, '\x84') + std::string(30, '\x83');
  std::vector<std::string> seeds;
  for (const std::string* stream : {&whole, &request_less, &cancelled, &mixed, &odd, &cut_in_header}) {
    seeds.push_back(Input(*stream, ""));
    seeds.push_back(Input(*stream, bytewise + "\x80\x80"));
    seeds.push_back(Input(*stream, refused + refused + refused));
    seeds.push_back(Input(*stream, refused_cut));
  }
  seeds.push_back(Input(kPreface.substr(0, 10), "\x81"));
  seeds.push_back(Input("", ""));
  return seeds;
}

}  // namespace fuzzing
