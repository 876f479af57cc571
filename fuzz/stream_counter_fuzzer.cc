// Fuzz target: the counter of calls a local client's HTTP/2 bytes open (rpc::StreamCounter), which
// the relay of the data-sync host runs over everything a client sends before gRPC sees a byte of it.
//
// Input: a 2-byte little-endian length, that many bytes of what a client sends (fewer if the input
// ends first), then the schedule the relay feeds them by: each byte of it gives the next piece,
// (byte & 0x7f) + 1 bytes from where the counter last stopped, and with its bit 7 set the calls the
// counter asks to open while that piece is fed are refused. Once the schedule runs out the rest
// goes in one piece, every call let open.
//
// The counter must, however the bytes are cut and whatever it is refused, stop exactly where a
// reading of the whole stream says: at the header of a HEADERS frame that opens a stream above all
// before it (somewhere in its 9 bytes, as far as it had been given of them before it saw the
// header whole), never past it while the call is refused, and not a byte further when refused
// once more; and at the end it must have passed every byte and counted every such frame.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/relay.h"

namespace fuzzing {

namespace {

[[noreturn]] void Fail(const char* what, size_t at, size_t detail) {
  std::fprintf(stderr, "%s (at byte %zu: %zu)\n", what, at, detail);
  std::abort();
}

// Where each frame that opens a call starts, read from the whole stream at once.
std::vector<size_t> Openings(const uint8_t* bytes, size_t size) {
  std::vector<size_t> openings;
  uint32_t last = 0;
  size_t at = 24;  // the connection preface
  while (at + 9 <= size) {
    const uint8_t* header = bytes + at;
    const size_t length = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
    const uint32_t stream = ((uint32_t{header[5]} & 0x7f) << 24) | (uint32_t{header[6]} << 16) |
                            (uint32_t{header[7]} << 8) | header[8];
    if (header[3] == 0x1 && stream > last) {
      openings.push_back(at);
      last = stream;
    }
    at += 9 + length;
  }
  return openings;
}

}  // namespace

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
  const uint8_t* bytes = data + 2;
  const uint8_t* schedule = bytes + length;
  const size_t steps = size - 2 - length;
  const std::vector<size_t> openings = fuzzing::Openings(bytes, length);

  rpc::StreamCounter counter;
  size_t at = 0;
  for (size_t step = 0; step <= steps && at < length; ++step) {
    const bool last = step == steps;
    const size_t piece = last ? length - at : std::min<size_t>((schedule[step] & 0x7f) + 1, length - at);
    const bool refuse = !last && (schedule[step] & 0x80) != 0;
    const int64_t before = counter.opened();
    int asked = 0;
    const size_t passed = counter.Pass(bytes + at, piece, [&] {
      asked++;
      return !refuse;
    });
    if (passed > piece) fuzzing::Fail("passed more than it was given", at, passed);
    const int64_t opened = counter.opened();
    if (opened != before + (refuse ? 0 : asked)) fuzzing::Fail("counted other than it let open", at, opened);
    if (refuse && asked > 1) fuzzing::Fail("asked again after a refusal", at, asked);
    at += passed;
    // Every opening it passed, it counted, and it passed no header of one it did not count.
    const size_t next = static_cast<size_t>(opened) < openings.size() ? openings[opened] : SIZE_MAX;
    if (static_cast<size_t>(opened) > openings.size() || (opened > 0 && at < openings[opened - 1] + 9)) {
      fuzzing::Fail("counted an opening it had not passed", at, static_cast<size_t>(opened));
    }
    if (next != SIZE_MAX && at >= next + 9) fuzzing::Fail("passed an opening uncounted", at, next);
    if (passed < piece) {
      if (!refuse || asked != 1) fuzzing::Fail("held without a refusal", at, asked);
      if (at < next) fuzzing::Fail("held before the opening's header", at, next);
      // Refused again, it stays where it is.
      int again = 0;
      const size_t repassed = counter.Pass(bytes + at, length - at, [&] {
        again++;
        return false;
      });
      if (repassed != 0 || again != 1 || counter.opened() != opened) {
        fuzzing::Fail("went on when refused again", at, repassed);
      }
    }
  }
  if (at != length) fuzzing::Fail("did not pass the whole stream", at, length);
  if (static_cast<size_t>(counter.opened()) != openings.size()) {
    fuzzing::Fail("counted other than the stream opens", at, static_cast<size_t>(counter.opened()));
  }
  return 0;
}
