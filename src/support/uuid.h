// UUID values and their conversions to and from the `utils.UUID` message.

#ifndef SYSSERVD_SUPPORT_UUID_H_
#define SYSSERVD_SUPPORT_UUID_H_

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/status.h"
#include "utils/uuid.pb.h"

namespace support {

// A 16-byte UUID in its standard byte order. The default value is the zero UUID. Copyable.
class Uuid {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 16 raw bytes, else "invalid UUID (got N bytes)".
  static Result<Uuid> FromBytes(std::string_view bytes);
  // The canonical 36-character form (either letter case) or 32 hex digits.
  static Result<Uuid> Parse(std::string_view text);
  // 32 hex digits (either letter case). Bad digits give the hex decoder's error; a byte count
  // other than 16 gives "invalid UUID (got N bytes)".
  static Result<Uuid> FromHex(std::string_view text);
  // A random (version 4) UUID. A random source that fails for good (anything but EINTR or EAGAIN)
  // ends the process with a fatal log line: nothing could go on without it.
  static Uuid NewRandom();
  // Where NewRandom draws its bytes, as getrandom(2) does: the count written, or -1 with errno.
  using RandomSource = ssize_t (*)(void* buffer, size_t length, unsigned int flags);
  // NewRandom from `source` (for tests).
  static Uuid NewRandomFrom(RandomSource source);

  const Bytes& bytes() const { return bytes_; }
  std::string_view raw() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  bool IsZero() const { return *this == Uuid(); }

  // Canonical lower-case text: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string String() const;
  // 32 lower-case hex digits without hyphens.
  std::string Hex() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// The error text for a byte string of the wrong length.
std::string InvalidUuidLength(size_t length);

// Decodes hexadecimal text; odd lengths and non-hex characters give an error.
Result<std::string> DecodeHex(std::string_view text);

// The UUID a message carries. No message: "pbUuid is nil". A `uuid` field that is not exactly 16
// bytes: "invalid UUID (got N bytes)". The value is unusable on error.
Result<Uuid> ToUUID(const utils::UUID* message);
// A message holding the value's 16 bytes; never fails.
utils::UUID FromUUID(const Uuid& value);

}  // namespace support

template <>
struct fmt::formatter<support::Uuid> : fmt::formatter<std::string_view> {
  auto format(const support::Uuid& uuid, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uuid.String(), ctx);
  }
};

#endif  // SYSSERVD_SUPPORT_UUID_H_
