// What following a field path costs in memory. A program of its own: it counts the bytes that
// operator new hands out, which it replaces for the whole program.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/query/field_selection.h"

namespace {
std::atomic<size_t> allocated{0};
}  // namespace

void* operator new(size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace toolkit::query {
namespace {

// A path of a million parts whose walk ends at its first or second part costs what those parts
// cost, not what splitting the whole path would (16 MB of parts for a path of 2 MB).
TEST(FieldSelectionMemoryTest, ALongPathIsCutOnlyAsFarAsTheWalkGoes) {
  api::FieldSelection selection;
  ASSERT_TRUE(Add(selection, "a.b").ok());
  std::string path = "a.x";
  for (int i = 0; i < 1'000'000; ++i) path += ".y";
  std::string runes = "ax";  // with the empty delimiter, every character is a part
  runes.append(1'000'000, 'y');
  const struct {
    const char* name;
    std::string path;
    std::string delimiter;
  } cases[] = {
      {"missing first part", "z" + path.substr(1), "."},
      {"missing second part", path, "."},
      {"missing second rune", runes, ""},
  };
  for (const auto& c : cases) {
    const size_t before = allocated.load();
    EXPECT_FALSE(Delete(selection, c.path, c.delimiter)) << c.name;
    EXPECT_EQ(Get(selection, c.path, c.delimiter), nullptr) << c.name;
    const api::FieldSelection& read_only = selection;
    EXPECT_EQ(Get(read_only, c.path, c.delimiter), nullptr) << c.name;
    EXPECT_LT(allocated.load() - before, size_t{4096}) << c.name;
  }
  EXPECT_NE(Get(selection, "a.b"), nullptr);
}

}  // namespace
}  // namespace toolkit::query
