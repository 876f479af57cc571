// What an in-memory filter is evaluated against: a record whose fields can be found by name and
// read as one of the kinds filtering tells apart.
//
// Three sorts of record are accepted, through RecordView:
//  - a protocol message: its declared fields are searched in declaration order, the first whose
//    protocol name or JSON name equals the wanted name is taken;
//  - a plain record implementing Record: its members are searched in declaration order, a
//    member's name being the first comma-separated part of its declared JSON key, or its own
//    name when it declares none; the name must be equal exactly;
//  - a record implementing Matcher, which decides filtering itself (see Filter()).

#ifndef SYSSERVD_TOOLKIT_QUERY_RECORD_H_
#define SYSSERVD_TOOLKIT_QUERY_RECORD_H_

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>

#include "query/collection_operators.pb.h"
#include "support/status.h"

namespace toolkit::query {

// The value of one record field, classified by kind. Copyable.
//  - text;
//  - number: any integer or floating type, enumerations by their integer, held as a double
//    (unsigned values convert as unsigned);
//  - reference: something that may be null (a pointer, an optional, a message-typed field or a
//    field with presence); a non-null reference holds the value it leads to;
//  - other: truth values, lists, maps, records.
class FieldValue {
 public:
  enum class Kind { kText, kNumber, kReference, kOther };

  static FieldValue Text(std::string text) {
    FieldValue v(Kind::kText);
    v.text_ = std::move(text);
    return v;
  }
  template <typename T>
    requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
  static FieldValue Number(T number) {
    FieldValue v(Kind::kNumber);
    v.number_ = static_cast<double>(number);
    return v;
  }
  static FieldValue Null() { return FieldValue(Kind::kReference); }
  static FieldValue ReferenceTo(FieldValue target) {
    FieldValue v(Kind::kReference);
    v.target_ = std::make_shared<const FieldValue>(std::move(target));
    return v;
  }
  static FieldValue Other() { return FieldValue(Kind::kOther); }

  // The value of a C++ member by its type: strings, string views and char arrays are text (an
  // array's text ends at its first NUL, or at its end when it holds none); bool is other;
  // other arithmetic types and enumerations are numbers; pointers (C strings included), smart
  // pointers and optionals are references to the value of what they hold; everything else is
  // other.
  template <typename T>
  static FieldValue Of(const T& member);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // kText only
  double number() const { return number_; }          // kNumber only
  bool is_null() const { return kind_ == Kind::kReference && target_ == nullptr; }
  // The value a non-null reference leads to. kReference and !is_null() only.
  const FieldValue& target() const { return *target_; }

 private:
  explicit FieldValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  double number_ = 0;
  std::shared_ptr<const FieldValue> target_;  // null for a null reference
};

// A plain record's view of its members. Implementations list their members once, in declaration
// order, and hand out each member's current value.
class Record {
 public:
  struct Member {
    std::string_view name;                     // the member's own name
    std::optional<std::string_view> json_key;  // its declared JSON key, such as "id,omitempty"
  };

  virtual ~Record() = default;

  virtual std::span<const Member> Members() const = 0;
  // The value of Members()[index]; index is always in range.
  virtual FieldValue MemberValue(size_t index) const = 0;
};

// A record that decides by itself whether it passes a filter. Such a record is never looked at
// field by field.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual support::Result<bool> Match(const api::Filtering& filtering) const = 0;
};

// A non-owning handle on the record being filtered; the record must outlive the view. A null
// pointer gives an absent record, which has no fields. Cheap to copy.
class RecordView {
 public:
  RecordView() = default;

  template <typename T>
    requires(!std::same_as<T, RecordView>) &&
            (std::derived_from<T, google::protobuf::Message> || std::derived_from<T, Record> ||
             std::derived_from<T, Matcher>)
  RecordView(const T& record) {  // NOLINT: implicit so that Filter() takes records directly
    if constexpr (std::derived_from<T, google::protobuf::Message>) message_ = &record;
    if constexpr (std::derived_from<T, Record>) record_ = &record;
    if constexpr (std::derived_from<T, Matcher>) matcher_ = &record;
  }

  template <typename T>
    requires std::constructible_from<RecordView, const T&>
  RecordView(const T* record) {  // NOLINT: implicit, as above
    if (record != nullptr) *this = RecordView(*record);
  }

  // The record's Matcher role, or null.
  const Matcher* matcher() const { return matcher_; }

  // The field called `name` by the lookup rules above, or nullopt when there is none.
  std::optional<FieldValue> Field(std::string_view name) const;

 private:
  const google::protobuf::Message* message_ = nullptr;
  const Record* record_ = nullptr;
  const Matcher* matcher_ = nullptr;
};

// The value of a protocol message's field, classified as FieldValue describes: message fields and
// fields with presence are references (null when unset), bytes, bool, repeated and map fields are
// other.
FieldValue MessageFieldValue(const google::protobuf::Message& message,
                             const google::protobuf::FieldDescriptor& field);

namespace internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
}  // namespace internal

template <typename T>
FieldValue FieldValue::Of(const T& member) {
  if constexpr (std::is_bounded_array_v<T> &&
                std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // A fixed-size text member: its text ends at the first NUL, or fills the whole array.
    const std::string_view whole(member, std::extent_v<T>);
    return Text(std::string(whole.substr(0, whole.find('\0'))));
  } else if constexpr (std::is_pointer_v<T> && std::convertible_to<T, std::string_view>) {
    // A C string is a pointer like any other: it may be null, and leads to text.
    if (member == nullptr) return Null();
    return ReferenceTo(Text(std::string(member)));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Text(std::string(std::string_view(member)));
  } else if constexpr (std::same_as<T, bool>) {
    return Other();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Number(member);
  } else if constexpr (std::is_enum_v<T>) {
    return Number(static_cast<std::underlying_type_t<T>>(member));
  } else if constexpr (std::is_pointer_v<T> || internal::IsSmartPointer<T>::value ||
                       internal::IsOptional<T>::value) {
    if (!member) return Null();
    return ReferenceTo(Of(*member));
  } else {
    return Other();
  }
}

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_RECORD_H_
