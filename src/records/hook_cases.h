// Cases of the list hooks, shared by the hook tests (the conditions a hook adds) and the database
// check (which rows those conditions select on a real server). Each record file's cases live in
// <file>_cases.cc and register themselves with RECORDS_HOOK_CASES.

#ifndef SYSSERVD_RECORDS_HOOK_CASES_H_
#define SYSSERVD_RECORDS_HOOK_CASES_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "orm/query.h"
#include "rpc/context.h"
#include "utils/uuid.pb.h"

namespace records::testing {

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

struct HookCase {
  std::string name;
  MessagePtr request;
  std::vector<orm::Term> terms;  // what the hook adds, in order
  std::string error;             // or the text it refuses the filter with
  // For the database check, when there are rows: records of the listed type, and the indexes of
  // those that the conditions select.
  std::vector<MessagePtr> rows;
  std::vector<int> selected;
};

bool RegisterHookCases(std::vector<HookCase> (*make)());
std::vector<HookCase> AllHookCases();

// Building blocks for cases.
template <typename M>
MessagePtr Share(M message) {
  return std::make_shared<M>(std::move(message));
}
// A list request of type R whose filter `fill` sets (called with the filter).
template <typename R, typename Fill>
MessagePtr WithFilter(Fill fill) {
  R request;
  fill(*request.mutable_filter());
  return Share(request);
}
// The context conversions and hooks are given in tests: one that never ends.
inline const rpc::Context& Ctx() { return *rpc::Context::Background(); }
// A UUID whose 16 bytes are all `n`.
std::string IdBytes(int n);
utils::UUID Id(int n);
utils::UUIDs Ids(std::initializer_list<int> ns);
// The "id IN ?" argument of those ids.
orm::ByteList IdArg(std::initializer_list<int> ns);
// "<column> = 0x" and 32 digits `n`.
std::string IdEquals(const std::string& column, int n);

}  // namespace records::testing

#define RECORDS_HOOK_CASES(make) \
  [[maybe_unused]] static const bool records_hook_cases_##make = ::records::testing::RegisterHookCases(&make)

#endif  // SYSSERVD_RECORDS_HOOK_CASES_H_
