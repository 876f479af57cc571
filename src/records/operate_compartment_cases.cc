// Hook cases of "cloud/operate_compartment.proto" (see hook_cases.h).

#include "cloud/operate_compartment.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<HookCase> CompartmentDataCases() {
  std::vector<MessagePtr> compartments;
  const struct {
    int id;
    bool soft_delete, ensure_delete;
  } rows[] = {{1, false, false}, {2, false, true}, {3, true, false}, {4, true, true}};
  for (const auto& r : rows) {
    CompartmentData compartment;
    *compartment.mutable_id() = Id(r.id);
    compartment.set_pipelinestatus(MAP_PIPELINE_COMPELETE);
    compartment.set_softdelete(r.soft_delete);
    compartment.set_ensuredelete(r.ensure_delete);
    compartments.push_back(Share(compartment));
  }
  auto request = [](auto fill) { return WithFilter<ListCompartmentDataReq>(fill); };
  const orm::Term kKept{"ensure_delete = ?", {false}};
  return {
      {"compartment: no filter lists every compartment", Share(ListCompartmentDataReq()), {}, "",
       compartments, {0, 1, 2, 3}},
      {"compartment: a filter without ids is refused", request([](auto&) {}), {}, "ids is empty", {}, {}},
      {"compartment: ids present but empty are refused",
       request([](auto& f) { f.mutable_ids(); }), {}, "ids is empty", {}, {}},
      {"compartment: one id",
       request([](auto& f) { *f.mutable_ids() = Ids({1}); }),
       {{"id IN ?", {IdArg({1})}}, kKept}, "", compartments, {0}},
      {"compartment: only compartments marked for removal are left out",
       request([](auto& f) { *f.mutable_ids() = Ids({4, 3, 2, 1}); }),
       {{"id IN ?", {IdArg({4, 3, 2, 1})}}, kKept}, "", compartments, {0, 2}},
  };
}

RECORDS_HOOK_CASES(CompartmentDataCases);

}  // namespace
}  // namespace records::testing
