#include "support/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace support {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string InvalidByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
  return fmt::format("hex: invalid byte: U+{:04X}", c);
}

}  // namespace

std::string InvalidUuidLength(size_t length) {
  return fmt::format("invalid UUID (got {} bytes)", length);
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int high = HexValue(text[i]);
    if (high < 0) return Status::Error(InvalidByte(text[i]));
    int low = HexValue(text[i + 1]);
    if (low < 0) return Status::Error(InvalidByte(text[i + 1]));
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  if (text.size() % 2 != 0) {
    if (HexValue(text[i]) < 0) return Status::Error(InvalidByte(text[i]));
    return Status::Error("hex: odd length hex string");
  }
  return bytes;
}

Result<Uuid> Uuid::FromBytes(std::string_view raw) {
  if (raw.size() != kSize) return Status::Error(InvalidUuidLength(raw.size()));
  Bytes bytes;
  std::memcpy(bytes.data(), raw.data(), kSize);
  return Uuid(bytes);
}

Result<Uuid> Uuid::FromHex(std::string_view text) {
  Result<std::string> decoded = DecodeHex(text);
  if (!decoded.ok()) return decoded.status();
  return FromBytes(*decoded);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() == 2 * kSize) return FromHex(text);
  bool canonical = text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
                   text[23] == '-';
  if (!canonical) return Status::Error(fmt::format("invalid UUID length: {}", text.size()));
  std::string digits;
  digits.reserve(2 * kSize);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (HexValue(text[i]) < 0) return Status::Error("invalid UUID format");
    digits.push_back(text[i]);
  }
  return FromHex(digits);
}

Uuid Uuid::NewRandom() { return NewRandomFrom(getrandom); }

Uuid Uuid::NewRandomFrom(RandomSource source) {
  Bytes bytes;
  size_t filled = 0;
  while (filled < kSize) {
    ssize_t n = source(bytes.data() + filled, kSize - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      log::Fatalf("no random bytes for a new UUID: {}", std::strerror(errno));
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kSize);
  for (uint8_t b : bytes_) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::string Uuid::String() const {
  std::string hex = Hex();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

Result<Uuid> ToUUID(const utils::UUID* message) {
  if (message == nullptr) return Status::Error("pbUuid is nil");
  return Uuid::FromBytes(message->uuid());
}

utils::UUID FromUUID(const Uuid& value) {
  utils::UUID message;
  message.set_uuid(std::string(value.raw()));
  return message;
}

}  // namespace support
