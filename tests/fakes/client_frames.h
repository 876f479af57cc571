// The gateway's frames of the tunnel protocol, built for tests, fakes and fuzz seeds.

#ifndef SYSSERVD_TESTS_FAKES_CLIENT_FRAMES_H_
#define SYSSERVD_TESTS_FAKES_CLIENT_FRAMES_H_

#include <cstdint>
#include <string>

#include "revtunnel/v1/tunnel.pb.h"
#include "rpc/metadata.h"

namespace fakes::frames {

using revtunnel::v1::ClientToServer;

inline ClientToServer NewStream(int64_t id, const std::string& method, int revision = 1,
                                uint32_t window = 65536, const rpc::Metadata& headers = {}) {
  ClientToServer frame;
  frame.set_stream_id(id);
  auto* open = frame.mutable_new_stream();
  open->set_method_name(method);
  open->set_initial_window_size(window);
  open->set_protocol_revision(static_cast<revtunnel::v1::ProtocolRevision>(revision));
  for (const auto& [key, values] : headers) {
    auto* target = (*open->mutable_request_headers()->mutable_md())[key].mutable_val();
    target->Add(values.begin(), values.end());
  }
  return frame;
}

// The first frame of a request message of `size` bytes, carrying `data`.
inline ClientToServer Envelope(int64_t id, uint32_t size, const std::string& data) {
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_request_message()->set_size(size);
  frame.mutable_request_message()->set_data(data);
  return frame;
}

inline ClientToServer More(int64_t id, const std::string& data) {
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.set_more_request_data(data);
  return frame;
}

inline ClientToServer HalfClose(int64_t id) {
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_half_close();
  return frame;
}

inline ClientToServer Cancel(int64_t id) {
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_cancel();
  return frame;
}

inline ClientToServer WindowUpdate(int64_t id, uint32_t n) {
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.set_window_update(n);
  return frame;
}

}  // namespace fakes::frames

#endif  // SYSSERVD_TESTS_FAKES_CLIENT_FRAMES_H_
