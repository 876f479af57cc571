// Hooks that must not compile: each names every hook point in a form that no conversion of
// ormtest::Sample can call. The test builds this file and expects exactly the error of each point
// for each of these classes (see CMakeLists.txt), so a hook of the right name is never skipped.

#include "orm/twin.h"
#include "ormtest/sample.orm.h"

namespace {

using ormtest::Hooked;
using ormtest::HookedORM;
using ormtest::Sample;
using ormtest::SampleORM;
using support::Status;

// Another signature: what each point gives, or what it takes, is not what it is called with.
struct WrongSignature {
  static bool BeforeToORM(const rpc::Context&, const Sample&, SampleORM&) { return true; }
  static Status AfterToORM(const rpc::Context&, const Sample&) { return Status(); }
  static Status BeforeToPB(const rpc::Context&, SampleORM&, Sample&) { return Status(); }
  static void AfterToPB(const rpc::Context&, const SampleORM&, Sample&) {}
};

// Overload sets of which no form fits a Sample.
struct NoViableOverload {
  static Status BeforeToORM(const rpc::Context&, const Hooked&, HookedORM&) { return Status(); }
  static Status BeforeToORM(const rpc::Context&, const Sample&, HookedORM&) { return Status(); }
  static Status AfterToORM(const rpc::Context&, const Hooked&, HookedORM&) { return Status(); }
  static Status AfterToORM(const Sample&, SampleORM&) { return Status(); }
  static Status BeforeToPB(const rpc::Context&, const HookedORM&, Hooked&) { return Status(); }
  static Status BeforeToPB(const rpc::Context&, const HookedORM&, Sample&) { return Status(); }
  static Status AfterToPB(const rpc::Context&, const HookedORM&, Hooked&) { return Status(); }
  static Status AfterToPB(const rpc::Context&, const SampleORM&, Sample&, int) { return Status(); }
};

// Templates that no call with these arguments can instantiate.
struct NoFittingTemplate {
  template <typename T>
  static Status BeforeToORM(const rpc::Context&, const T&, T&) { return Status(); }
  template <typename M, typename Twin>
  static Status AfterToORM(const rpc::Context&, const M&, Twin&, int) { return Status(); }
  template <typename Twin, typename M>
    requires std::same_as<M, Hooked>
  static Status BeforeToPB(const rpc::Context&, const Twin&, M&) { return Status(); }
  template <typename Twin, typename M>
  static typename Twin::NoSuchType AfterToPB(const rpc::Context&, const Twin&, M&) { return {}; }
};

template <typename Hooks>
void ConvertBothWays() {
  const rpc::Context& ctx = *rpc::Context::Background();
  orm::ToPB<SampleORM, Hooks>(ctx, orm::ToORM<Sample, Hooks>(ctx, Sample()).value);
}

}  // namespace

void ConvertWithHooksThatCannotBeCalled() {
  ConvertBothWays<WrongSignature>();
  ConvertBothWays<NoViableOverload>();
  ConvertBothWays<NoFittingTemplate>();
}
