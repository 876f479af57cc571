// Relational twins: the row form of a record message, made by protoc-gen-orm for every message
// marked `(orm.opts).ormable`. For a record `X` the generated `XORM` has one member per column,
// ordered by name, its fixed TableName(), and field-by-field conversions. ToORM and ToPB below
// add the optional hooks around those conversions:
//
//   orm::Converted<XORM> row = orm::ToORM(ctx, message);   // message -> twin
//   orm::Converted<X> back = orm::ToPB(ctx, row.value);    // twin -> message
//
// A conversion that fails returns what it had built so far beside the error; callers are expected
// to discard it. Conversions keep no state and may run on any thread; the context is only handed
// to the hooks.

#ifndef SYSSERVD_ORM_TWIN_H_
#define SYSSERVD_ORM_TWIN_H_

#include <concepts>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "orm/value.h"
#include "rpc/context.h"
#include "support/orm_uuid.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace orm {

// A conversion's result: the value as far as it was filled, and why it stopped (OK when done).
template <typename T>
struct Converted {
  T value;
  support::Status status;
};

// The twin type of record message M; specialised by the generated code.
template <typename M>
struct TwinOf;

// Hooks around the conversions of record M. A back-end specialises this template for a record
// and defines any of these static functions; those it leaves out are not asked:
//
//   static support::Status BeforeToORM(const rpc::Context&, const M& message, Twin& twin);
//   static support::Status AfterToORM(const rpc::Context&, const M& message, Twin& twin);
//   static support::Status BeforeToPB(const rpc::Context&, const Twin& twin, M& message);
//   static support::Status AfterToPB(const rpc::Context&, const Twin& twin, M& message);
//
// A hook is asked when it can be called with those arguments and gives a support::Status; it may
// also be an overload set or a template, of which that call picks the form. A member of a hook's
// name that no such call can reach (another signature, no viable overload, a template that does
// not fit, a non-static member) does not compile; the hooks class must be one that can be derived
// from, so that its names can be told apart from the points it leaves out.
//
// Like any specialisation, it must be declared before the first conversion of M in every
// translation unit that converts M (put it in a header beside the record's twin header, and
// include that wherever M is converted).
template <typename M>
struct ConversionHooks {};

namespace internal {

// One stand-in per hook point. Deriving from it beside a hooks class makes a hook point's name
// ambiguous exactly when that class declares (or inherits) a member of that name, in any form:
// which `&Hooks::Name` cannot tell for an overload set or a template.
struct EveryHookPoint {
  static void BeforeToORM();
  static void AfterToORM();
  static void BeforeToPB();
  static void AfterToPB();
};

// Which hook points `Hooks` names.
template <typename Hooks>
struct HookNames {
  struct Probe : Hooks, EveryHookPoint {};
  static constexpr bool kBeforeToORM = !requires { &Probe::BeforeToORM; };
  static constexpr bool kAfterToORM = !requires { &Probe::AfterToORM; };
  static constexpr bool kBeforeToPB = !requires { &Probe::BeforeToPB; };
  static constexpr bool kAfterToPB = !requires { &Probe::AfterToPB; };
};

// Whether the hooks can be called as each point calls them.
template <typename Hooks, typename M, typename Twin>
concept HasBeforeToORM = requires(const rpc::Context& ctx, const M& message, Twin& twin) {
  { Hooks::BeforeToORM(ctx, message, twin) } -> std::same_as<support::Status>;
};
template <typename Hooks, typename M, typename Twin>
concept HasAfterToORM = requires(const rpc::Context& ctx, const M& message, Twin& twin) {
  { Hooks::AfterToORM(ctx, message, twin) } -> std::same_as<support::Status>;
};
template <typename Hooks, typename Twin, typename M>
concept HasBeforeToPB = requires(const rpc::Context& ctx, const Twin& twin, M& message) {
  { Hooks::BeforeToPB(ctx, twin, message) } -> std::same_as<support::Status>;
};
template <typename Hooks, typename Twin, typename M>
concept HasAfterToPB = requires(const rpc::Context& ctx, const Twin& twin, M& message) {
  { Hooks::AfterToPB(ctx, twin, message) } -> std::same_as<support::Status>;
};

}  // namespace internal

// Message to twin: BeforeToORM, the fields in declaration order, AfterToORM. A hook's error or a
// field's error ends the conversion; after a failed field AfterToORM is not asked.
template <typename M, typename Hooks = ConversionHooks<M>>
Converted<typename TwinOf<M>::Type> ToORM(const rpc::Context& ctx, const M& message) {
  using Twin = typename TwinOf<M>::Type;
  using Names = internal::HookNames<Hooks>;
  Converted<Twin> out;
  if constexpr (internal::HasBeforeToORM<Hooks, M, Twin>) {
    out.status = Hooks::BeforeToORM(ctx, message, out.value);
    if (!out.status.ok()) return out;
  } else {
    static_assert(!Names::kBeforeToORM, "BeforeToORM must be static support::Status("
                  "const rpc::Context&, const M&, Twin&)");
  }
  out.status = Twin::FieldsFromRecord(message, out.value);
  if (!out.status.ok()) return out;
  if constexpr (internal::HasAfterToORM<Hooks, M, Twin>) {
    out.status = Hooks::AfterToORM(ctx, message, out.value);
  } else {
    static_assert(!Names::kAfterToORM, "AfterToORM must be static support::Status("
                  "const rpc::Context&, const M&, Twin&)");
  }
  return out;
}

// Twin to message: BeforeToPB, the fields in the record's declaration order, AfterToPB.
template <typename Twin, typename Hooks = ConversionHooks<typename Twin::Record>>
Converted<typename Twin::Record> ToPB(const rpc::Context& ctx, const Twin& twin) {
  using M = typename Twin::Record;
  using Names = internal::HookNames<Hooks>;
  Converted<M> out;
  if constexpr (internal::HasBeforeToPB<Hooks, Twin, M>) {
    out.status = Hooks::BeforeToPB(ctx, twin, out.value);
    if (!out.status.ok()) return out;
  } else {
    static_assert(!Names::kBeforeToPB, "BeforeToPB must be static support::Status("
                  "const rpc::Context&, const Twin&, M&)");
  }
  out.status = twin.FieldsToRecord(out.value);
  if (!out.status.ok()) return out;
  if constexpr (internal::HasAfterToPB<Hooks, Twin, M>) {
    out.status = Hooks::AfterToPB(ctx, twin, out.value);
  } else {
    static_assert(!Names::kAfterToPB, "AfterToPB must be static support::Status("
                  "const rpc::Context&, const Twin&, M&)");
  }
  return out;
}

// Field conversions the generated code is made of. A null pointer stands for an absent field.
namespace convert {

// Absent: the all-zero UUID. Present: its 16 bytes, or the error of support::ToUUID.
support::Status UuidToColumn(const utils::UUID* message, support::ormtype::UUID& column);
inline utils::UUID UuidFromColumn(const support::ormtype::UUID& column) {
  return support::FromUUID(column.value());
}

inline NullTime TimeToColumn(const google::protobuf::Timestamp* message) {
  return message == nullptr ? NullTime() : NullTime(TimeOf(*message));
}
inline NullDuration DurationToColumn(const google::protobuf::Duration* message) {
  return message == nullptr ? NullDuration() : NullDuration(NanosOf(*message));
}

// Where `message` holds text that is not UTF-8 in a string field that must hold UTF-8 (a proto3
// one; proto2 strings may hold any bytes), nested messages and map entries included: the path of
// the first such field by field names, an element of a list by its index
// ("Details.children[0].name", "Details.tags[1]"), a map's entry by its part
// ("Details.labels.key"); nothing when there is none. The path holds names from the schema only,
// never the text.
std::optional<std::string> InvalidUtf8Field(const google::protobuf::Message& message);

// A sub-message as its wire encoding, map entries in key order (protobuf's deterministic
// serialization), so that equal messages give equal bytes. Absent: NULL, or an empty byte string
// where the column is never NULL. Fails on text that is not UTF-8 anywhere in the message ("string
// field contains invalid UTF-8"): a row must never hold bytes that no reader can decode.
support::Status MessageToColumn(const google::protobuf::Message* message, bool null_when_absent,
                                NullBytes& column);
// Decodes the column into `message`, which the caller has just made present; NULL and empty bytes
// leave it empty. Fails with "cannot decode <type>: invalid encoding" (the decoder gives no text of
// its own), with `message` as far as it was decoded.
support::Status MessageFromColumn(const NullBytes& column, google::protobuf::Message& message);

// Column values of a row (see orm::Row).
inline Value UuidValue(const support::ormtype::UUID& column) {
  return Bytes{std::string(column.value().raw())};
}
template <typename T>
Value NullableValue(const std::optional<T>& column) {
  return column ? Value(*column) : Value();
}
inline Value MessageValue(const NullBytes& column) {
  return column ? Value(Bytes{*column}) : Value();
}

}  // namespace convert
}  // namespace orm

#endif  // SYSSERVD_ORM_TWIN_H_
