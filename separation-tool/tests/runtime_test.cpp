/*
 * Checks loading the ONNX Runtime library, opening models and running them, including the failure
 * texts. Small fake libraries try the version rule, while the other tests use the real library and
 * tiny graphs. `init_runtime` comes first in tests that open a model, and `open_model` then gives
 * a network that can be run repeatedly.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ml_fixtures.hpp"

namespace runtime = orvalune_ml::runtime;
using runtime::NetworkInput;
using runtime::OnnxNetwork;

namespace {

std::string fake(const std::string& name) { return std::string(ORVALUNE_ML_FAKES) + "/lib" + name + ".so"; }

// Linux lists one entry per live thread of the process in this folder, so the count includes
// threads started by libraries.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

OnnxNetwork open_model(const std::string& file, std::uint64_t threads = 1, bool system = false) {
  auto network = OnnxNetwork::open(ml_test::model_path(file), threads, system);
  // Puts the loader's text in the test log before `value()` throws for want of a network.
  if (!network) ADD_FAILURE() << network.error();
  return std::move(network).value();
}

const std::vector<float> kX{1, 2, 3};

}  // namespace

TEST(RuntimeLoad, RefusesLibrariesWithoutTheEntryOrOlderThan117AndTakesNewerOnes) {
  struct Case {
    std::string library;
    bool loads;
  };
  // The major number decides first: 0.17 is refused although its minor is 17, and 2.0.0 is taken
  // although its minor is 0.
  const std::vector<Case> cases{
      {fake("fake_runtime_1_16_3"), false}, {fake("fake_runtime_0_17"), false},
      {fake("fake_runtime_no_entry"), false}, {fake("missing_runtime"), false},
      {fake("fake_runtime_1_17_0"), true},  {fake("fake_runtime_2_0_0"), true},
  };
  for (const auto& c : cases) {
    auto library = runtime::load(c.library);
    EXPECT_EQ(library.has_value(), c.loads) << c.library;
    if (!library) {
      EXPECT_EQ(library.error().rfind("ONNX Runtime does not load: ", 0), 0u) << library.error();
    }
  }
}

TEST(RuntimeLoad, TheRealLibraryLoadsWithItsVersion) {
  auto library = runtime::load(ml_test::runtime_library());
  ASSERT_TRUE(library) << library.error();
  // Must change together with the runtime library the tests are built against.
  EXPECT_EQ(library->version, "1.30.0");
}

TEST(OnnxNetwork, ModelsThatDoNotLoadAreRefusedWithTheirPath) {
  ml_test::init_runtime();
  const test_support::TempFolder folder;
  const auto garbage = folder.write("garbage.onnx", "not a model").string();
  // One path holds bytes that are no model and the other holds no file; both must name the path in
  // the same form.
  for (const auto& path : {garbage, (folder.path() / "missing.onnx").string()}) {
    auto network = OnnxNetwork::open(path, 1, false);
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().rfind("the model does not load (" + path + "): ", 0), 0u) << network.error();
  }
}

TEST(OnnxNetwork, TwoOutputsComeBackInTheGraphsOrder) {
  ml_test::init_runtime();
  auto network = open_model("two_outputs.onnx");
  const std::vector<NetworkInput> inputs{{"x", {3}, kX}};
  auto outputs = network.run(inputs);
  ASSERT_TRUE(outputs) << outputs.error();
  // The graph gives 2x and x + 1 for x = 1, 2, 3. Callers pick outputs by index, so a swapped
  // order would mix up their meaning.
  EXPECT_EQ(*outputs, (runtime::Outputs{{2, 4, 6}, {2, 3, 4}}));
  // A failed run leaves the network usable.
  EXPECT_FALSE(network.run(std::vector<NetworkInput>{{"y", {3}, kX}}));
  EXPECT_TRUE(network.run(inputs));
}

TEST(OnnxNetwork, RunFailuresGiveTheirTexts) {
  ml_test::init_runtime();
  auto two = open_model("two_outputs.onnx");
  auto int64 = open_model("int64_output.onnx");
  const std::vector<float> four{1, 2, 3, 4};
  struct Case {
    OnnxNetwork* network;
    std::vector<NetworkInput> inputs;
    std::string begins;
  };
  // The first two shapes do not fit the data, so the input itself is refused. Four values in shape
  // {4} are consistent, and there it is the graph that refuses them, as it does an unknown name.
  const std::vector<Case> cases{
      {&two, {{"x", {3}, std::vector<float>{1, 2}}}, "input x: "},
      {&two, {{"x", {-3}, kX}}, "input x: "},
      {&two, {{"x", {4}, four}}, "the model failed: "},
      {&two, {{"unknown", {3}, kX}}, "the model failed: "},
      {&int64, {{"x", {3}, kX}}, "the model gave no numbers: "},
  };
  for (const auto& c : cases) {
    auto outputs = c.network->run(c.inputs);
    ASSERT_FALSE(outputs) << c.begins;
    EXPECT_EQ(outputs.error().rfind(c.begins, 0), 0u) << outputs.error();
  }
}

TEST(OnnxNetwork, ThreadCountZeroRunsOnOneThreadAndTheSystemAcceleratorFallsBackToTheProcessor) {
  ml_test::init_runtime();
  { auto warm = open_model("two_outputs.onnx", 1); }  // the environment and its threads, once
  const std::vector<NetworkInput> inputs{{"x", {3}, kX}};
  struct Case {
    std::uint64_t threads;
    bool system;
    std::size_t added;  // intra-op threads beside the calling one
  };
  // Passed straight on, a 0 would let ONNX Runtime choose its own pool size; here it must add no
  // thread. A count of 3 includes the calling thread, so 2 are added.
  for (const auto& c : std::vector<Case>{{0, false, 0}, {1, true, 0}, {3, false, 2}}) {
    const auto before = thread_count();
    auto network = open_model("two_outputs.onnx", c.threads, c.system);
    auto outputs = network.run(inputs);
    ASSERT_TRUE(outputs) << outputs.error();
    // Counted while the network is alive, since its pool goes with it. That also lets the next
    // case start from a fresh count.
    EXPECT_EQ(thread_count() - before, c.added) << "threads " << c.threads;
  }
}
