// The catalogue: every relational twin and every list hook linked into the program, found by the
// full name of a record or of a list request. It lets code that knows only a message (a generic
// list handler, a schema migration, a test) find the table and columns of a record and the hook
// of a list request.
//
// Twins register themselves from their generated code, list hooks with ORM_LIST_HOOK beside
// their definition; both during static initialisation. Lookups are thread-safe once main() runs.

#ifndef SYSSERVD_ORM_CATALOGUE_H_
#define SYSSERVD_ORM_CATALOGUE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "orm/query.h"
#include "orm/twin.h"
#include "orm/value.h"
#include "rpc/context.h"
#include "support/status.h"

namespace orm {

// What a column holds, by the record field it comes from.
enum class Kind {
  kUuid,      // utils.UUID: 16 bytes
  kTime,      // google.protobuf.Timestamp: a nullable point in time
  kDuration,  // google.protobuf.Duration: nullable nanoseconds
  kEnum,      // an enumeration's number
  kBool,
  kInt32,
  kInt64,
  kFloat,
  kText,      // string
  kBytes,     // bytes
  kMessage,   // a sub-message held as its encoding (may be NULL)
};
std::string_view KindName(Kind kind);

struct Column {
  std::string_view field;  // the twin's member, "CustomerId"
  std::string_view name;   // the column, "customer_id"
  std::string_view tag;    // the column's tag text, empty when it has none
  Kind kind;
};

struct TwinInfo {
  std::string_view record;          // full name of the record message
  std::string_view twin;            // "OperateConfigFileORM"
  std::string_view table;           // TableName()
  std::span<const Column> columns;  // in the twin's order, which is the table's
  // The record's row, converted field by field as ToORM converts it (hooks belong to the typed
  // ToORM). `record` must be a message of the record's type.
  Converted<Row> (*to_row)(const google::protobuf::Message& record);
};

// A list hook behind a message: narrows `query` by `request`'s filter.
using ListHookFunction = support::Result<Query> (*)(const rpc::Context& ctx,
                                                   const google::protobuf::Message& request,
                                                   const Query& query);

struct ListHookInfo {
  std::string_view name;                                   // "BeforeListConfig"
  const google::protobuf::Descriptor* (*request_type)();   // the list request's descriptor
  ListHookFunction hook;
};

// The twin of a record, or null.
const TwinInfo* FindTwin(std::string_view record_full_name);
// The list hook of a request, or null.
const ListHookInfo* FindListHook(std::string_view request_full_name);
// Everything registered, ordered by record (request) full name.
std::vector<const TwinInfo*> AllTwins();
std::vector<const ListHookInfo*> AllListHooks();

// The record a list request lists: the element type of `results` in the response of the service
// method that takes the request. Null when no method of the request's file takes it.
const google::protobuf::Descriptor* ListedRecord(const google::protobuf::Descriptor& request);

// For the generated code and ORM_LIST_HOOK. `info` must outlive the program.
bool RegisterTwin(const TwinInfo& info);
bool RegisterListHook(const ListHookInfo& info);

namespace internal {

// Why `given` cannot be read as a message of type `expected`: "expected a <expected>, got a
// <given's type>" when it is of another type; "cannot read the <type> given: field <path> holds
// text that is not UTF-8" (convert::InvalidUtf8Field) when it is of that type but holds such text,
// which a decoder refuses; else "cannot read the <type> given: it does not decode as one".
support::Status Unreadable(const google::protobuf::Descriptor& expected,
                           const google::protobuf::Message& given);

// `message` as a T: itself when it is one, else a copy through its encoding (a dynamic message of
// the same type). Fails with Unreadable's error.
template <typename T>
support::Status As(const google::protobuf::Message& message, T& scratch, const T*& typed) {
  if ((typed = dynamic_cast<const T*>(&message)) != nullptr) return support::Status();
  if (message.GetDescriptor()->full_name() != T::descriptor()->full_name() ||
      !scratch.ParseFromString(message.SerializeAsString())) {
    return Unreadable(*T::descriptor(), message);
  }
  typed = &scratch;
  return support::Status();
}

// The row of a record message, for TwinInfo::to_row.
template <typename Twin>
Converted<Row> RowOf(const google::protobuf::Message& record) {
  Converted<Row> out;
  typename Twin::Record scratch;
  const typename Twin::Record* typed = nullptr;
  out.status = As(record, scratch, typed);
  if (!out.status.ok()) return out;
  Twin twin;
  out.status = Twin::FieldsFromRecord(*typed, twin);
  out.value = twin.ToRow();
  return out;
}

template <typename Request,
          support::Result<Query> (*Hook)(const rpc::Context&, const Request&, const Query&)>
support::Result<Query> CallListHook(const rpc::Context& ctx,
                                    const google::protobuf::Message& request, const Query& query) {
  Request scratch;
  const Request* typed = nullptr;
  if (support::Status status = As(request, scratch, typed); !status.ok()) return status;
  return Hook(ctx, *typed, query);
}

}  // namespace internal
}  // namespace orm

// Registers `hook`, a function of (const rpc::Context&, const Request&, const orm::Query&)
// giving support::Result<orm::Query>, as the list hook of `Request`. Use at namespace scope in
// the .cc file that defines the hook.
#define ORM_LIST_HOOK(Request, hook)                                                    \
  static const ::orm::ListHookInfo orm_list_hook_##hook{                                \
      #hook, &Request::descriptor, &::orm::internal::CallListHook<Request, &hook>};     \
  [[maybe_unused]] static const bool orm_list_hook_registered_##hook =                  \
      ::orm::RegisterListHook(orm_list_hook_##hook)

#endif  // SYSSERVD_ORM_CATALOGUE_H_
